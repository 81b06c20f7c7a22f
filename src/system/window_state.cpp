#include "system/window_state.h"

#include "system/window_placement.h"

namespace corvane::system {
namespace {

constexpr std::string_view kNoDataFolder = "no application data folder: ";

// A failed minimized query counts as not minimized.
bool is_minimized(shell::Window& window) { return window.is_minimized().value_or(false); }

// Only a decorated, resizable window can be maximized in the sense that matters here: its
// size is not the one the user chose. A failed maximized query counts as not maximized.
bool counts_as_maximized(shell::Window& window) {
  if (!window.is_maximized().value_or(false)) return false;
  return window.is_decorated().value_or(true) && window.is_resizable().value_or(true);
}

}  // namespace

void WindowStateService::RestoringLock::lock() {
  std::unique_lock lock(mutex_);
  released_.wait(lock, [this] { return !held_; });
  held_ = true;
}

bool WindowStateService::RestoringLock::try_lock() {
  std::lock_guard lock(mutex_);
  if (held_) return false;
  held_ = true;
  return true;
}

void WindowStateService::RestoringLock::unlock() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  released_.notify_one();
}

WindowStateService::WindowStateService(Result<std::filesystem::path> data_folder, FileSystem& files,
                                       StateFlags flags)
    : data_folder_(std::move(data_folder)), files_(files), flags_(flags) {}

Result<std::filesystem::path> WindowStateService::state_file() const {
  if (!data_folder_) return fail(std::string(kNoDataFolder) + data_folder_.error());
  return *data_folder_ / kWindowStateFileName;
}

void WindowStateService::load() {
  WindowStateCache loaded;
  if (const auto file = state_file()) {
    if (const auto text = files_.read_file(*file, kMaxWindowStateFileSize)) {
      if (auto parsed = parse_window_state(*text)) loaded = std::move(*parsed);
    }
  }
  std::lock_guard cache(cache_mutex_);
  cache_ = std::move(loaded);
}

void WindowStateService::apply(shell::Shell& shell, shell::Window& window) {
  std::lock_guard restoring(restoring_);
  std::lock_guard cache(cache_mutex_);
  const std::string label = window.label();
  const auto it = cache_.find(label);
  if (it != cache_.end() && !is_default(it->second)) {
    (void)restore(shell, window, it->second);
    return;
  }
  cache_[label] = record_from(window);
}

Status WindowStateService::restore(shell::Shell& shell, shell::Window& window, const WindowRecord& r) {
  if (has(kStateDecorations)) {
    if (auto s = window.set_decorations(r.decorated); !s) return s;
  }
  if (has(kStatePosition)) {
    auto monitors = shell.monitors();
    if (!monitors) return fail(monitors.error());
    // Off every monitor the system places the window; a maximized window goes back to where
    // it was before maximizing.
    if (is_on_a_monitor(r, *monitors)) {
      const shell::Point target = r.maximized ? shell::Point{r.prev_x, r.prev_y} : shell::Point{r.x, r.y};
      if (auto s = window.set_position(target); !s) return s;
    }
  }
  // A zero size was never measured; the window keeps the size it was created with.
  if (has(kStateSize) && r.width > 0 && r.height > 0) {
    if (auto s = window.set_size({r.width, r.height}); !s) return s;
  }
  if (has(kStateMaximized) && r.maximized) {
    if (auto s = window.maximize(); !s) return s;
  }
  if (has(kStateFullscreen)) {
    if (auto s = window.set_fullscreen(r.fullscreen); !s) return s;
  }
  return {};
}

WindowRecord WindowStateService::record_from(shell::Window& window) const {
  WindowRecord r;
  if (has(kStateSize)) {
    if (const auto size = window.inner_size()) {
      r.width = size->width;
      r.height = size->height;
    }
  }
  if (has(kStatePosition)) {
    if (const auto position = window.outer_position()) {
      r.x = position->x;
      r.y = position->y;
      // Until the first move, the place before it is the place now.
      r.prev_x = position->x;
      r.prev_y = position->y;
    }
  }
  if (has(kStateMaximized)) r.maximized = window.is_maximized().value_or(r.maximized);
  if (has(kStateDecorations)) r.decorated = window.is_decorated().value_or(r.decorated);
  if (has(kStateFullscreen)) r.fullscreen = window.is_fullscreen().value_or(r.fullscreen);
  return r;
}

void WindowStateService::on_moved(shell::Window& window) {
  if (!has(kStatePosition)) return;
  std::unique_lock restoring(restoring_, std::try_to_lock);
  if (!restoring.owns_lock()) return;  // the move comes from applying a record
  if (is_minimized(window)) return;
  const auto position = window.outer_position();
  if (!position) return;
  std::lock_guard cache(cache_mutex_);
  WindowRecord& r = cache_[window.label()];
  r.prev_x = r.x;
  r.prev_y = r.y;
  r.x = position->x;
  r.y = position->y;
}

void WindowStateService::on_resized(shell::Window& window) {
  if (!has(kStateSize)) return;
  std::unique_lock restoring(restoring_, std::try_to_lock);
  if (!restoring.owns_lock()) return;
  if (is_minimized(window) || counts_as_maximized(window)) return;
  const auto size = window.inner_size();
  if (!size || size->width == 0 || size->height == 0) return;
  std::lock_guard cache(cache_mutex_);
  WindowRecord& r = cache_[window.label()];
  r.width = size->width;
  r.height = size->height;
}

void WindowStateService::on_close_requested(shell::Window& window) {
  std::lock_guard cache(cache_mutex_);
  WindowRecord updated = cache_[window.label()];
  if (refresh(window, updated)) cache_[window.label()] = updated;
}

bool WindowStateService::handle_window_event(shell::Shell& shell, const std::string& label,
                                             shell::WindowEvent event) {
  const auto window = shell.find_window(label);
  if (!window) return false;
  switch (event) {
    case shell::WindowEvent::Moved:
      on_moved(*window);
      break;
    case shell::WindowEvent::Resized:
      on_resized(*window);
      break;
    case shell::WindowEvent::CloseRequested:
      on_close_requested(*window);
      break;
  }
  return false;
}

Status WindowStateService::refresh(shell::Window& window, WindowRecord& r) const {
  bool maximized = false;
  bool minimized = false;
  if (has(kStateSize | kStatePosition | kStateMaximized)) {
    const auto value = window.is_maximized();
    if (!value) return fail(value.error());
    maximized = *value;
  }
  if (has(kStateSize | kStatePosition)) {
    const auto value = window.is_minimized();
    if (!value) return fail(value.error());
    minimized = *value;
  }
  if (has(kStateMaximized)) r.maximized = maximized;
  if (has(kStateFullscreen)) {
    const auto value = window.is_fullscreen();
    if (!value) return fail(value.error());
    r.fullscreen = *value;
  }
  if (has(kStateDecorations)) {
    const auto value = window.is_decorated();
    if (!value) return fail(value.error());
    r.decorated = *value;
  }
  // A maximized or minimized window's geometry is not the one to come back to.
  if (maximized || minimized) return {};
  if (has(kStateSize)) {
    const auto size = window.inner_size();
    if (!size) return fail(size.error());
    if (size->width > 0 && size->height > 0) {
      r.width = size->width;
      r.height = size->height;
    }
  }
  if (has(kStatePosition)) {
    const auto position = window.outer_position();
    if (!position) return fail(position.error());
    r.x = position->x;
    r.y = position->y;
  }
  return {};
}

Status WindowStateService::save(shell::Shell& shell) {
  std::lock_guard cache(cache_mutex_);
  for (auto& [label, record] : cache_) {
    const auto window = shell.find_window(label);
    if (!window) continue;  // closed windows keep their last record
    WindowRecord updated = record;
    if (auto s = refresh(*window, updated); !s) return s;
    record = updated;
  }
  const auto file = state_file();
  if (!file) return fail(file.error());
  if (auto s = files_.create_directories(*data_folder_); !s) return s;
  return files_.write_file(*file, serialize(cache_));
}

WindowStateCache WindowStateService::snapshot() const {
  std::lock_guard cache(cache_mutex_);
  return cache_;
}

}  // namespace corvane::system

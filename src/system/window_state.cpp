#include "system/window_state.h"

#include "system/window_placement.h"

namespace corvane::system {
namespace {

constexpr std::string_view kNoDataFolder = "no application data folder: ";

// Only a decorated, resizable window can be maximized in the sense that matters here: its
// size is not the one the user chose. Full screen never is.
bool counts_as_maximized(const shell::WindowSnapshot& state) {
  return (state.maximized && state.decorated && state.resizable) || state.fullscreen;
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
  // Where the display tells no positions, a window cannot be placed either; the saved place
  // stays in the record for a display that can.
  bool placeable = has(kStatePosition);
  if (placeable) {
    const auto state = window.snapshot();
    placeable = !state || state->position_known;
  }
  if (placeable) {
    auto monitors = shell.monitors();
    if (!monitors) return fail(monitors.error());
    // Off every monitor the system places the window; a maximized window goes back to where
    // it was before maximizing.
    if (is_on_a_monitor(r, *monitors)) {
      const base::Point target = r.maximized ? base::Point{r.prev_x, r.prev_y} : base::Point{r.x, r.y};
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
  const auto state = window.snapshot();
  if (!state) return r;  // the defaults
  if (has(kStateSize)) {
    r.width = state->inner_size.width;
    r.height = state->inner_size.height;
  }
  if (has(kStatePosition) && state->position_known) {
    r.x = state->outer_position.x;
    r.y = state->outer_position.y;
    // Until the first move, the place before it is the place now.
    r.prev_x = r.x;
    r.prev_y = r.y;
  }
  if (has(kStateMaximized)) r.maximized = state->maximized;
  if (has(kStateDecorations)) r.decorated = state->decorated;
  if (has(kStateFullscreen)) r.fullscreen = state->fullscreen;
  return r;
}

void WindowStateService::on_moved(shell::Window& window) {
  if (!has(kStatePosition)) return;
  std::unique_lock restoring(restoring_, std::try_to_lock);
  if (!restoring.owns_lock()) return;  // the move comes from applying a record
  const auto state = window.snapshot();
  // A place the shell chose to keep the window on screen is not the user's.
  if (!state || state->minimized || !state->position_known || state->position_fitted) return;
  std::lock_guard cache(cache_mutex_);
  WindowRecord& r = cache_[window.label()];
  r.prev_x = r.x;
  r.prev_y = r.y;
  r.x = state->outer_position.x;
  r.y = state->outer_position.y;
}

void WindowStateService::on_resized(shell::Window& window) {
  if (!has(kStateSize)) return;
  std::unique_lock restoring(restoring_, std::try_to_lock);
  if (!restoring.owns_lock()) return;
  const auto state = window.snapshot();
  if (!state || state->minimized) return;
  std::lock_guard cache(cache_mutex_);
  // The state read here is the one the resize came with. Some window systems tell a maximize's
  // new size before its new state (X11 window managers may; a Wayland compositor's configure
  // carries both, but a state cached from an earlier event lags), so the size just before
  // the latest resize is kept, and given back once the state shows that resize was a maximize.
  if (counts_as_maximized(*state)) {
    if (const auto it = cache_.find(window.label()); it != cache_.end())
      drop_size_of_a_fixed_state(window.label(), *state, it->second);
    return;
  }
  const base::Size size = state->inner_size;
  // A size shrunk to fit this start's screen keeps the one the user chose in the record.
  if (size.width == 0 || size.height == 0 || state->size_fitted) return;
  WindowRecord& r = cache_[window.label()];
  last_size_change_[window.label()] = {{r.width, r.height}, size};
  r.width = size.width;
  r.height = size.height;
}

void WindowStateService::drop_size_of_a_fixed_state(const std::string& label,
                                                    const shell::WindowSnapshot& state, WindowRecord& r) {
  const auto it = last_size_change_.find(label);
  if (it == last_size_change_.end()) return;
  const SizeChange change = it->second;
  // Only when the record still holds that resize, and the window is still at its size.
  if (change.after != base::Size{r.width, r.height} || change.after != state.inner_size) return;
  last_size_change_.erase(it);
  if (change.before.width == 0 || change.before.height == 0) return;
  r.width = change.before.width;
  r.height = change.before.height;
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

Status WindowStateService::refresh(shell::Window& window, WindowRecord& r) {
  // One read: the geometry and the states it is judged by belong to the same moment.
  const auto state = window.snapshot();
  if (!state) return fail(state.error());
  if (has(kStateMaximized)) r.maximized = state->maximized;
  if (has(kStateFullscreen)) r.fullscreen = state->fullscreen;
  if (has(kStateDecorations)) r.decorated = state->decorated;
  // A maximized, full-screen or minimized window's geometry is not the one to come back to.
  if (state->maximized || state->fullscreen) {
    if (has(kStateSize) && counts_as_maximized(*state)) drop_size_of_a_fixed_state(window.label(), *state, r);
    return {};
  }
  if (state->minimized) return {};
  if (has(kStateSize) && state->inner_size.width > 0 && state->inner_size.height > 0 && !state->size_fitted) {
    r.width = state->inner_size.width;
    r.height = state->inner_size.height;
  }
  if (has(kStatePosition) && state->position_known && !state->position_fitted) {
    r.x = state->outer_position.x;
    r.y = state->outer_position.y;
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
  return files_.write_file(*file, serialize(cache_), kPrivateFileMode);
}

WindowStateCache WindowStateService::snapshot() const {
  std::lock_guard cache(cache_mutex_);
  return cache_;
}

}  // namespace corvane::system

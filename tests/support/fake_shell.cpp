/*
 * Stands in for a desktop shell: operations are written as text entries to one ordered log, and
 * their effects go into plain fields that a test can read. Windows and trays log through the shell
 * that made them, so that shell must outlive them. Posted work waits in a queue until the test's
 * thread drains it, either in run() or through the run_posted functions. The shell's mutex guards
 * the log, the queue and the maps, and is released before a callback or queued job runs, so these
 * may call back into the shell. The fields of windows and trays have no lock.
 */
#include "support/fake_shell.h"

namespace corvane::test {

// The parameter is already moved from when the body runs, so the starting state is read from
// options_.
FakeWindow::FakeWindow(FakeShell& owner, shell::WindowOptions options)
    : shell_(owner), options_(std::move(options)) {
  current_url = options_.url;
  visible = options_.visible;
  zoom_percent = options_.zoom_percent;
  size = options_.inner_size;
}

// The entry is logged before the failure check, so an attempt made to fail still shows in the log.
// The lookup uses the whole string, arguments included: "set_size 800x600" does not match a
// failing entry of "set_size", which is why operations with arguments check their bare name again.
Status FakeWindow::op(const std::string& name) {
  shell_.record("window." + name);
  if (failing.count(name)) return fail("injected failure");
  return {};
}

Status FakeWindow::unminimize() {
  auto s = op("unminimize");
  if (s) minimized = false;
  return s;
}
Status FakeWindow::minimize() {
  auto s = op("minimize");
  if (s) {
    minimized = true;
    focused = false;
  }
  return s;
}
Status FakeWindow::show() {
  auto s = op("show");
  if (s) visible = true;
  return s;
}
Status FakeWindow::focus(const std::string& activation_token) {
  // The token is part of the record, so a test sees which one reached the window.
  auto s = op(activation_token.empty() ? "focus" : "focus " + activation_token);
  // With token "abc" op() looked up "focus abc", so a failure injected as "focus" is found only
  // here.
  if (failing.count("focus")) return fail("injected failure");
  if (s) focused = true;
  return s;
}
Status FakeWindow::hide() {
  auto s = op("hide");
  if (s) {
    visible = false;
    focused = false;
  }
  return s;
}
Status FakeWindow::navigate(const std::string& u) {
  auto s = op("navigate " + u);
  if (failing.count("navigate")) return fail("injected failure");
  // Reached when a test made just one address fail, by putting "navigate " and that address in
  // failing; history and address then stay as they were.
  if (!s) return s;
  // Like the engine: a load of the address already shown adds no history entry.
  if (u != current_url) back_list.push_back(current_url);
  // Going from A to B leaves back_list as [A] and B as the address; navigating to B again changes
  // neither.
  current_url = u;
  return s;
}
Status FakeWindow::go_back_to(const std::string& u) {
  if (auto s = op("go_back_to " + u); !s) return s;
  // Only a single step back is possible: with [A, B] behind the current page, B succeeds and A
  // fails with the state untouched.
  if (back_list.empty() || back_list.back() != u) return fail("the entry before is not " + u);
  back_list.pop_back();
  current_url = u;
  return {};
}
Result<std::string> FakeWindow::url() {
  if (auto s = op("url"); !s) return fail(s.error());
  return current_url;
}
Result<shell::WindowSnapshot> FakeWindow::snapshot() {
  if (auto s = op("snapshot"); !s) return fail(s.error());
  shell::WindowSnapshot state;
  state.inner_size = size;
  state.outer_position = position;
  state.position_known = position_known;
  state.visible = visible;
  state.focused = focused;
  state.minimized = minimized;
  state.maximized = maximized;
  state.fullscreen = fullscreen;
  state.decorated = decorated;
  state.resizable = resizable;
  state.size_fitted = size_fitted;
  state.position_fitted = position_fitted;
  return state;
}
Status FakeWindow::set_zoom_percent(int percent) {
  auto s = op("set_zoom_percent " + std::to_string(percent));
  if (failing.count("set_zoom_percent")) return fail("injected failure");
  if (s) zoom_percent = percent;
  return s;
}
Status FakeWindow::set_decorations(bool d) {
  auto s = op(std::string("set_decorations ") + (d ? "true" : "false"));
  if (failing.count("set_decorations")) return fail("injected failure");
  if (s) decorated = d;
  return s;
}
Status FakeWindow::set_position(base::Point p) {
  auto s = op("set_position " + std::to_string(p.x) + "," + std::to_string(p.y));
  if (failing.count("set_position")) return fail("injected failure");
  if (s) position = p;
  return s;
}
Status FakeWindow::set_size(base::Size sz) {
  auto s = op("set_size " + std::to_string(sz.width) + "x" + std::to_string(sz.height));
  if (failing.count("set_size")) return fail("injected failure");
  if (s) size = sz;
  return s;
}
Status FakeWindow::maximize() {
  auto s = op("maximize");
  if (s) maximized = true;
  return s;
}
Status FakeWindow::set_fullscreen(bool f) {
  auto s = op(std::string("set_fullscreen ") + (f ? "true" : "false"));
  if (failing.count("set_fullscreen")) return fail("injected failure");
  if (s) fullscreen = f;
  return s;
}

Status FakeTray::set_tooltip(const std::string& text) {
  shell_.record("tray.set_tooltip " + text);
  tooltip = text;
  return {};
}

Status FakeTray::set_checked(const std::string& item_id, bool value) {
  shell_.record("tray.set_checked " + item_id + " " + (value ? "true" : "false"));
  if (fail_set_checked) return fail("injected failure");
  // An id that is not in the menu gets a new entry here instead of an error.
  checked[item_id] = value;
  return {};
}

int FakeShell::run(std::function<void()> ready) {
  record("run");
  ready();
  run_posted();
  // Work queued from here on runs only if while_running drains it itself, since run() does not
  // empty the queue again.
  if (while_running) while_running();
  std::lock_guard lock(mutex_);
  ended_ = true;
  // Without a request_exit the status is 0. run() does not wait for such a request; it ends when
  // while_running returns.
  return exit_status_.value_or(0);
}

void FakeShell::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(fn));
  }
  // Notified after the lock is released, so a woken waiter can take the mutex at once.
  posted_cv_.notify_all();
}

std::size_t FakeShell::run_posted() {
  std::size_t ran = 0;
  while (true) {
    std::function<void()> next;
    {
      std::lock_guard lock(mutex_);
      if (posted_.empty()) return ran;
      next = std::move(posted_.front());
      posted_.pop_front();
    }
    // Runs unlocked, so a job may post another, which this same loop picks up in order. A job that
    // always posts itself again would keep the loop from ending.
    next();
    ++ran;
  }
}

bool FakeShell::wait_posted(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return posted_cv_.wait_for(lock, limit, [&] { return !posted_.empty(); });
}

bool FakeShell::run_posted_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  // One deadline for the whole call, so work that keeps arriving does not extend the limit.
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (true) {
    run_posted();
    if (done()) return true;
    std::unique_lock lock(mutex_);
    // done() is asked only after a drain. A condition that another thread makes true without
    // posting is therefore noticed when the next work arrives or the limit passes.
    if (!posted_cv_.wait_until(lock, give_up, [&] { return !posted_.empty(); })) {
      // run_posted() takes the same non-recursive mutex, so it must be free before the last drain
      // and the last look at done().
      lock.unlock();
      run_posted();
      return done();
    }
  }
}

bool FakeShell::request_exit(int status) {
  record("request_exit " + std::to_string(status));
  std::lock_guard lock(mutex_);
  if (ended_) return false;
  // The first status wins: request_exit(3) followed by request_exit(0) makes run() return 3,
  // though both calls are logged and return true before the end.
  if (!exit_status_) exit_status_ = status;
  return true;
}

Result<std::shared_ptr<shell::Window>> FakeShell::create_window(shell::WindowOptions options) {
  record("create_window " + options.label);
  if (fail_create_window) return fail("window creation failed");
  auto w = std::make_shared<FakeWindow>(*this, std::move(options));
  std::lock_guard lock(mutex_);
  // A second window with the same label replaces the first in the map; the first lives on only
  // while someone else holds it.
  windows_[w->label()] = w;
  return w;
}

std::shared_ptr<shell::Window> FakeShell::find_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

void FakeShell::on_window_event(std::function<bool(const std::string&, shell::WindowEvent)> handler) {
  std::lock_guard lock(mutex_);
  event_handlers_.push_back(std::move(handler));
}

bool FakeShell::fire_window_event(const std::string& label, shell::WindowEvent event) {
  std::vector<std::function<bool(const std::string&, shell::WindowEvent)>> handlers;
  {
    std::lock_guard lock(mutex_);
    // Copied so that handlers run without the lock; one registered during delivery first hears the
    // next event.
    handlers = event_handlers_;
  }
  bool cancel = false;
  // The call stands left of the ||, so each handler hears the event even after an earlier one
  // cancelled it. Swapped round, the first true would skip the rest.
  for (auto& h : handlers) cancel = h(label, event) || cancel;
  return cancel;
}

Result<std::shared_ptr<shell::Tray>> FakeShell::create_tray(shell::TraySpec definition) {
  record("create_tray " + definition.id);
  if (fail_create_tray) return fail("tray creation failed");
  auto t = std::make_shared<FakeTray>(*this, std::move(definition));
  std::lock_guard lock(mutex_);
  trays_[t->definition.id] = t;
  return t;
}

std::shared_ptr<shell::Tray> FakeShell::find_tray(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = trays_.find(id);
  return it == trays_.end() ? nullptr : it->second;
}

Status FakeShell::set_badge(std::optional<std::uint32_t> count) {
  record(count ? "set_badge " + std::to_string(*count) : std::string("set_badge none"));
  std::lock_guard lock(mutex_);
  badges_.push_back(count);
  return {};
}

void FakeShell::post_notification(const std::string& title, const std::string& body) {
  record("notify " + title + " | " + body);
  std::lock_guard lock(mutex_);
  notifications_.push_back({title, body});
}

void FakeShell::on_notification_clicked(std::function<void(const std::string&)> handler) {
  record("on_notification_clicked");
  std::lock_guard lock(mutex_);
  // Only the latest handler is kept, unlike window events, where handlers add up.
  notification_clicked_ = std::move(handler);
}

void FakeShell::click_notification(const std::string& activation_token) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lock(mutex_);
    handler = notification_clicked_;
  }
  if (handler) handler(activation_token);
}

Status FakeShell::open_outside(const std::string& url) {
  record("open_outside " + url);
  std::lock_guard lock(mutex_);
  opened_.push_back(url);
  return {};
}

// Touches no files; the log entry is the whole effect.
void FakeShell::remove_download_leftovers(const std::string& folder) {
  record("remove_download_leftovers " + folder);
}

Result<std::vector<base::Rect>> FakeShell::monitors() {
  // Neither outcome is logged, so asking for the monitors leaves no trace in log().
  if (fail_monitors) return fail("no monitors");
  return monitor_rects;
}

void FakeShell::register_asset_scheme(std::function<base::SchemeResponse(const base::SchemeRequest&)> h) {
  record("register_asset_scheme");
  // Kept in a public field so that a test can call the handler directly, as the engine would. It
  // is stored without the lock, so registration must come before another thread uses it.
  asset_handler = std::move(h);
}
void FakeShell::register_call_scheme(
    std::function<void(const base::SchemeRequest&, base::SchemeResponder)> h) {
  record("register_call_scheme");
  call_handler = std::move(h);
}
void FakeShell::register_page_message_handler(
    std::function<void(const base::PageMessage&, base::ScriptRunner)> h) {
  record("register_page_message_handler");
  message_handler = std::move(h);
}

// Gives the concrete fake, where find_window gives the interface, so a test can reach its fields;
// null for an unknown label.
std::shared_ptr<FakeWindow> FakeShell::window(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}
std::shared_ptr<FakeTray> FakeShell::tray(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = trays_.find(id);
  return it == trays_.end() ? nullptr : it->second;
}
// Takes the mutex itself, so callers must log before they lock; calling it with the lock held
// would deadlock.
void FakeShell::record(const std::string& entry) {
  std::lock_guard lock(mutex_);
  log_.push_back(entry);
}
// Returns a copy, which later entries do not change.
std::vector<std::string> FakeShell::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}
// Empties only the log; badges, notifications and opened addresses stay.
void FakeShell::clear_log() {
  std::lock_guard lock(mutex_);
  log_.clear();
}
std::vector<FakeShell::Notification> FakeShell::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}
std::vector<std::string> FakeShell::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}
std::vector<std::optional<std::uint32_t>> FakeShell::badges() const {
  std::lock_guard lock(mutex_);
  return badges_;
}
// Empty until the first request_exit, which tells a run nobody asked to end from one ended with
// status 0.
std::optional<int> FakeShell::exit_status() const {
  std::lock_guard lock(mutex_);
  return exit_status_;
}

}  // namespace corvane::test

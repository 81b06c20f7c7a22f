#include "shell/ui_thread_window.h"

#include <utility>

namespace corvane::shell {

// label_ is declared before window_, so it is initialised first, while `window` still holds the
// pointer; swapping the members would read the label through a moved-from pointer.
UiThreadWindow::UiThreadWindow(std::shared_ptr<Window> window, std::shared_ptr<UiDispatcher> ui)
    : label_(window->label()), window_(std::move(window), std::move(ui)) {}

Status UiThreadWindow::unminimize() {
  return window_.call([](Window& w) { return w.unminimize(); });
}

Status UiThreadWindow::minimize() {
  return window_.call([](Window& w) { return w.minimize(); });
}

Status UiThreadWindow::show() {
  return window_.call([](Window& w) { return w.show(); });
}

Status UiThreadWindow::focus(const std::string& activation_token) {
  // A reference capture is enough: call() returns only once the lambda has run or can no longer
  // run.
  return window_.call([&](Window& w) { return w.focus(activation_token); });
}

Status UiThreadWindow::hide() {
  return window_.call([](Window& w) { return w.hide(); });
}

Status UiThreadWindow::navigate(const std::string& url) {
  return window_.call([&](Window& w) { return w.navigate(url); });
}

Status UiThreadWindow::go_back_to(const std::string& url) {
  return window_.call([&](Window& w) { return w.go_back_to(url); });
}

Result<std::string> UiThreadWindow::url() {
  return window_.call([](Window& w) { return w.url(); });
}

Result<WindowSnapshot> UiThreadWindow::snapshot() {
  return window_.call([](Window& w) { return w.snapshot(); });
}

Status UiThreadWindow::set_zoom_percent(int percent) {
  return window_.call([=](Window& w) { return w.set_zoom_percent(percent); });
}

Status UiThreadWindow::set_decorations(bool decorated) {
  return window_.call([=](Window& w) { return w.set_decorations(decorated); });
}

Status UiThreadWindow::set_position(base::Point p) {
  return window_.call([=](Window& w) { return w.set_position(p); });
}

Status UiThreadWindow::set_size(base::Size s) {
  return window_.call([=](Window& w) { return w.set_size(s); });
}

Status UiThreadWindow::maximize() {
  return window_.call([](Window& w) { return w.maximize(); });
}

Status UiThreadWindow::set_fullscreen(bool fullscreen) {
  return window_.call([=](Window& w) { return w.set_fullscreen(fullscreen); });
}

}  // namespace corvane::shell

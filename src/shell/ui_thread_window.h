#pragma once
// The core's side of a backend window: every operation may be called from any thread and runs
// on the UI thread, where the backend window lives. A backend needs no marshalling of its own.
#include <memory>
#include <string>

#include "shell/shell.h"
#include "shell/ui_dispatcher.h"
#include "shell/ui_thread_object.h"

namespace corvane::shell {

class UiThreadWindow final : public Window {
 public:
  // On the UI thread, with the backend window it hands out.
  UiThreadWindow(std::shared_ptr<Window> window, std::shared_ptr<UiDispatcher> ui);

  std::string label() const override { return label_; }

  Status unminimize() override;
  Status minimize() override;
  Status show() override;
  Status focus(const std::string& activation_token) override;
  Status hide() override;
  Status navigate(const std::string& url) override;
  Status go_back_to(const std::string& url) override;
  Result<std::string> url() override;
  Result<WindowSnapshot> snapshot() override;
  Status set_zoom_percent(int percent) override;
  Status set_decorations(bool decorated) override;
  Status set_position(base::Point p) override;
  Status set_size(base::Size s) override;
  Status maximize() override;
  Status set_fullscreen(bool fullscreen) override;

 private:
  const std::string label_;  // fixed for the window's life, so read without a round trip
  UiThreadObject<Window> window_;
};

}  // namespace corvane::shell

#pragma once
// A tray whose operations may be called from any thread: each runs on the UI thread.
#include <memory>

#include "shell/linux/ui_thread.h"
#include "shell/shell.h"

namespace corvane::shell::linux_backend {

class UiThreadTray final : public shell::Tray {
 public:
  UiThreadTray(std::shared_ptr<shell::Tray> tray, std::shared_ptr<UiThread> ui)
      : tray_(std::move(tray)), ui_(std::move(ui)) {}

  Status set_tooltip(const std::string& text) override {
    return ui_->run_on_ui([&]() { return tray_->set_tooltip(text); });
  }
  Status set_checked(const std::string& item_id, bool checked) override {
    return ui_->run_on_ui([&]() { return tray_->set_checked(item_id, checked); });
  }

 private:
  std::shared_ptr<shell::Tray> tray_;
  std::shared_ptr<UiThread> ui_;
};

}  // namespace corvane::shell::linux_backend

#pragma once
// The core's side of a backend tray: every operation may be called from any thread and runs on
// the UI thread, where the backend tray lives. A backend needs no marshalling of its own.
#include <memory>
#include <string>

#include "shell/shell.h"
#include "shell/ui_dispatcher.h"
#include "shell/ui_thread_object.h"

namespace corvane::shell {

class UiThreadTray final : public Tray {
 public:
  UiThreadTray(std::shared_ptr<Tray> tray, std::shared_ptr<UiDispatcher> ui)
      : tray_(std::move(tray), std::move(ui)) {}

  Status set_tooltip(const std::string& text) override {
    return tray_.call([&](Tray& t) { return t.set_tooltip(text); });
  }
  Status set_checked(const std::string& item_id, bool checked) override {
    return tray_.call([&](Tray& t) { return t.set_checked(item_id, checked); });
  }

 private:
  UiThreadObject<Tray> tray_;
};

}  // namespace corvane::shell

#pragma once
// An application handle over the fake shell and a manual clock, for testing core modules
// on their own. show_main_window runs the three window steps without the stale-page check;
// tests of the real sequence use the app layer's App over the same fake shell.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/app_handle.h"
#include "support/fake_shell.h"
#include "support/manual_clock.h"

namespace corvane::test {

class FakeApp final : public base::AppHandle {
 public:
  shell::Shell& shell() override { return shell_; }
  base::Clock& clock() override { return clock_; }
  void show_main_window() override {
    shell_.record("show_main_window");
    if (auto w = shell_.find_window("main")) {
      (void)w->unminimize();
      (void)w->show();
      (void)w->focus({});
    }
  }
  std::shared_ptr<shell::Window> find_main_window() override { return shell_.find_window("main"); }
  void quit(int status) override {
    shell_.record("quit " + std::to_string(status));
    (void)shell_.request_exit(status);
  }
  Status emit_event(const std::string& name, const std::string& payload) override {
    shell_.record("emit " + name + " " + payload);
    std::lock_guard lock(mutex_);
    events.emplace_back(name, payload);
    return {};
  }
  void release_single_instance() override { shell_.record("release_single_instance"); }
  bool retake_single_instance() override {
    shell_.record("retake_single_instance");
    return true;
  }
  void finish_hand_off() override { shell_.record("finish_hand_off"); }
  std::string single_instance_path() const override { return "/tmp/fake_si.sock"; }

  // Creates the main window on the fake shell, as the setup step would.
  std::shared_ptr<FakeWindow> make_main_window(
      const std::string& url = "corvane-app://localhost/index.html") {
    shell::WindowOptions o;
    o.label = "main";
    o.url = url;
    (void)shell_.create_window(o);
    return shell_.window("main");
  }

  FakeShell shell_;
  ManualClock clock_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events;
};

}  // namespace corvane::test

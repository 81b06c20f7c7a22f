#pragma once
// The running application: start-up in its fixed order, the setup step, the event handlers
// and the way out. Everything platform-specific comes in through the shell factory.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/single_instance.h"
#include "app/update_control.h"
#include "base/app_handle.h"
#include "base/clock.h"
#include "base/stop_signal.h"
#include "shell/shell.h"
#include "system/app_paths.h"
#include "system/autostart.h"
#include "system/file_system.h"

namespace corvane::bridge {
class Bridge;
}
namespace corvane::portal {
struct Attention;
class LostConnection;
}  // namespace corvane::portal
namespace corvane::system {
class AutostartService;
class WindowStateService;
}  // namespace corvane::system

namespace corvane::app {

class PageZoom;

// An abnormal end says why in one line, under the program's name like its other lines.
inline constexpr std::string_view kBuildErrorPrefix =
    "corvane-portal: error while building the Corvane Portal app";
inline constexpr std::string_view kSetupErrorPrefix = "corvane-portal: Failed to setup app: ";
inline constexpr std::string_view kNewUrlEvent = "deep-link://new-url";
// Said on stderr each time a tray host starts or stops showing the icon: the close button's
// meaning changes with it.
inline constexpr std::string_view kTrayHostedMessage =
    "corvane-portal: the tray shows the icon; closing the window hides it";
inline constexpr std::string_view kNoTrayHostMessage =
    "corvane-portal: no tray shows the icon; closing the window minimises it";

// What start-up needs from the outside world; tests hand in fakes.
struct AppEnvironment {
  // Makes the window shell. Called after the single-instance check, so that a second
  // launch never pays for the window system.
  std::function<Result<std::unique_ptr<shell::Shell>>()> make_shell;
  base::Clock* clock = nullptr;
  std::string socket_path;
  InstanceLockPlace lock_place;
  // Set in a process started by an update: where it reports how its start went (-1: none).
  int start_report_fd = -1;
  std::string working_directory;
  // The launcher's activation token or startup id; sent on by a second launch.
  std::string activation_token;
  system::Environment paths;
  // Platform choices: where the application keeps its files, and which kind of start-at-login
  // entry it writes.
  Result<std::filesystem::path> data_folder = fail("unknown");
  system::AutostartKind autostart_kind = system::AutostartKind::XdgAutostart;
  Result<std::filesystem::path> executable = fail("unknown");
  system::FileSystem* files = nullptr;
  // Languages that text fields are spell-checked in.
  std::vector<std::string> spell_check_languages;
  // Builds the update control; unset means the real updater.
  std::function<std::unique_ptr<UpdateControl>(base::AppHandle&)> make_updates;
};

class App final : public base::AppHandle {
 public:
  explicit App(AppEnvironment env);
  ~App() override;

  // Runs the whole life of the application; returns the process exit status.
  int run(const std::vector<std::string>& args);

  // AppHandle
  shell::Shell& shell() override { return *shell_; }
  base::Clock& clock() override { return *env_.clock; }
  void show_main_window() override;
  // Show main window with the proof of a user's request that lets the window system raise it
  // (an activation token or startup id; empty: none).
  void show_main_window(const std::string& activation_token);
  std::shared_ptr<shell::Window> find_main_window() override;
  void quit(int status) override;
  Status emit_event(const std::string& name, const std::string& json_payload) override;
  void release_single_instance() override;
  bool retake_single_instance() override;
  void finish_hand_off() override;
  std::string single_instance_path() const override { return env_.socket_path; }

  // Handlers, public so that tests can drive them as the shell would.
  void on_menu(const std::string& id);
  void on_tray_click(const shell::TrayClick& click);
  bool on_window_event(const std::string& label, shell::WindowEvent event);
  void on_second_launch(const LaunchMessage& message);
  // A tray host started or stopped showing the icon.
  void on_tray_host_changed(bool hosted);
  // The user clicked the body of a notification: the window comes up like "show main window",
  // with the token the notification server sent with the click.
  void on_notification_clicked(const std::string& activation_token);

  portal::Attention& attention() { return *attention_; }

 private:
  Status setup(bool hidden, const std::vector<std::string>& args);
  Status build_tray();
  void start_background_tasks();
  void shutdown();

  AppEnvironment env_;
  std::unique_ptr<shell::Shell> shell_;
  std::mutex single_instance_mutex_;  // the socket is given up and retaken by update checks
  std::unique_ptr<SingleInstance> single_instance_;
  std::optional<HandOffLock> hand_off_;  // from giving up the socket to a relaunch until settled
  std::unique_ptr<system::WindowStateService> window_state_;
  std::unique_ptr<system::AutostartService> autostart_;
  std::unique_ptr<UpdateControl> updates_;
  std::unique_ptr<portal::Attention> attention_;
  std::unique_ptr<PageZoom> zoom_;
  std::unique_ptr<portal::LostConnection> lost_connection_;
  std::unique_ptr<bridge::Bridge> bridge_;
  std::shared_ptr<shell::Tray> tray_;
  // Without a host nobody can bring a hidden window back from the tray, so a close only
  // minimises it. Written on the UI thread, where closes are handled too.
  std::atomic<bool> tray_hosted_{false};
  bool tray_host_reported_ = false;  // UI thread only
  base::StopSignal stop_;
  std::thread watchdog_;
  bool setup_failed_ = false;
};

// The real application over a given shell factory; prints the abnormal-end messages.
int run_with_shell(int argc, char** argv, std::function<Result<std::unique_ptr<shell::Shell>>()> make_shell);

}  // namespace corvane::app

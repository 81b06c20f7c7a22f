#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <iostream>
#include <string>

#include "app/app.h"
#include "app/desktop_install.h"
#include "app/launch_args.h"
#include "app/spell_check.h"
#include "config/configuration.h"
#include "config/utf8.h"
#include "shell/startup_trace.h"
#include "system/app_paths.h"
#include "system/autostart.h"
#include "system/executable_path.h"
#include "system/local_file_system.h"
#include "updates/bundle_marker.h"
#include "updates/process_launcher.h"

namespace corvane::app {
namespace {

// The current folder as UTF-8 text, or empty when it cannot be read or is not UTF-8.
std::string working_directory() {
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return {};
  std::string dir(buf);
  return config::sanitize_utf8(dir) == dir ? dir : std::string();
}

// What the login item starts: the package's command when the system's package manager
// installed this copy (the command stays where it is across upgrades), else this executable.
Result<std::filesystem::path> login_item_executable(Result<std::filesystem::path> running) {
  if (!running || updates::bundle_package_kind(*running, config::kIdentifier) == updates::kFolderKind)
    return running;
  const std::filesystem::path command = std::filesystem::path("/usr/bin") / config::kPackageName;
  std::error_code ec;
  if (std::filesystem::canonical(command, ec) == *running) return command;
  return running;
}

std::string_view environment_value(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string_view(value) : std::string_view();
}

}  // namespace

int run_with_shell(int argc, char** argv, std::function<Result<std::unique_ptr<shell::Shell>>()> make_shell) {
  shell::trace_startup("main");
  // Installing and removing the app need no window, tray or socket, like --version.
  if (const auto args = args_from_argv(argc, argv); asks_to_install(args))
    return answer_install_request(args, std::cout, std::cerr);
  static base::SteadyClock clock;
  AppEnvironment env;
  // First, while this is the only thread: it also takes the variable out of the environment.
  env.start_report_fd = updates::take_start_report_fd();
  env.make_shell = std::move(make_shell);
  env.clock = &clock;
  env.socket_path = single_instance_socket_path(config::kIdentifier);
  env.working_directory = working_directory();
  // Handed on by a second launch, so that the running instance may take the focus.
  env.activation_token = launch_activation_token(environment_value("XDG_ACTIVATION_TOKEN"),
                                                 environment_value("DESKTOP_STARTUP_ID"));
  env.paths = system::read_environment();
  // Read before the window system may set a runtime folder of its own.
  env.lock_place = single_instance_lock_place(config::kIdentifier, environment_value("XDG_RUNTIME_DIR"),
                                              environment_value("XDG_CACHE_HOME"), env.paths.home);
  env.data_folder = system::linux_data_folder(env.paths);
  env.autostart_kind = system::AutostartKind::XdgAutostart;
  env.executable = login_item_executable(system::running_executable());
  env.files = &system::local_file_system();
  env.spell_check_languages = spell_check_languages(environment_value("LANGUAGE"), environment_value("LANG"));
  App app(std::move(env));
  return app.run(args_from_argv(argc, argv));
}

}  // namespace corvane::app

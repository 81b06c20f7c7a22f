#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "app/app.h"
#include "app/launch_args.h"
#include "app/spell_check.h"
#include "config/configuration.h"
#include "config/utf8.h"
#include "shell/startup_trace.h"
#include "system/app_paths.h"
#include "system/autostart.h"
#include "system/executable_path.h"
#include "system/local_file_system.h"

namespace corvane::app {
namespace {

// The current folder as UTF-8 text, or empty when it cannot be read or is not UTF-8.
std::string working_directory() {
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return {};
  std::string dir(buf);
  return config::sanitize_utf8(dir) == dir ? dir : std::string();
}

std::string_view environment_value(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string_view(value) : std::string_view();
}

}  // namespace

int run_with_shell(int argc, char** argv, std::function<Result<std::unique_ptr<shell::Shell>>()> make_shell) {
  shell::trace_startup("main");
  static shell::SteadyClock clock;
  AppEnvironment env;
  env.make_shell = std::move(make_shell);
  env.clock = &clock;
  env.socket_path = single_instance_socket_path(config::kIdentifier);
  env.working_directory = working_directory();
  env.paths = system::read_environment();
  env.data_folder = system::linux_data_folder(env.paths);
  env.autostart_kind = system::AutostartKind::XdgAutostart;
  env.executable = system::running_executable();
  env.files = &system::local_file_system();
  env.spell_check_languages = spell_check_languages(environment_value("LANGUAGE"), environment_value("LANG"));
  App app(std::move(env));
  return app.run(args_from_argv(argc, argv));
}

}  // namespace corvane::app

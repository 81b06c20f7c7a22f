#pragma once
// `corvane-portal --install [--prefix DIR] [--no-start]` and
// `corvane-portal --uninstall [--prefix DIR] [--remove-data]`: a member installs the release
// they unpacked (or a build's bundle) for their own account, and removes it again. Both are
// answered before any window, tray or socket, like --version.
#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "system/app_paths.h"
#include "system/file_system.h"
#include "system/user_processes.h"
#include "updates/installer.h"

namespace corvane::app {

inline constexpr std::string_view kInstallSwitch = "--install";
inline constexpr std::string_view kUninstallSwitch = "--uninstall";
inline constexpr std::string_view kPackageManagedRefusal =
    "corvane-portal: installed by the system's package manager; use it to remove or reinstall";

struct InstallRequest {
  bool uninstall = false;
  std::string prefix;  // empty: ~/.local/opt/corvane-portal
  bool start = true;
  bool remove_data = false;
};

// True when the first argument after the program path is --install or --uninstall.
bool asks_to_install(const std::vector<std::string>& args);
// The request those arguments make; an error names the argument that does not belong.
Result<InstallRequest> parse_install_request(const std::vector<std::string>& args);

// The files installing writes under the XDG data folder, each carried in the bundle under
// "share/" at the same relative path.
std::vector<std::string> desktop_files();

// What installing touches outside its own files: the account, the processes, the desktop.
struct InstallContext {
  system::Environment paths;
  std::filesystem::path executable;  // the running executable, links resolved
  std::filesystem::path working_directory;
  system::FileSystem* files = nullptr;
  updates::VersionProbe probe;
  std::function<std::vector<system::UserProcess>(const std::filesystem::path& executable)> find_running;
  std::function<bool(const std::vector<system::UserProcess>& processes)> ask_to_quit;
  std::function<std::vector<std::string>(const system::UserProcess& process)> arguments_of;
  std::function<Status(const std::filesystem::path& executable, const std::vector<std::string>& args)> start;
  // Runs a desktop cache tool; its failure is reported as a warning.
  std::function<Status(const std::string& program, const std::vector<std::string>& args)> run_tool;
};

// The real account, processes and desktop.
InstallContext local_install_context(const std::filesystem::path& executable);

// Carries out the request: one line on `out` saying what was done, or one line on `err`
// saying why not (with nothing half done left behind). Returns the exit status.
int run_install_request(const InstallRequest& request, InstallContext& context, std::ostream& out,
                        std::ostream& err);

// The whole answer to such a launch, with the real account: parses, runs, returns the status
// (2 for arguments that do not belong).
int answer_install_request(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace corvane::app

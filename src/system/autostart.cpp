#include "system/autostart.h"

#include "config/configuration.h"
#include "system/desktop_entry.h"
#include "system/launch_agent.h"

namespace corvane::system {
namespace {

constexpr std::string_view kNotAbsolute = "the executable path is not absolute: ";
constexpr std::string_view kNoExecutable = "the executable does not exist: ";
constexpr std::string_view kUnwritablePath = "the executable path cannot be written into a login item: ";

Result<std::filesystem::path> item_folder(AutostartKind kind, const Environment& env) {
  return kind == AutostartKind::LaunchAgent ? macos_launch_agents_folder(env) : linux_autostart_folder(env);
}

std::string item_file_name(AutostartKind kind) {
  return kind == AutostartKind::LaunchAgent ? std::string(config::kProductName) + ".plist"
                                            : std::string(config::kPackageName) + ".desktop";
}

}  // namespace

// The initialisers rely on the member order: item_path_ is built from folder_, so folder_ must
// stay declared before it. An error in folder_ is copied into item_path_, which lets the methods
// check item_path_ alone before dereferencing either.
AutostartService::AutostartService(AutostartKind kind, const Environment& env,
                                   Result<std::filesystem::path> executable, FileSystem& files)
    : kind_(kind),
      folder_(item_folder(kind, env)),
      item_path_(folder_ ? Result<std::filesystem::path>(*folder_ / item_file_name(kind))
                         : Result<std::filesystem::path>(fail(folder_.error()))),
      executable_(std::move(executable)),
      files_(files) {}

Result<bool> AutostartService::is_enabled() {
  if (!item_path_) return fail(item_path_.error());
  return files_.exists(*item_path_);
}

Status AutostartService::enable() {
  if (!item_path_) return fail(item_path_.error());
  if (!executable_) return fail(executable_.error());
  const std::filesystem::path& exe = *executable_;
  if (!exe.is_absolute()) return fail(std::string(kNotAbsolute) + exe.string());
  auto found = files_.exists(exe);
  if (!found) return fail(found.error());
  if (!*found) return fail(std::string(kNoExecutable) + exe.string());
  if (has_unwritable_characters(exe.native())) return fail(std::string(kUnwritablePath) + exe.string());
  if (kind_ == AutostartKind::XdgAutostart && has_percent_sign(exe.native()))
    return fail(std::string(kPercentPathError));

  // launchd's folder is created alone, as the system would; on Linux ~/.config may not exist
  // yet on a fresh account.
  auto made = kind_ == AutostartKind::LaunchAgent ? files_.create_directory(*folder_)
                                                  : files_.create_directories(*folder_);
  if (!made) return made;
  return files_.write_file(*item_path_, item_contents(exe), kDesktopFileMode);
}

Status AutostartService::disable() {
  if (!item_path_) return fail(item_path_.error());
  return files_.remove_file(*item_path_);
}

std::string AutostartService::item_contents(const std::filesystem::path& executable) const {
  return kind_ == AutostartKind::LaunchAgent ? launch_agent_plist(config::kProductName, executable.native())
                                             : xdg_autostart_entry(config::kProductName, executable.native());
}

void apply_first_run_default(AutostartService& service, const Result<std::filesystem::path>& data_folder) {
  if (!data_folder) return;
  FileSystem& files = service.file_system();
  const auto marker = *data_folder / kFirstRunMarkerName;
  // When it is unknown whether this is the first run, leave start at login alone rather
  // than risk overriding the user's choice.
  auto done = files.exists(marker);
  if (!done || *done) return;
  (void)files.create_directories(*data_folder);
  if (!service.enable()) return;  // no marker: the next start tries again
  (void)files.write_file(marker, config::kVersion, kPrivateFileMode);
}

// A failed query counts as off, so the toggle then tries to enable. The answer is read back from
// disk rather than assumed: if enable fails and no file exists, the result is false although
// `target` is true. `target` is returned only when that second query fails.
bool toggle_autostart(AutostartService& service) {
  const auto enabled = service.is_enabled();
  bool target = true;
  if (enabled && *enabled) {
    (void)service.disable();
    target = false;
  } else {
    (void)service.enable();
  }
  const auto now = service.is_enabled();
  return now ? *now : target;
}

}  // namespace corvane::system

/*
 * Computes per-user folders for data, configuration and login items from an Environment, which
 * read_environment fills from the process and, for a missing HOME, from the user database. The
 * Linux functions prefer an absolute XDG value and fall back to a folder under home; the macOS
 * ones always build on home. Paths are only composed here: nothing is created or checked on disk.
 */
#include "system/app_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "config/configuration.h"

namespace corvane::system {
namespace {

std::string getenv_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

std::string home_from_user_database() {
  // sysconf gives -1 when the system states no limit, hence the fixed size instead.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A return of 0 with `found` still null means the user has no entry, so both are checked.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir)
    return {};
  // pw_dir points into `buffer`, so the text is copied out before the buffer goes.
  return found->pw_dir;
}

// A relative home would put the application's files wherever the process was started.
Result<std::filesystem::path> home_folder(const Environment& env) {
  std::filesystem::path home(env.home);
  if (env.home.empty() || !home.is_absolute()) return fail(std::string(kNoHomeError));
  return home;
}

// The base-directory rules: an unset, empty or relative value is ignored.
Result<std::filesystem::path> xdg_base(const std::string& value, const Environment& env,
                                       const std::filesystem::path& fallback_under_home) {
  std::filesystem::path base(value);
  // Home is consulted only past this line, so an absolute XDG value works even without a home.
  // With "data" as value and home "/home/u", the result is /home/u/.local/share for the data
  // fallback.
  if (!value.empty() && base.is_absolute()) return base;
  auto home = home_folder(env);
  if (!home) return fail(home.error());
  return *home / fallback_under_home;
}

}  // namespace

Environment read_environment() {
  Environment env;
  env.home = getenv_text("HOME");
  // Only an empty HOME falls back to the database; a relative one is kept and later fails in
  // home_folder.
  if (env.home.empty()) env.home = home_from_user_database();
  env.xdg_data_home = getenv_text("XDG_DATA_HOME");
  env.xdg_config_home = getenv_text("XDG_CONFIG_HOME");
  return env;
}

Result<std::filesystem::path> linux_data_home(const Environment& env) {
  return xdg_base(env.xdg_data_home, env, std::filesystem::path(".local") / "share");
}

Result<std::filesystem::path> linux_config_home(const Environment& env) {
  return xdg_base(env.xdg_config_home, env, ".config");
}

Result<std::filesystem::path> linux_data_folder(const Environment& env) {
  auto base = xdg_base(env.xdg_data_home, env, std::filesystem::path(".local") / "share");
  if (!base) return base;
  return *base / config::kIdentifier;
}

Result<std::filesystem::path> linux_autostart_folder(const Environment& env) {
  auto base = xdg_base(env.xdg_config_home, env, ".config");
  if (!base) return base;
  return *base / "autostart";
}

Result<std::filesystem::path> macos_data_folder(const Environment& env) {
  auto home = home_folder(env);
  if (!home) return home;
  return *home / "Library" / "Application Support" / config::kIdentifier;
}

Result<std::filesystem::path> macos_launch_agents_folder(const Environment& env) {
  auto home = home_folder(env);
  if (!home) return home;
  return *home / "Library" / "LaunchAgents";
}

}  // namespace corvane::system

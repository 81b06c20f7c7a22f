#pragma once
// The Turkish locale, where the C library lower-cases 'I' to something other than 'i', for tests
// of protocol text. The machine need not have it: localedef compiles it once into the build
// folder, and LOCPATH points the C library there.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace corvane::test {

inline constexpr const char* kTurkishLocale = "tr_TR.UTF-8";

// The LOCPATH folder that holds tr_TR.UTF-8, made on first use; empty when it cannot be made
// (no localedef, no locale sources: scripts/install-deps installs them).
inline std::filesystem::path turkish_locale_folder() {
  namespace fs = std::filesystem;
  const fs::path folder = fs::path(CORVANE_BINARY_DIR) / "locales";
  const fs::path locale = folder / kTurkishLocale;
  std::error_code ec;
  if (fs::exists(locale / "LC_CTYPE", ec)) return folder;
  fs::create_directories(folder, ec);
  // Made aside and renamed into place: tests that start together never read half a locale.
  std::string scratch = (folder / ".making-XXXXXX").string();
  if (!::mkdtemp(scratch.data())) return {};
  const std::string output = scratch + "/" + kTurkishLocale;
  std::vector<std::string> args = {"localedef", "-i", "tr_TR", "-f", "UTF-8", output};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int status = -1;
  if (::posix_spawnp(&pid, "localedef", nullptr, nullptr, argv.data(), environ) == 0)
    (void)::waitpid(pid, &status, 0);
  if (status == 0) fs::rename(output, locale, ec);  // another test may have been quicker
  fs::remove_all(scratch, ec);
  return fs::exists(locale / "LC_CTYPE", ec) ? folder : fs::path();
}

// While it lives, the C library's `category` follows the Turkish locale (as GTK sets it from
// the environment of a Turkish user); `active()` says whether that worked. Back to "C" after.
class TurkishLocale {
 public:
  explicit TurkishLocale(int category = LC_ALL) : category_(category) {
    const auto folder = turkish_locale_folder();
    if (folder.empty() || ::setenv("LOCPATH", folder.c_str(), 1) != 0) return;
    active_ = std::setlocale(category_, kTurkishLocale) != nullptr;
  }
  ~TurkishLocale() {
    (void)std::setlocale(category_, "C");
    (void)::unsetenv("LOCPATH");
  }
  TurkishLocale(const TurkishLocale&) = delete;
  TurkishLocale& operator=(const TurkishLocale&) = delete;

  bool active() const { return active_; }

 private:
  int category_;
  bool active_ = false;
};

}  // namespace corvane::test

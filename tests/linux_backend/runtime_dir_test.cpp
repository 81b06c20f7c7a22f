// The runtime folder the web engine's sandbox makes its sockets in: a set XDG_RUNTIME_DIR is
// kept only where this user can make files, else a private one takes its place. A shell after
// `su` still names the first user's folder, and the web process used to die at launch there.
#include "shell/linux/runtime_dir.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/skip_or_fail.h"
#include "support/temp_folder.h"

namespace corvane::shell::linux_backend {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOtherUser = 65534;

// Runs ensure_runtime_dir in a child as `uid` with XDG_RUNTIME_DIR set to `set`; returns the
// folder it chose, or "error: ..." (the child's own folder, if it made one, is removed after).
std::string runtime_dir_as(uid_t uid, const std::string& set, const std::string& name) {
  int out[2];
  if (::pipe(out) != 0) return "error: pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    if (uid != ::geteuid() && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0))
      ::_exit(2);
    ::setenv("XDG_RUNTIME_DIR", set.c_str(), 1);
    const auto chosen = ensure_runtime_dir(name);
    std::string answer = chosen ? *chosen : "error: " + chosen.error();
    struct stat st{};
    if (chosen && ::lstat(chosen->c_str(), &st) == 0 && st.st_uid == uid && (st.st_mode & 077) == 0)
      answer += " (private)";
    const char* now = std::getenv("XDG_RUNTIME_DIR");
    if (!now || (chosen && *chosen != now)) answer += " (not in the environment)";
    (void)!::write(out[1], answer.data(), answer.size());
    if (chosen && *chosen != set) ::rmdir(chosen->c_str());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string answer;
  char buffer[512];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
    answer.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  (void)::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "error: the child ended with " + std::to_string(status);
  return answer;
}

TEST(RuntimeDir, ASetFolderIsKeptOnlyWhereThisUserCanMakeFiles) {
  CORVANE_SKIP_UNLESS(::geteuid() == 0, "needs root to run as another user");
  test::TempFolder root;
  ASSERT_FALSE(root.path().empty());
  // Open to look into, as /run/user is; the folders in it are each their user's.
  fs::permissions(root.path(), fs::perms(0755));
  const fs::path own = root / "own";
  const fs::path first_users = root / "first-user";
  const fs::path stale_file = root / "file";
  fs::create_directory(own);
  fs::create_directory(first_users);
  ASSERT_EQ(::chown(own.c_str(), kOtherUser, kOtherUser), 0);
  fs::permissions(own, fs::perms(0700));
  fs::permissions(first_users, fs::perms(0700));  // root's, closed to the user below
  test::write_text(stale_file, "not a folder");

  const std::string name = "corvane-runtime-test-" + std::to_string(::getpid());
  const std::string replacement = "/tmp/" + name + "-" + std::to_string(kOtherUser);
  struct Case {
    std::string what;
    fs::path set;
    std::string chosen;
  };
  const std::vector<Case> cases = {
      {"the user's own folder", own, own.string() + " (private)"},
      {"another user's folder, as after su", first_users, replacement + " (private)"},
      {"a file", stale_file, replacement + " (private)"},
      {"a folder that is gone", root / "gone", replacement + " (private)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runtime_dir_as(kOtherUser, c.set.string(), name), c.chosen) << c.what;
    EXPECT_FALSE(fs::exists(replacement)) << c.what << ": the test's folder was left behind";
  }
  EXPECT_TRUE(fs::is_empty(first_users));
}

}  // namespace
}  // namespace corvane::shell::linux_backend

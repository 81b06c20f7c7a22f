#include "app/single_instance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "support/temp_folder.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

TEST(LaunchMessage, EncodesWorkingDirectoryTwoZerosAndArguments) {
  const LaunchMessage m{"/home/u", {"/usr/bin/app", "--hidden", ""}};
  const auto bytes = encode_launch_message(m);
  EXPECT_EQ(bytes, std::string("/home/u\0\0/usr/bin/app\0--hidden\0", 31));
  EXPECT_EQ(decode_launch_message(bytes), m);
}

TEST(LaunchMessage, RoundTripsAwkwardCases) {
  const std::vector<LaunchMessage> cases = {
      {"", {"app"}},
      {"", {}},
      {"/", {"", "", "x"}},
      {"/tmp/d", {"caf\xc3\xa9", "\xff\xfe not utf-8"}},
  };
  for (const auto& m : cases) EXPECT_EQ(decode_launch_message(encode_launch_message(m)), m);
  EXPECT_EQ(decode_launch_message("no separator"), std::nullopt);
}

TEST(LaunchMessage, SocketPathFromIdentifier) {
  EXPECT_EQ(single_instance_socket_path("com.marrowbycorvane.portal"),
            "/tmp/com_marrowbycorvane_portal_si.sock");
  EXPECT_EQ(single_instance_socket_path("a-b.c"), "/tmp/a_b_c_si.sock");
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  // Socket paths must stay under 108 bytes, so they live in a short temporary folder rather
  // than under the build folder.
  test::TempFolder temp_;
  fs::path dir_ = temp_.path();
  std::string path_ = (dir_ / "si.sock").string();
};

TEST_F(SingleInstanceTest, SecondLaunchHandsItsMessageToTheFirst) {
  SingleInstance first(path_);
  ASSERT_EQ(first.check({"/a", {"app"}}), SingleInstance::Outcome::Primary);
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<LaunchMessage> received;
  first.start_listening([&](const LaunchMessage& m) {
    std::lock_guard lock(mutex);
    received.push_back(m);
    cv.notify_all();
  });
  struct stat st{};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u) << "only the owner may connect";

  SingleInstance second(path_);
  EXPECT_EQ(second.check({"/b", {"app", "--hidden"}}), SingleInstance::Outcome::HandedOver);
  SingleInstance third(path_);
  EXPECT_EQ(third.check({"", {"app", "corvane://signin?t=x"}}), SingleInstance::Outcome::HandedOver);

  std::unique_lock lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return received.size() == 2; }));
  EXPECT_EQ(received[0], (LaunchMessage{"/b", {"app", "--hidden"}}));
  EXPECT_EQ(received[1], (LaunchMessage{"", {"app", "corvane://signin?t=x"}}));
  lock.unlock();

  // The handed-over processes never touch the file; the first removes it at release.
  second.release();
  EXPECT_TRUE(fs::exists(path_));
  first.release();
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(SingleInstanceTest, LeftoverFilesAreClearedAndTakenOver) {
  // A regular file, and a socket nobody listens on (as after a crash).
  std::ofstream(path_) << "junk";
  {
    SingleInstance s(path_);
    EXPECT_EQ(s.check({"", {"app"}}), SingleInstance::Outcome::Primary);
    EXPECT_TRUE(fs::is_socket(path_));
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ASSERT_TRUE(fs::is_socket(path_));
  SingleInstance s(path_);
  EXPECT_EQ(s.check({"", {"app"}}), SingleInstance::Outcome::Primary);
}

TEST_F(SingleInstanceTest, AFileOfAnotherUserIsNeitherUsedNorRemoved) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant a file owned by another user";
  SingleInstance other(path_);
  ASSERT_EQ(other.check({"", {"app"}}), SingleInstance::Outcome::Primary);
  bool called = false;
  other.start_listening([&](const LaunchMessage&) { called = true; });
  ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);

  SingleInstance me(path_);
  EXPECT_EQ(me.check({"", {"app", "secret-argument"}}), SingleInstance::Outcome::Unprotected);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(called);
  EXPECT_TRUE(fs::is_socket(path_));
}

TEST_F(SingleInstanceTest, ReleaseLeavesASuccessorsSocketAlone) {
  SingleInstance old(path_);
  ASSERT_EQ(old.check({"", {"app"}}), SingleInstance::Outcome::Primary);
  // A relaunch: the file is replaced by the new instance's socket.
  fs::remove(path_);
  SingleInstance successor(path_);
  ASSERT_EQ(successor.check({"", {"app"}}), SingleInstance::Outcome::Primary);
  old.release();
  EXPECT_TRUE(fs::is_socket(path_));
  successor.release();
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(SingleInstanceTest, APathTooLongForASocketRunsUnprotected) {
  SingleInstance s((dir_ / std::string(200, 'x')).string());
  EXPECT_EQ(s.check({"", {"app"}}), SingleInstance::Outcome::Unprotected);
}

// Collects the handler's calls; the handler runs on the listener thread.
class Received {
 public:
  SingleInstance::Handler handler() {
    return [this](const LaunchMessage& m) {
      std::lock_guard lock(mutex_);
      messages_.push_back(m);
      cv_.notify_all();
    };
  }
  bool wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return messages_.size() >= count; });
  }
  std::vector<LaunchMessage> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<LaunchMessage> messages_;
};

// A raw client: connects and sends `bytes`; the connection stays open unless `finish`.
int connect_raw(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_and_close(const std::string& path, std::string_view bytes) {
  const int fd = connect_raw(path);
  ASSERT_GE(fd, 0);
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) break;  // the listener may give up on an oversized message
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

TEST_F(SingleInstanceTest, APeerThatNeverSendsIsDroppedAndOthersAreStillServed) {
  SingleInstance first(path_);
  ASSERT_EQ(first.check({"", {"app"}}), SingleInstance::Outcome::Primary);
  Received received;
  first.start_listening(received.handler());

  const auto start = std::chrono::steady_clock::now();
  const int silent = connect_raw(path_);
  ASSERT_GE(silent, 0);
  const LaunchMessage later{"/later", {"app", "--hidden"}};
  std::thread other([&] { send_and_close(path_, encode_launch_message(later)); });

  // The listener closes the silent connection: its end reads end-of-file.
  char byte;
  EXPECT_EQ(::recv(silent, &byte, 1, 0), 0);
  const auto dropped_after = std::chrono::steady_clock::now() - start;
  EXPECT_GE(dropped_after, std::chrono::milliseconds(1900)) << "dropped before its time was up";
  ::close(silent);
  other.join();

  ASSERT_TRUE(received.wait_for(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_THAT(received.messages(), ElementsAre(later)) << "the silent peer is not a launch";
}

TEST_F(SingleInstanceTest, MessageSizeAndShapeDecideWhatCounts) {
  const std::string cwd = "/w";
  const std::string at_limit = encode_launch_message({cwd, {"app", std::string((1 << 20) - 8, 'a')}});
  ASSERT_EQ(at_limit.size(), std::size_t{1} << 20);
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<LaunchMessage> counted;  // nullopt: dropped, no launch
  };
  const std::vector<Case> cases = {
      {"exactly 1 MiB", at_limit, decode_launch_message(at_limit)},
      {"one byte over 1 MiB", at_limit + "b", std::nullopt},
      {"far over 1 MiB", std::string(3 << 20, 'c'), std::nullopt},
      {"no separator", "just some bytes", LaunchMessage{}},
      {"nothing at all", "", LaunchMessage{}},
  };
  SingleInstance first(path_);
  ASSERT_EQ(first.check({"", {"app"}}), SingleInstance::Outcome::Primary);
  Received received;
  first.start_listening(received.handler());
  std::size_t expected = 0;
  // Each case is followed by a marker launch, so a dropped message shows as a missing call.
  const LaunchMessage marker{"/marker", {"app"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    send_and_close(path_, c.bytes);
    send_and_close(path_, encode_launch_message(marker));
    expected += c.counted ? 2 : 1;
    ASSERT_TRUE(received.wait_for(expected));
    const auto got = received.messages();
    ASSERT_EQ(got.size(), expected);
    EXPECT_EQ(got.back(), marker);
    if (c.counted) {
      EXPECT_EQ(got[expected - 2], *c.counted);
    }
  }
}

TEST_F(SingleInstanceTest, AnotherUsersMessageIsIgnoredEvenWhenTheSocketIsOpen) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  SingleInstance first(path_);
  ASSERT_EQ(first.check({"", {"app"}}), SingleInstance::Outcome::Primary);
  Received received;
  first.start_listening(received.handler());
  // Reachable for anyone, so only the peer check stands between a stranger and the handler.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path_.c_str(), 0777), 0);

  // A silent connection keeps the listener busy (until its 2 s are up, without a launch), so
  // the stranger's message waits complete in the socket rather than racing its rejection.
  const int holder = connect_raw(path_);
  ASSERT_GE(holder, 0);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const std::string bytes = encode_launch_message({"/stranger", {"app", "corvane://x"}});
    const int fd = connect_raw(path_);
    if (fd < 0) ::_exit(4);
    const bool sent =
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    ::_exit(sent ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the stranger's message was not sent";

  const LaunchMessage mine{"/me", {"app"}};
  send_and_close(path_, encode_launch_message(mine));
  ASSERT_TRUE(received.wait_for(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_THAT(received.messages(), ElementsAre(mine));
  ::close(holder);  // dropped by the listener long ago
}

TEST_F(SingleInstanceTest, ALockFileThatIsNotSafelyOursLeavesTheCheckUnprotected) {
  const std::string lock = path_ + ".lock";
  const fs::path target = dir_ / "elsewhere";
  struct Case {
    std::string name;
    bool needs_root;
    std::function<void()> plant;
  };
  const std::vector<Case> cases = {
      {"a link to another file", false,
       [&] {
         std::ofstream(target) << "keep";
         fs::create_symlink(target, lock);
       }},
      {"a dangling link", false, [&] { fs::create_symlink(dir_ / "nowhere", lock); }},
      {"a folder", false, [&] { fs::create_directory(lock); }},
      {"another user's file", true,
       [&] {
         std::ofstream(lock) << "";
         ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
         ASSERT_EQ(::chmod(lock.c_str(), 0666), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    fs::remove_all(lock);
    fs::remove(target);
    c.plant();
    SingleInstance s(path_);
    EXPECT_EQ(s.check({"", {"app"}}), SingleInstance::Outcome::Unprotected);
    EXPECT_FALSE(fs::exists(path_)) << "no socket without the lock";
    EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
    if (fs::exists(target)) {
      EXPECT_EQ(test::read_text(target), "keep");
    }
  }
  // Our own lock file, however it was left, is used.
  fs::remove_all(lock);
  std::ofstream(lock) << "";
  ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
  SingleInstance s(path_);
  EXPECT_EQ(s.check({"", {"app"}}), SingleInstance::Outcome::Primary);
  struct stat st{};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "nobody else may open it and hold the lock";
}

// Eight launches released at the same moment: exactly one becomes the running instance, the
// other seven hand over, and each hand-over's message reaches the running one.
struct Contender {
  char outcome;  // 'P', 'H' or 'U'
  std::set<std::string> received;
};

void contend(const std::string& path, int index, int report) {
  SingleInstance si(path);
  const auto outcome = si.check({"/round", {"app", std::to_string(index)}});
  std::ostringstream line;
  if (outcome == SingleInstance::Outcome::Primary) {
    Received received;
    si.start_listening(received.handler());
    received.wait_for(7, std::chrono::seconds(10));
    line << 'P' << ' ' << index;
    for (const auto& m : received.messages())
      line << ' ' << (m.working_directory == "/round" && m.args.size() == 2 ? m.args[1] : "bad");
  } else {
    line << (outcome == SingleInstance::Outcome::HandedOver ? 'H' : 'U') << ' ' << index;
  }
  line << '\n';
  const std::string text = line.str();
  (void)!::write(report, text.data(), text.size());  // short lines: one atomic write
}

std::map<int, Contender> race_once(const std::string& path, int contenders) {
  int go[2], report[2];
  if (::pipe(go) != 0 || ::pipe(report) != 0) return {};
  std::vector<pid_t> children;
  for (int i = 0; i < contenders; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      ::close(report[0]);
      char c;
      (void)!::read(go[0], &c, 1);  // end-of-file releases every contender at once
      contend(path, i, report[1]);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(report[1]);
  ::close(go[1]);
  std::string all;
  char buf[512];
  ssize_t n;
  while ((n = ::read(report[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);
  for (pid_t pid : children) ::waitpid(pid, nullptr, 0);

  std::map<int, Contender> out;
  std::istringstream lines(all);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    Contender c{};
    int index = -1;
    words >> c.outcome >> index;
    for (std::string id; words >> id;) c.received.insert(id);
    out[index] = c;
  }
  return out;
}

TEST_F(SingleInstanceTest, SimultaneousLaunchesYieldExactlyOneRunningInstance) {
  struct StartState {
    std::string name;
    int rounds;
    std::function<void(const std::string& path)> prepare;
  };
  const std::vector<StartState> states = {
      {"no file", 100, [](const std::string&) {}},
      {"a socket left by a crash", 30,
       [](const std::string& path) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
         (void)::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
         ::close(fd);
       }},
      {"a stray regular file", 30, [](const std::string& path) { std::ofstream(path) << "junk"; }},
  };
  constexpr int kContenders = 8;
  for (const auto& state : states) {
    for (int round = 0; round < state.rounds; ++round) {
      SCOPED_TRACE(state.name + ", round " + std::to_string(round));
      const fs::path folder = dir_ / (std::to_string(round) + state.name.substr(0, 1));
      fs::create_directory(folder);
      const std::string path = (folder / "s").string();
      state.prepare(path);
      const auto result = race_once(path, kContenders);
      ASSERT_EQ(result.size(), std::size_t{kContenders});
      std::vector<int> running;
      std::set<std::string> handed_over;
      for (const auto& [index, c] : result) {
        if (c.outcome == 'P') running.push_back(index);
        if (c.outcome == 'H') handed_over.insert(std::to_string(index));
      }
      ASSERT_EQ(running.size(), 1u);
      ASSERT_EQ(handed_over.size(), std::size_t{kContenders - 1});
      EXPECT_EQ(result.at(running[0]).received, handed_over) << "every hand-over reaches the running one";
    }
  }
}

}  // namespace
}  // namespace corvane::app

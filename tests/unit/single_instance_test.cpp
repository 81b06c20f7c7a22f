#include "app/single_instance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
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

#include "support/skip_or_fail.h"
#include "support/temp_folder.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using namespace std::string_literals;

TEST(LaunchMessage, EncodesWorkingDirectoryTwoZerosAndArguments) {
  const LaunchMessage m{"/home/u", {"/usr/bin/app", "--hidden", ""}};
  const auto bytes = encode_launch_message(m);
  // The zeros between arguments only separate, so the trailing zero here stands for the empty last
  // argument. The length is 7 + 2 + 12 + 1 + 8 + 1 = 31, given explicitly because the text holds
  // zeros.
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

// What an instance built before the token field decodes: the working directory up to the
// first pair of zero bytes, the arguments after it. Kept here as it was, so that the test
// shows the new message still reads right to it.
LaunchMessage decode_as_before_tokens(std::string_view bytes) {
  // The length is given because the literal would otherwise end at its first zero. The pair must
  // be present, as it is in each case passed here.
  const auto sep = bytes.find(std::string_view("\0\0", 2));
  LaunchMessage m;
  m.working_directory = std::string(bytes.substr(0, sep));
  std::string_view rest = bytes.substr(sep + 2);
  // Nothing after the separator means no arguments, not one empty argument.
  if (rest.empty()) return m;
  // Yields one argument more than there are zeros left: two zeros followed by x give an empty
  // argument, another empty one and x.
  while (true) {
    const auto zero = rest.find('\0');
    m.args.emplace_back(rest.substr(0, zero));
    if (zero == std::string_view::npos) break;
    rest.remove_prefix(zero + 1);
  }
  return m;
}

// The token travels as a named field between the working directory and the pair of zeros, behind a
// single zero. An older reader splits at that pair, so it finds the arguments in the usual place.
TEST(LaunchMessage, CarriesTheActivationTokenWhereEveryReaderCopes) {
  const std::string long_token(256, 'k');
  struct Case {
    LaunchMessage sent;
    std::string bytes;  // what travels
  };
  const std::vector<Case> cases = {
      {{"/home/u", {"app", "corvane://signin?t=x"}, "mutter-1234_TIME5"},
       "/home/u\0activation-token=mutter-1234_TIME5\0\0app\0corvane://signin?t=x"s},
      {{"", {"app"}, "a b"}, "\0activation-token=a b\0\0app"s},
      {{"/", {"", "", "x"}, long_token}, "/" + "\0activation-token="s + long_token + "\0\0\0\0x"s},
      {{"/w", {}, "t"}, "/w\0activation-token=t\0\0"s},
  };
  for (const auto& [sent, bytes] : cases) {
    SCOPED_TRACE(sent.activation_token);
    EXPECT_EQ(encode_launch_message(sent), bytes);
    EXPECT_EQ(decode_launch_message(bytes), sent);
    // An instance of the version before: the same arguments, so the same deep links.
    EXPECT_EQ(decode_as_before_tokens(bytes).args, sent.args);
  }
}

TEST(LaunchMessage, ReadsAMessageOfTheVersionBeforeTokens) {
  // Byte for byte what a launcher of that version writes.
  EXPECT_EQ(decode_launch_message("/home/u\0\0/usr/bin/app\0--hidden"s),
            (LaunchMessage{"/home/u", {"/usr/bin/app", "--hidden"}, ""}));
  EXPECT_EQ(decode_launch_message("\0\0app\0corvane://x"s), (LaunchMessage{"", {"app", "corvane://x"}, ""}));
}

// A token must be 1 to 256 bytes of printable ASCII, space included. One that is not costs the
// launch only its token; the working directory and the arguments still arrive, so a deep link is
// not lost.
TEST(LaunchMessage, AnUnacceptableTokenIsDroppedAndTheRestKept) {
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"activation-token=" + std::string(257, 'k'), "longer than 256 bytes"},
      {"activation-token=a\x01z"s, "a control character"},
      {"activation-token=a\x7f", "DEL"},
      {"activation-token=caf\xc3\xa9", "not ASCII"},
      {"activation-token=a\nb", "a line feed"},
      {"activation-token=", "empty"},
      {"activation-tokenx=abc", "another field"},
      {"future-field=1", "an unknown field"},
  };
  for (const auto& [field, why] : fields) {
    SCOPED_TRACE(why);
    const auto decoded = decode_launch_message("/d\0"s + field + "\0\0app\0corvane://x"s);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, (LaunchMessage{"/d", {"app", "corvane://x"}, ""}));
  }
  // An unknown field before the token does not hide it; only the first token field counts.
  EXPECT_EQ(
      decode_launch_message("/d\0x=1\0activation-token=ok\0activation-token=no\0\0app"s)->activation_token,
      "ok");
  // Nor is one written: a bad token never travels.
  for (const std::string& token : {std::string(257, 'k'), std::string("a\x01"), std::string("\xc3\xa9")})
    EXPECT_EQ(encode_launch_message({"/d", {"app"}, token}), "/d\0\0app"s);
}

// An unacceptable first choice counts as absent, so a tab in it lets the startup id through; with
// neither usable the result is empty.
TEST(LaunchMessage, TheLauncherTakesXdgActivationTokenElseStartupId) {
  struct Case {
    std::string_view xdg, startup, expected;
  };
  for (const auto& c : std::vector<Case>{
           {"xdg-token", "startup-id_TIME1", "xdg-token"},
           {"", "startup-id_TIME1", "startup-id_TIME1"},
           {"bad\ttoken", "startup-id_TIME1", "startup-id_TIME1"},
           {"", "", ""},
           {"bad\ttoken", "", ""},
       }) {
    EXPECT_EQ(launch_activation_token(c.xdg, c.startup), c.expected) << c.xdg << " / " << c.startup;
  }
}

TEST(LaunchMessage, SocketPathFromIdentifier) {
  EXPECT_EQ(single_instance_socket_path("com.marrowbycorvane.portal"),
            "/tmp/com_marrowbycorvane_portal_si.sock");
  EXPECT_EQ(single_instance_socket_path("a-b.c"), "/tmp/a_b_c_si.sock");
}

// The runtime folder is passed through as given. The own folder is built on the cache folder if
// that is an absolute path, else on .cache under an absolute home, else it is empty. It is worked
// out even when a runtime folder is named, because the check falls back on it if that folder
// proves unfit.
TEST(InstanceLock, PlaceFollowsTheRuntimeFolderThenTheCacheFolder) {
  const struct {
    const char* runtime;
    const char* cache;
    const char* home;
    const char* own_dir;
  } cases[] = {
      {"/run/user/1000", "", "/home/u", "/home/u/.cache/com.marrowbycorvane.portal"},
      {"", "/var/cache/u", "/home/u", "/var/cache/u/com.marrowbycorvane.portal"},
      {"", "relative/cache", "/home/u", "/home/u/.cache/com.marrowbycorvane.portal"},
      {"", "", "", ""},
      {"", "", "relative-home", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.runtime) + "|" + c.cache + "|" + c.home);
    const auto place = single_instance_lock_place("com.marrowbycorvane.portal", c.runtime, c.cache, c.home);
    EXPECT_EQ(place.runtime_dir, c.runtime);
    EXPECT_EQ(place.own_dir, c.own_dir);
    EXPECT_EQ(place.file_name, "com_marrowbycorvane_portal_si.lock");
  }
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
  // Returns at once if enough messages have already come, and false if the limit passes first. It
  // waits for at least count, so a test that needs an exact number must look at messages
  // afterwards.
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
  // The caller owns the descriptor and must close it. Nothing is sent here, so a test can keep a
  // peer connected and silent.
  return fd;
}

// Closing the connection is what marks the message as complete; the bytes carry no length of their
// own.
void send_and_close(const std::string& path, std::string_view bytes) {
  const int fd = connect_raw(path);
  ASSERT_GE(fd, 0);
  while (!bytes.empty()) {
    // The flag turns a closed peer into an error return instead of a SIGPIPE that would end the
    // test program. A stream socket may take only part of the bytes, hence the loop.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) break;  // the listener may give up on an oversized message
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override { make_private(runtime_); }
  // The folder is created with whatever the umask leaves of full access, so the owner-only mode is
  // set in a step of its own.
  static void make_private(const fs::path& folder) {
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all);
  }

  // Socket paths must stay under 108 bytes, so they live in a short temporary folder rather
  // than under the build folder.
  test::TempFolder temp_;
  fs::path dir_ = temp_.path();
  std::string path_ = (dir_ / "si.sock").string();
  // The lock's private places, away from the socket's folder.
  fs::path runtime_ = dir_ / "run";
  fs::path own_ = dir_ / "home" / "cache" / "app";
  InstanceLockPlace lock_{runtime_.string(), own_.string(), "si.lock"};
  fs::path lock_path_ = own_ / "si.lock";
  fs::path private_socket_ = own_ / "si.sock";
};

// Three objects in one process stand in for three launches. The later two have handed their
// message over by the time check returns, but the handler runs on another thread, which is why the
// test waits before it looks.
TEST_F(SingleInstanceTest, SecondLaunchHandsItsMessageToTheFirst) {
  Received received;  // outlives the listener that calls it
  SingleInstance first(path_, lock_);
  ASSERT_EQ(first.check({"/a", {"app"}}), SingleInstance::Outcome::Primary);
  first.start_listening(received.handler());
  struct stat st{};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u) << "only the owner may connect";

  SingleInstance second(path_, lock_);
  EXPECT_EQ(second.check({"/b", {"app", "--hidden"}}), SingleInstance::Outcome::HandedOver);
  SingleInstance third(path_, lock_);
  EXPECT_EQ(third.check({"", {"app", "corvane://signin?t=x"}, "launch-token"}),
            SingleInstance::Outcome::HandedOver);

  ASSERT_TRUE(received.wait_for(2));
  EXPECT_THAT(received.messages(),
              ElementsAre(LaunchMessage{"/b", {"app", "--hidden"}},
                          LaunchMessage{"", {"app", "corvane://signin?t=x"}, "launch-token"}));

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
    // The inner scope ends the first instance, whose destructor removes its socket; the bind
    // further down would fail on a path that still exists.
    SingleInstance s(path_, lock_);
    EXPECT_EQ(s.check({"", {"app"}}), SingleInstance::Outcome::Primary);
    EXPECT_TRUE(fs::is_socket(path_));
  }
  // Bound but never listening. Closing the descriptor leaves the file on disk, just as a crashed
  // instance would.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ASSERT_TRUE(fs::is_socket(path_));
  SingleInstance s(path_, lock_);
  EXPECT_EQ(s.check({"", {"app"}}), SingleInstance::Outcome::Primary);
}

TEST_F(SingleInstanceTest, AnotherUsersFileAtTheSharedPathSendsThisUsersInstancesToTheirOwnSocket) {
  CORVANE_SKIP_UNLESS(::geteuid() == 0, "needs root to plant a file owned by another user");
  // Another user's listener at the shared path: never talked to, never removed.
  Received theirs;
  SingleInstance other(path_, {dir_ / "other-run", "", "si.lock"});
  make_private(dir_ / "other-run");
  ASSERT_EQ(other.check({"", {"app"}}), SingleInstance::Outcome::Primary);
  other.start_listening(theirs.handler());
  ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);

  Received received;
  SingleInstance me(path_, lock_);
  ASSERT_EQ(me.check({"", {"app", "secret-argument"}}), SingleInstance::Outcome::Primary);
  me.start_listening(received.handler());
  EXPECT_EQ(me.listening_path(), private_socket_.string());
  struct stat st{};
  ASSERT_EQ(::stat(private_socket_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);

  // Every later launch of this user finds it: while the file is there, and after it went.
  SingleInstance second(path_, lock_);
  EXPECT_EQ(second.check({"/2", {"app", "--hidden"}}), SingleInstance::Outcome::HandedOver);
  other.release();
  ASSERT_EQ(::unlink(path_.c_str()) == 0 || errno == ENOENT, true);
  SingleInstance third(path_, lock_);
  EXPECT_EQ(third.check({"/3", {"app"}}), SingleInstance::Outcome::HandedOver);
  EXPECT_FALSE(fs::exists(path_)) << "a hand-over makes no socket";
  ASSERT_TRUE(received.wait_for(2));
  EXPECT_THAT(received.messages(),
              ElementsAre(LaunchMessage{"/2", {"app", "--hidden"}}, LaunchMessage{"/3", {"app"}}));

  // The stranger's listener heard none of this user's launches.
  EXPECT_TRUE(theirs.messages().empty());
  me.release();
  EXPECT_FALSE(fs::exists(private_socket_));
}

TEST_F(SingleInstanceTest, ReleaseLeavesASuccessorsSocketAlone) {
  SingleInstance old(path_, lock_);
  ASSERT_EQ(old.check({"", {"app"}}), SingleInstance::Outcome::Primary);
  // A relaunch: the file is replaced by the new instance's socket.
  fs::remove(path_);
  // The successor becomes primary while the old instance is still alive with the same lock place,
  // so the lock must not be held for as long as an instance runs.
  SingleInstance successor(path_, lock_);
  ASSERT_EQ(successor.check({"", {"app"}}), SingleInstance::Outcome::Primary);
  // The path now belongs to the successor, so release must tell its own socket from another at the
  // same path before removing anything.
  old.release();
  EXPECT_TRUE(fs::is_socket(path_));
  successor.release();
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(SingleInstanceTest, APathTooLongForASocketMeetsAtThePrivateSocket) {
  const std::string too_long = (dir_ / std::string(200, 'x')).string();
  Received received;
  SingleInstance first(too_long, lock_);
  ASSERT_EQ(first.check({"", {"app"}}), SingleInstance::Outcome::Primary);
  first.start_listening(received.handler());
  EXPECT_EQ(first.listening_path(), private_socket_.string());
  SingleInstance second(too_long, lock_);
  EXPECT_EQ(second.check({"/b", {"app"}}), SingleInstance::Outcome::HandedOver);
  ASSERT_TRUE(received.wait_for(1));
  // Neither place usable: no protection, as before.
  SingleInstance elsewhere(too_long, {"", (dir_ / std::string(120, 'y')).string(), "si.lock"});
  EXPECT_EQ(elsewhere.check({"", {"app"}}), SingleInstance::Outcome::Unprotected);
}

// Whether `fd`'s peer has closed the connection, waiting up to `limit` for it.
bool closed_by_peer(int fd, std::chrono::milliseconds limit) {
  // A closed connection shows as readable with nothing to read, so poll wakes and recv returns 0.
  // A time-out or an error of poll counts as not closed.
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

TEST_F(SingleInstanceTest, AHandOverIsServedWhileASilentPeerIsStillConnected) {
  Received received;
  SingleInstance first(path_, lock_);
  ASSERT_EQ(first.check({"", {"app"}}), SingleInstance::Outcome::Primary);
  // Far longer than the wait below: a listener that served one peer at a time would hold the
  // hand-over behind the silent one for all of it.
  first.start_listening(received.handler(), std::chrono::seconds(120));

  const int silent = connect_raw(path_);
  ASSERT_GE(silent, 0);
  const LaunchMessage later{"/later", {"app", "--hidden"}};
  send_and_close(path_, encode_launch_message(later));
  ASSERT_TRUE(received.wait_for(1, std::chrono::seconds(30)));
  EXPECT_THAT(received.messages(), ElementsAre(later));
  EXPECT_FALSE(closed_by_peer(silent, std::chrono::milliseconds(0))) << "the silent peer is still connected";
  ::close(silent);
}

TEST_F(SingleInstanceTest, APeerThatNeverFinishesIsDroppedAfterItsTime) {
  Received received;
  SingleInstance first(path_, lock_);
  ASSERT_EQ(first.check({"", {"app"}}), SingleInstance::Outcome::Primary);
  constexpr auto kPeerTime = std::chrono::milliseconds(300);
  first.start_listening(received.handler(), kPeerTime);

  const auto start = std::chrono::steady_clock::now();
  const int silent = connect_raw(path_);
  const int partial = connect_raw(path_);
  ASSERT_GE(silent, 0);
  ASSERT_GE(partial, 0);
  const std::string half = encode_launch_message({"/partial", {"app"}});
  ASSERT_EQ(::send(partial, half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));
  // Neither finishes: both are closed by the listener, not before their time and not long
  // after it (a second spared for a busy machine; far less than the default peer time).
  constexpr auto kLate = std::chrono::seconds(1);
  EXPECT_TRUE(closed_by_peer(silent, std::chrono::seconds(30)));
  EXPECT_TRUE(closed_by_peer(partial, std::chrono::seconds(30)));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, kPeerTime) << "dropped before its time was up";
  EXPECT_LE(took, kPeerTime + kLate) << "kept long after its time was up";
  ::close(silent);
  ::close(partial);

  // Neither counted as a launch; the next one is the first.
  const LaunchMessage control{"/control", {"app"}};
  send_and_close(path_, encode_launch_message(control));
  ASSERT_TRUE(received.wait_for(1));
  EXPECT_THAT(received.messages(), ElementsAre(control));
}

TEST_F(SingleInstanceTest, MessageSizeAndShapeDecideWhatCounts) {
  const std::string cwd = "/w";
  // The message is 2 bytes of directory, 2 zeros, 3 bytes of app, 1 zero and 2^20 - 8 bytes of a,
  // which makes 2^20, exactly 1 MiB.
  const std::string at_limit = encode_launch_message({cwd, {"app", std::string((1 << 20) - 8, 'a')}});
  ASSERT_EQ(at_limit.size(), std::size_t{1} << 20);
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<LaunchMessage> counted;  // nullopt: dropped, no launch
  };
  // Too long means dropped without a launch. Unreadable or empty is different: the handler still
  // gets a call, with an empty message, so a peer that merely connects and closes counts as a
  // launch.
  const std::vector<Case> cases = {
      {"exactly 1 MiB", at_limit, LaunchMessage{"/w", {"app", std::string((1 << 20) - 8, 'a')}}},
      {"one byte over 1 MiB", at_limit + "b", std::nullopt},
      {"far over 1 MiB", std::string(3 << 20, 'c'), std::nullopt},
      {"no separator", "just some bytes", LaunchMessage{}},
      {"nothing at all", "", LaunchMessage{}},
  };
  Received received;
  SingleInstance first(path_, lock_);
  ASSERT_EQ(first.check({"", {"app"}}), SingleInstance::Outcome::Primary);
  first.start_listening(received.handler());
  std::size_t expected = 0;
  // Each case is followed by a marker launch, so a dropped message shows as a missing call.
  const LaunchMessage marker{"/marker", {"app"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    send_and_close(path_, c.bytes);
    send_and_close(path_, encode_launch_message(marker));
    // With the marker, a counted case adds two calls and a dropped one adds one. The running
    // totals are 2, 3, 4, 6 and 8.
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
  CORVANE_SKIP_UNLESS(::geteuid() == 0, "needs root to connect as another user");
  Received received;
  SingleInstance first(path_, lock_);
  ASSERT_EQ(first.check({"", {"app"}}), SingleInstance::Outcome::Primary);
  first.start_listening(received.handler());
  // Reachable for anyone, so only the peer check stands between a stranger and the handler.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path_.c_str(), 0777), 0);

  // Only the calling thread exists in the child, so the listener stays with the parent. The child
  // leaves by _exit and must not return from the test, because unwinding would remove the folder
  // and socket that the parent still uses.
  const pid_t child = ::fork();
  if (child == 0) {
    // The group goes first: once the process has given up root it may no longer change its group.
    // Exit codes: 3 for a failed change of user, 4 for no connection, 5 for a message not sent in
    // full.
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
  // Sent whole, or cut short because the listener already closed the stranger's connection.
  ASSERT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 5) << "status " << WEXITSTATUS(status);

  // The stranger's connection came first, so its message would be handled before this one.
  const LaunchMessage mine{"/me", {"app"}};
  send_and_close(path_, encode_launch_message(mine));
  ASSERT_TRUE(received.wait_for(1));
  EXPECT_THAT(received.messages(), ElementsAre(mine));
}

TEST_F(SingleInstanceTest, ALockFileThatIsNotSafelyOursLeavesTheCheckUnprotected) {
  const std::string lock = lock_path_.string();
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
  bool root_row_left_out = false;  // only that row: the others and the check below need no root
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) {
      root_row_left_out = true;
      continue;
    }
    fs::remove_all(lock);
    fs::remove(target);
    make_private(own_.parent_path().parent_path());
    make_private(own_.parent_path());
    make_private(own_);
    c.plant();
    SingleInstance s(path_, lock_);
    EXPECT_EQ(s.check({"", {"app"}}), SingleInstance::Outcome::Unprotected);
    EXPECT_FALSE(fs::exists(runtime_ / "si.lock")) << "a bad file in a good place is no reason to move";
    EXPECT_FALSE(fs::exists(private_socket_)) << "no socket without the lock";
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
  SingleInstance s(path_, lock_);
  EXPECT_EQ(s.check({"", {"app"}}), SingleInstance::Outcome::Primary);
  struct stat st{};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "nobody else may open it and hold the lock";
  CORVANE_SKIP_UNLESS(!root_row_left_out, "needs root to plant a file owned by another user");
}

TEST_F(SingleInstanceTest, TheLockLivesInAPrivateFolderNeverBesideTheSocket) {
  // Whatever another user leaves at the old place beside the socket changes nothing.
  fs::create_directory(path_ + ".lock");
  if (::geteuid() == 0) {
    std::ofstream(dir_ / "si.lock") << "";
    ASSERT_EQ(::chown((dir_ / "si.lock").c_str(), 65534, 65534), 0);
  }
  struct Case {
    std::string name;
    std::function<void()> arrange;
    bool own_used;  // else the runtime folder holds the lock
  };
  // The own folder whenever it can be had, whatever the runtime folder: a launch from an ssh
  // shell, cron or su, without one, uses the same lock as one from the desktop.
  const std::vector<Case> cases = {
      {"a private runtime folder", [&] { make_private(runtime_); }, true},
      {"no runtime folder", [] {}, true},
      {"a runtime folder others may write to",
       [&] {
         fs::create_directory(runtime_);
         fs::permissions(runtime_, fs::perms::all);
       },
       true},
      {"an own folder that cannot be had, and a private runtime folder",
       [&] {
         make_private(runtime_);
         fs::create_directories(own_.parent_path());
         std::ofstream(own_) << "";
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(runtime_);
    fs::remove_all(dir_ / "home");
    c.arrange();
    {
      SingleInstance s(path_, lock_);
      EXPECT_EQ(s.check({"", {"app"}}), SingleInstance::Outcome::Primary);
    }
    const fs::path used = (c.own_used ? own_ : runtime_) / "si.lock";
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(used))) << used;
    EXPECT_EQ(fs::exists(runtime_ / "si.lock"), !c.own_used);
    if (c.own_used) {
      // Made owner-only, parents included.
      for (const fs::path& folder : {own_, own_.parent_path(), own_.parent_path().parent_path()}) {
        struct stat st{};
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
      }
    }
  }
}

TEST_F(SingleInstanceTest, AFallBackFolderThatIsNotSafelyOursLeavesTheCheckUnprotected) {
  fs::remove_all(runtime_);
  struct Case {
    std::string name;
    bool needs_root;
    std::function<void()> plant;
  };
  const std::vector<Case> cases = {
      {"a link", false,
       [&] {
         fs::create_directories(own_.parent_path());
         fs::create_directory(dir_ / "elsewhere");
         fs::create_directory_symlink(dir_ / "elsewhere", own_);
       }},
      {"a file", false,
       [&] {
         fs::create_directories(own_.parent_path());
         std::ofstream(own_) << "";
       }},
      {"another user's folder", true,
       [&] {
         fs::create_directories(own_);
         ASSERT_EQ(::chown(own_.c_str(), 65534, 65534), 0);
       }},
  };
  bool root_row_left_out = false;  // only that row: the others need no root
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) {
      root_row_left_out = true;
      continue;
    }
    fs::remove_all(dir_ / "home");
    fs::remove_all(dir_ / "elsewhere");
    c.plant();
    SingleInstance s(path_, lock_);
    EXPECT_EQ(s.check({"", {"app"}}), SingleInstance::Outcome::Unprotected);
    EXPECT_FALSE(fs::exists(path_)) << "no socket without the lock";
    EXPECT_FALSE(fs::exists(dir_ / "elsewhere" / "si.lock"));
  }
  CORVANE_SKIP_UNLESS(!root_row_left_out, "needs root to plant a folder owned by another user");
}

// The gap of a relaunch: the running instance has given up the socket, its successor has not
// taken it yet. A launch then waits for the hand-off to settle and goes to whoever holds the
// socket afterwards: the successor, or the old instance that took the socket back.
TEST_F(SingleInstanceTest, ALaunchInTheGapOfARelaunchWaitsAndGoesToTheInstanceThatHoldsTheSocketAfter) {
  enum class Settles { SuccessorUp, RolledBack, HolderHangs };
  for (const auto settles : {Settles::SuccessorUp, Settles::RolledBack, Settles::HolderHangs}) {
    SCOPED_TRACE(static_cast<int>(settles));
    Received old_received;
    auto old_instance = std::make_unique<SingleInstance>(path_, lock_);
    ASSERT_EQ(old_instance->check({"", {"app"}}), SingleInstance::Outcome::Primary);
    old_instance->start_listening(old_received.handler());

    auto hand_off = HandOffLock::take(lock_);
    ASSERT_TRUE(hand_off.has_value());
    old_instance->release();
    ASSERT_FALSE(fs::exists(path_)) << "the gap";

    // Launched into the gap; a holder that hangs is waited for only so long.
    const auto wait =
        settles == Settles::HolderHangs ? std::chrono::milliseconds(600) : std::chrono::seconds(45);
    std::atomic<bool> decided = false;
    SingleInstance::Outcome gap_outcome{};
    Received gap_received;
    SingleInstance gap_launch(path_, lock_);
    std::thread launch([&] {
      gap_outcome = gap_launch.check({"/gap", {"app", "corvane://signin?t=x"}}, true, wait);
      if (gap_outcome == SingleInstance::Outcome::Primary) gap_launch.start_listening(gap_received.handler());
      decided = true;
    });
    // Whatever fails below, the launch is let go and joined.
    struct Joiner {
      std::optional<HandOffLock>& hand_off;
      std::thread& thread;
      ~Joiner() {
        hand_off.reset();
        if (thread.joinable()) thread.join();
      }
    } joiner{hand_off, launch};
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(decided) << "the launch decided in the gap";

    Received new_received;
    std::unique_ptr<SingleInstance> holder;
    if (settles == Settles::SuccessorUp) {
      holder = std::make_unique<SingleInstance>(path_, lock_);
      ASSERT_EQ(holder->check({"", {"app", "--hidden"}}, false), SingleInstance::Outcome::Primary);
      holder->start_listening(new_received.handler());
      hand_off.reset();
    } else if (settles == Settles::RolledBack) {
      holder = std::make_unique<SingleInstance>(path_, lock_);
      ASSERT_EQ(holder->check({"", {}}, false), SingleInstance::Outcome::Primary);
      holder->start_listening(old_received.handler());
      hand_off.reset();
    }
    launch.join();
    if (settles == Settles::HolderHangs) {
      EXPECT_EQ(gap_outcome, SingleInstance::Outcome::Primary) << "a hung hand-off stops no launch for ever";
      hand_off.reset();
      gap_launch.release();
      continue;
    }
    EXPECT_EQ(gap_outcome, SingleInstance::Outcome::HandedOver);
    Received& expected = settles == Settles::SuccessorUp ? new_received : old_received;
    ASSERT_TRUE(expected.wait_for(1));
    EXPECT_THAT(expected.messages(), ElementsAre(LaunchMessage{"/gap", {"app", "corvane://signin?t=x"}}));
    holder->release();
  }
}

// Eight launches released at the same moment: exactly one becomes the running instance, the
// other seven hand over, and each hand-over's message reaches the running one.
struct Contender {
  char outcome;  // 'P', 'H' or 'U'
  std::set<std::string> received;
};

// Runs in a child process and reports one line through the pipe: P 3 0 1 2 4 5 6 7 means that
// launch 3 runs and received the other seven, H 5 that launch 5 handed over. The index travels as
// the second argument, so the running one can tell who reached it.
void contend(const std::string& path, const InstanceLockPlace& lock, int index, int report) {
  Received received;
  SingleInstance si(path, lock);
  const auto outcome = si.check({"/round", {"app", std::to_string(index)}});
  std::ostringstream line;
  if (outcome == SingleInstance::Outcome::Primary) {
    si.start_listening(received.handler());
    // The limit keeps a lost hand-over from hanging the race: the line then simply lacks that
    // index.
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

// Forks the contenders, holds them at one pipe, lets them go together and gathers their lines from
// the other. A failed pipe gives an empty map and a child that dies early gives no line, and both
// fail the caller's count of results.
std::map<int, Contender> race_once(const std::string& path, const InstanceLockPlace& lock, int contenders) {
  int go[2], report[2];
  if (::pipe(go) != 0 || ::pipe(report) != 0) return {};
  std::vector<pid_t> children;
  for (int i = 0; i < contenders; ++i) {
    const pid_t pid = ::fork();
    // Each child must close its copy of the write end of go, or its own read would never see the
    // end of the file. The parent closes its copy only after the last fork, which is the starting
    // signal.
    if (pid == 0) {
      ::close(go[1]);
      ::close(report[0]);
      char c;
      (void)!::read(go[0], &c, 1);  // end-of-file releases every contender at once
      contend(path, lock, i, report[1]);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(report[1]);
  ::close(go[1]);
  // Reading ends when the last child has gone, because the parent has already closed its own write
  // end.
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
    std::function<bool(const fs::path& path)> in_place;  // what the race starts from
  };
  const std::vector<StartState> states = {
      {"no file", 100, [](const std::string&) {}, [](const fs::path& path) { return !fs::exists(path); }},
      {"a socket left by a crash", 30,
       [](const std::string& path) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
         (void)::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
         ::close(fd);
       },
       [](const fs::path& path) { return fs::is_socket(fs::symlink_status(path)); }},
      {"a stray regular file", 30, [](const std::string& path) { std::ofstream(path) << "junk"; },
       [](const fs::path& path) { return fs::is_regular_file(fs::symlink_status(path)); }},
  };
  constexpr int kContenders = 8;
  for (std::size_t s = 0; s < states.size(); ++s) {
    const auto& state = states[s];
    for (int round = 0; round < state.rounds; ++round) {
      SCOPED_TRACE(state.name + ", round " + std::to_string(round));
      // A new folder per round keeps a socket or lock file of one race from deciding the next.
      const fs::path folder = dir_ / ("state" + std::to_string(s) + "-" + std::to_string(round));
      ASSERT_TRUE(fs::create_directory(folder));
      fs::permissions(folder, fs::perms::owner_all);
      const std::string path = (folder / "s").string();
      state.prepare(path);
      ASSERT_TRUE(state.in_place(path)) << "the race does not start from " << state.name;
      // No fall-back folder is given, so a lock that cannot be had shows as U and fails the counts
      // below.
      const auto result = race_once(path, {folder.string(), "", "lock"}, kContenders);
      ASSERT_EQ(result.size(), std::size_t{kContenders});
      std::vector<int> running;
      std::set<std::string> handed_over;
      for (const auto& [index, c] : result) {
        if (c.outcome == 'P') running.push_back(index);
        if (c.outcome == 'H') handed_over.insert(std::to_string(index));
      }
      ASSERT_EQ(running.size(), 1u);
      ASSERT_EQ(handed_over.size(), std::size_t{kContenders - 1});
      // If launch 3 runs, it must have received exactly 0, 1, 2, 4, 5, 6 and 7.
      EXPECT_EQ(result.at(running[0]).received, handed_over) << "every hand-over reaches the running one";
    }
  }
}

}  // namespace
}  // namespace corvane::app

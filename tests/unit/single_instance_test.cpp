#include "app/single_instance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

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
  EXPECT_EQ(single_instance_socket_path("com.marrowbycorvane.portal"), "/tmp/com_marrowbycorvane_portal_si.sock");
  EXPECT_EQ(single_instance_socket_path("a-b.c"), "/tmp/a_b_c_si.sock");
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(CORVANE_BINARY_DIR) / "test-tmp" / ("si-" + std::to_string(::getpid()) + "-" +
                                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "si.sock").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::string path_;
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

}  // namespace
}  // namespace corvane::app

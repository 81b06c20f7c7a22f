// The badge's and the tooltip's announcements: a burst of changes reaches the desktop as the
// first change at once and the final state after it, never an old state last.
#include "shell/linux/latest_sender.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "support/main_context.h"

namespace corvane::shell::linux_backend {
namespace {

using namespace std::chrono_literals;

using test::iterate_until;

// Long enough that a burst of a few calls always falls inside one interval, even on a busy
// machine.
constexpr auto kInterval = 300ms;

struct Desktop {
  int state = 0;
  std::vector<int> seen;
  bool refuse = false;
  Status send() {
    if (refuse) return fail("no session bus");
    seen.push_back(state);
    return {};
  }
};

// Lets the loop run for a few intervals, so that anything still due would have gone out.
void run_loop_for(std::chrono::milliseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  (void)iterate_until([&] { return std::chrono::steady_clock::now() >= end; }, span + 1s);
}

TEST(LatestSender, ABurstGoesOutAsItsFirstChangeAtOnceAndItsFinalStateOnce) {
  Desktop desktop;
  LatestSender sender(kInterval, [&] { return desktop.send(); });
  for (int count = 1; count <= 5; ++count) {
    desktop.state = count;
    ASSERT_TRUE(sender.changed().has_value());
  }
  EXPECT_EQ(desktop.seen, std::vector<int>{1});
  ASSERT_TRUE(iterate_until([&] { return desktop.seen.size() == 2; }));
  EXPECT_EQ(desktop.seen, (std::vector<int>{1, 5}));
  // Nothing changed since: nothing more goes out, and after a quiet interval a change goes out
  // at once again.
  run_loop_for(kInterval + 200ms);
  EXPECT_EQ(desktop.seen, (std::vector<int>{1, 5}));
  desktop.state = 7;
  ASSERT_TRUE(sender.changed().has_value());
  EXPECT_EQ(desktop.seen, (std::vector<int>{1, 5, 7}));
}

TEST(LatestSender, AFailedSendIsReportedAndTheStateStillGoesOutWithTheNextChange) {
  Desktop desktop;
  desktop.refuse = true;
  LatestSender sender(kInterval, [&] { return desktop.send(); });
  const Status first = sender.changed();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), "no session bus");
  desktop.refuse = false;
  desktop.state = 2;
  EXPECT_TRUE(sender.changed().has_value()) << "a change that waits is answered at once";
  EXPECT_TRUE(desktop.seen.empty());
  ASSERT_TRUE(iterate_until([&] { return !desktop.seen.empty(); }));
  EXPECT_EQ(desktop.seen, std::vector<int>{2});
}

TEST(LatestSender, NothingDueGoesOutOnceTheSenderIsGone) {
  Desktop desktop;
  auto sender = std::make_unique<LatestSender>(kInterval, [&] { return desktop.send(); });
  desktop.state = 1;
  ASSERT_TRUE(sender->changed().has_value());
  desktop.state = 2;
  ASSERT_TRUE(sender->changed().has_value());
  sender.reset();
  run_loop_for(kInterval + 200ms);
  EXPECT_EQ(desktop.seen, std::vector<int>{1});
}

}  // namespace
}  // namespace corvane::shell::linux_backend

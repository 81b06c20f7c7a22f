// The badge's and the tooltip's announcements: a burst of changes reaches the desktop as the
// first change at once and the final state after it, never an old state last, and changes that
// keep coming go out at most once per interval.
#include "shell/linux/latest_sender.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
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
  std::vector<std::chrono::steady_clock::time_point> sent_at;
  bool refuse = false;
  Status send() {
    if (refuse) return fail("no session bus");
    seen.push_back(state);
    sent_at.push_back(std::chrono::steady_clock::now());
    return {};
  }
};

double in_ms(std::chrono::nanoseconds span) {
  return std::chrono::duration<double, std::milli>(span).count();
}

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
  // The one that waited went out no sooner than an interval after the first (a millisecond
  // spared for the two clocks' readings).
  EXPECT_GE(in_ms(desktop.sent_at[1] - desktop.sent_at[0]), in_ms(kInterval - 1ms))
      << "ms between the two sends";
  // Nothing changed since: nothing more goes out, and after a quiet interval a change goes out
  // at once again.
  run_loop_for(kInterval + 200ms);
  EXPECT_EQ(desktop.seen, (std::vector<int>{1, 5}));
  desktop.state = 7;
  ASSERT_TRUE(sender.changed().has_value());
  EXPECT_EQ(desktop.seen, (std::vector<int>{1, 5, 7}));
}

TEST(LatestSender, ChangesThatKeepComingGoOutAboutOncePerInterval) {
  // Shorter than kInterval to keep the run short; still many changes per interval.
  constexpr auto kShort = 100ms;
  constexpr auto kSpacing = 10ms;
  Desktop desktop;
  LatestSender sender(kShort, [&] { return desktop.send(); });
  const auto start = std::chrono::steady_clock::now();
  int changes = 0;
  while (std::chrono::steady_clock::now() - start < 10 * kShort) {
    desktop.state = ++changes;
    ASSERT_TRUE(sender.changed().has_value());
    run_loop_for(kSpacing);
  }
  run_loop_for(kShort + 100ms);
  const auto span = desktop.sent_at.back() - desktop.sent_at.front();
  ASSERT_GE(changes, 20);
  // Each send waits a full interval after the one before, so the sends over the run can never
  // be more than one per interval and one at the start; a busy machine only makes them fewer.
  EXPECT_LE(desktop.seen.size(), static_cast<std::size_t>(span / (kShort - 1ms)) + 1)
      << changes << " changes";
  EXPECT_GE(desktop.seen.size(), 5u) << "a change waits at most an interval, not until the changes stop";
  auto shortest = span;
  for (std::size_t i = 1; i < desktop.sent_at.size(); ++i)
    shortest = std::min(shortest, desktop.sent_at[i] - desktop.sent_at[i - 1]);
  EXPECT_GE(in_ms(shortest), in_ms(kShort - 1ms)) << "ms between two sends at the closest";
  EXPECT_EQ(desktop.seen.back(), changes) << "the last state goes out";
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

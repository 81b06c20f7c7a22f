#pragma once
// Phased releases: a manifest may hand a release to a growing share of installs, day by day,
// and its publisher may halt it. Only the automatic check is phased; each install compares a
// random draw of its own, kept on this machine, with the share of the day.
#include <chrono>
#include <optional>
#include <string_view>

#include "base/result.h"

namespace corvane::updates {

using WallTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds>;

inline constexpr int kMinRolloutDays = 1;
inline constexpr int kMaxRolloutDays = 30;

struct Rollout {
  WallTime start;
  int days = 1;
  bool halted = false;

  bool operator==(const Rollout&) const = default;
};

// An RFC 3339 date-time ("2026-12-16T18:00:00Z", "2026-12-16t19:30:00.5+01:30") as the instant
// it names, fractions of a second dropped. Anything else, or a date that does not exist, fails.
Result<WallTime> parse_rfc3339(std::string_view text);

// The share of installs offered the release at `now`: none before the start or while halted;
// on day k of the rollout (k = 1 + whole days since the start) k/days, and every install from
// day `days` on.
double rollout_share(const Rollout& rollout, WallTime now);

// True when an install whose draw (in [0, 1)) is `draw` is offered the release at `now`: the
// draw is below the share.
bool rollout_offers(const Rollout& rollout, WallTime now, double draw);

}  // namespace corvane::updates

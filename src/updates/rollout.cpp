/*
 * Turns a manifest's start time into an instant and decides from it whether an install is offered
 * a phased release. rollout_offers compares the install's draw with rollout_share, which grows by
 * one step per whole day since the start. Nothing here keeps state or reads the clock: the caller
 * passes `now`.
 */
#include "updates/rollout.h"

#include <string>

namespace corvane::updates {
namespace {

// Reads exactly `count` decimal digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t count) {
  // Text that is too short gives nullopt, so parse_rfc3339 can probe fixed positions without
  // checking the length first.
  if (pos + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool expect(std::string_view text, std::size_t pos, std::string_view one_of) {
  return pos < text.size() && one_of.find(text[pos]) != std::string_view::npos;
}

}  // namespace

Result<WallTime> parse_rfc3339(std::string_view text) {
  const auto bad = [&] { return fail("not an RFC 3339 date-time: " + std::string(text)); };
  // full-date "T" partial-time time-offset
  const auto year = digits(text, 0, 4);
  const auto month = digits(text, 5, 2);
  const auto day = digits(text, 8, 2);
  const auto hour = digits(text, 11, 2);
  const auto minute = digits(text, 14, 2);
  const auto second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second || !expect(text, 4, "-") ||
      !expect(text, 7, "-") || !expect(text, 10, "Tt") || !expect(text, 13, ":") || !expect(text, 16, ":"))
    return bad();
  std::size_t pos = 19;
  if (expect(text, pos, ".")) {
    const auto first = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == first) return bad();
  }
  int offset_minutes = 0;
  if (expect(text, pos, "Zz")) {
    ++pos;
  } else if (expect(text, pos, "+-")) {
    const int sign = text[pos] == '-' ? -1 : 1;
    const auto offset_hour = digits(text, pos + 1, 2);
    const auto offset_minute = digits(text, pos + 4, 2);
    if (!offset_hour || !offset_minute || !expect(text, pos + 3, ":") || *offset_hour > 23 ||
        *offset_minute > 59)
      return bad();
    // Local time is ahead of UTC for a positive offset, so it is subtracted below: 19:30 at +01:30
    // is 90 minutes, giving 18:00 UTC.
    offset_minutes = sign * (*offset_hour * 60 + *offset_minute);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();

  const std::chrono::year_month_day date{std::chrono::year{*year},
                                         std::chrono::month{static_cast<unsigned>(*month)},
                                         std::chrono::day{static_cast<unsigned>(*day)}};
  // A leap second (60) is allowed by the format; it counts as the next second.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return bad();
  // Adding durations carries over by itself: 23:59:60 becomes 00:00:00 of the next day.
  return WallTime{std::chrono::sys_days{date}} + std::chrono::hours{*hour} + std::chrono::minutes{*minute} +
         std::chrono::seconds{*second} - std::chrono::minutes{offset_minutes};
}

double rollout_share(const Rollout& rollout, WallTime now) {
  // The test on `days` also keeps zero out of the division below.
  if (rollout.halted || now < rollout.start || rollout.days < kMinRolloutDays) return 0.0;
  // With `days` 4, a day and a half after the start is 1 whole day, so the share is 2/4; from 3
  // whole days on it is 1.
  const auto whole_days = std::chrono::floor<std::chrono::days>(now - rollout.start).count();
  if (whole_days + 1 >= rollout.days) return 1.0;
  return static_cast<double>(whole_days + 1) / rollout.days;
}

bool rollout_offers(const Rollout& rollout, WallTime now, double draw) {
  // Strictly below, so a share of 0 refuses even a draw of 0, while a share of 1 takes every draw
  // in [0, 1).
  return draw < rollout_share(rollout, now);
}

}  // namespace corvane::updates

// Phased releases: the share of installs over time, the manifest member that asks for it, and
// this install's draw kept in the data folder.
#include "updates/rollout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "support/scripted_file_system.h"
#include "support/temp_folder.h"
#include "updates/manifest.h"
#include "updates/rollout_draw_file.h"

namespace corvane::updates {
namespace {

using namespace std::chrono_literals;

// A text that does not parse records a failure that names it and gives the epoch, so the calling
// test runs on instead of reading an empty result.
WallTime at(const char* text) {
  const auto t = parse_rfc3339(text);
  EXPECT_TRUE(t) << text;
  return t.value_or(WallTime{});
}

TEST(Rollout, ReadsRfc3339DateTimes) {
  const auto noon = at("2026-12-16T12:00:00Z");
  // The one absolute check: the rows below compare differences from noon, which an error shifting
  // every time equally would pass. The count is in whole seconds, which is why .999 in a row below
  // adds nothing.
  EXPECT_EQ(noon.time_since_epoch().count(), 1797422400);
  const struct {
    const char* text;
    std::chrono::seconds from_noon;
  } same[] = {
      {"2026-12-16t12:00:00z", 0s},
      {"2026-12-16T12:00:00.999Z", 0s},
      {"2026-12-16T13:30:00+01:30", 0s},
      {"2026-12-16T04:00:00-08:00", 0s},
      {"2026-12-17T00:00:00+00:00", 12h},
      {"2026-12-16T23:59:60Z", 12h},  // a leap second counts as the next second
  };
  // The offset is taken away from the local time: 13:30 at +01:30 and 04:00 at -08:00 are both
  // 12:00 UTC. 23:59:60 becomes 00:00:00 of the next day, 12 hours after noon.
  for (const auto& c : same) EXPECT_EQ(at(c.text) - noon, c.from_noon) << c.text;
  EXPECT_EQ(at("2028-02-29T00:00:00Z") - at("2028-02-28T00:00:00Z"), 24h);
  // Near misses of the accepted form: a missing zone, an offset without its colon, a day the month
  // does not have, second 61 where 60 still passes, a space at the end. The last one starts with a
  // full-width digit, which must not count as an ASCII one.
  for (const char* bad :
       {"", "2026-12-16", "2026-12-16T12:00:00", "2026-12-16 12:00:00Z", "2026-12-16T12:00Z",
        "2026-12-16T12:00:00.Z", "2026-12-16T12:00:00+0100", "2026-12-16T12:00:00+24:00",
        "2026-13-01T00:00:00Z", "2026-02-29T00:00:00Z", "2026-04-31T00:00:00Z", "2026-12-16T24:00:00Z",
        "2026-12-16T12:60:00Z", "2026-12-16T12:00:61Z", "2026-12-16T12:00:00Z ", "+2026-12-16T12:00:00Z",
        "２026-12-16T12:00:00Z"})
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
}

TEST(Rollout, ShareGrowsInDailyStepsToAllInstalls) {
  const auto start = at("2026-12-01T09:00:00Z");
  // The share is the number of days begun, over the length, at most 1. Six days and three hours
  // after the start is day 7 of 10, so 0.7; nine full days give 10 of 10.
  const Rollout ten{start, 10, false};
  const struct {
    const char* name;
    Rollout rollout;
    WallTime now;
    double share;
  } cases[] = {
      {"a second before the start", ten, start - 1s, 0.0},
      {"at the start: day 1", ten, start, 0.1},
      {"the last second of day 1", ten, start + 24h - 1s, 0.1},
      {"day 2", ten, start + 24h, 0.2},
      {"day 7", ten, start + 6 * 24h + 3h, 0.7},
      {"day 10, the last", ten, start + 9 * 24h, 1.0},
      {"long after", ten, start + 400 * 24h, 1.0},
      {"one day: all at once", Rollout{start, 1, false}, start, 1.0},
      {"one day, before the start", Rollout{start, 1, false}, start - 1s, 0.0},
      {"thirty days, day 1", Rollout{start, 30, false}, start, 1.0 / 30},
      {"halted on day 2", Rollout{start, 10, true}, start + 24h, 0.0},
      {"halted after the last day", Rollout{start, 10, true}, start + 400 * 24h, 0.0},
  };
  // Compared within a few units in the last place, since shares such as 0.7 and 1/30 have no exact
  // double.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(rollout_share(c.rollout, c.now), c.share) << c.name;
}

TEST(Rollout, ADrawIsOfferedOnceTheShareIsAboveIt) {
  const auto start = at("2026-12-01T09:00:00Z");
  const Rollout four{start, 4, false};
  // The largest double under 1, so the last install that can be reached: a share of 0.75 leaves it
  // out and only 1.0 takes it in.
  const double below_one = std::nextafter(1.0, 0.0);
  const struct {
    double draw;
    WallTime now;
    bool offered;
  } cases[] = {
      {0.0, start - 1s, false},       {0.0, start, true},
      {0.2499, start, true},          {0.25, start, false},
      {0.25, start + 24h, true},      {0.6, start + 47h, false},
      {0.6, start + 48h, true},       {below_one, start + 48h, false},
      {below_one, start + 72h, true},
  };
  // Four days give shares of 0.25, 0.5, 0.75 and 1. The draw must be strictly below the share:
  // 0.2499 is offered on day 1, while 0.25 waits for day 2. At 47 hours it is still day 2, so 0.6
  // is refused until hour 48.
  for (const auto& c : cases)
    EXPECT_EQ(rollout_offers(four, c.now, c.draw), c.offered)
        << "draw " << c.draw << " at " << (c.now - start).count() << " s";
  // Draw 0.0 passes any share above zero, and by hour 72 the share would be 1, so only the halt
  // can refuse here.
  EXPECT_FALSE(rollout_offers(Rollout{start, 4, true}, start + 72h, 0.0)) << "halted offers nothing";
}

constexpr const char* kManifestHead =
    R"({"version":"0.1.2","url":"https://e.org/a.tar.gz","signature":"s","rollout":)";

// The argument is pasted in as raw JSON, so a case can hold a wrong type or a repeated key. The
// rest of the manifest stays the same and valid, which leaves the rollout as the only cause of a
// refusal.
Result<ReleaseManifest> manifest_with_rollout(const std::string& rollout) {
  return parse_manifest(std::string(kManifestHead) + rollout + "}");
}

TEST(Rollout, TheManifestMemberIsReadStrictly) {
  const auto read = manifest_with_rollout(R"({"start":"2026-12-01T09:00:00Z","days":7})");
  ASSERT_TRUE(read) << read.error();
  ASSERT_TRUE(read->rollout);
  EXPECT_EQ(*read->rollout, (Rollout{at("2026-12-01T09:00:00Z"), 7, false}));
  // Members may come in another order, and 10:00 at +01:00 equals the 09:00 UTC expected below. 30
  // is the longest length taken, as the refusal of 31 shows.
  const auto halted =
      manifest_with_rollout(R"({"halted":true,"days":30,"start":"2026-12-01T10:00:00+01:00"})");
  ASSERT_TRUE(halted) << halted.error();
  EXPECT_EQ(*halted->rollout, (Rollout{at("2026-12-01T09:00:00Z"), 30, true}));
  EXPECT_TRUE(manifest_with_rollout(R"({"start":"2026-12-01T09:00:00Z","days":1,"halted":false})"));
  // A null reads as no phased release, not as an error.
  const auto none = manifest_with_rollout("null");
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->rollout);

  // One bad member fails the whole manifest; the release is not read as if it had no rollout. Days
  // must be an integer from 1 to 30, so 7.0 is refused too, and 18446744073709551615 must not wrap
  // to a small or negative number. An unknown member and a repeated one are refused as well.
  for (const char* bad : {
           R"([])",
           R"("7 days")",
           R"({})",
           R"({"days":7})",
           R"({"start":"2026-12-01T09:00:00Z"})",
           R"({"start":"2026-12-01","days":7})",
           R"({"start":1796115600,"days":7})",
           R"({"start":null,"days":7})",
           R"({"start":"2026-12-01T09:00:00Z","days":0})",
           R"({"start":"2026-12-01T09:00:00Z","days":31})",
           R"({"start":"2026-12-01T09:00:00Z","days":-1})",
           R"({"start":"2026-12-01T09:00:00Z","days":7.0})",
           R"({"start":"2026-12-01T09:00:00Z","days":7.5})",
           R"({"start":"2026-12-01T09:00:00Z","days":"7"})",
           R"({"start":"2026-12-01T09:00:00Z","days":18446744073709551615})",
           R"({"start":"2026-12-01T09:00:00Z","days":7,"halted":1})",
           R"({"start":"2026-12-01T09:00:00Z","days":7,"halted":"true"})",
           R"({"start":"2026-12-01T09:00:00Z","days":7,"halted":null})",
           R"({"start":"2026-12-01T09:00:00Z","days":7,"share":0.5})",
           R"({"start":"2026-12-01T09:00:00Z","days":7,"days":8})",
       })
    EXPECT_FALSE(manifest_with_rollout(bad)) << bad;
}

TEST(RolloutDrawFile, ReadsOnlyAFractionOfFifteenDigitsAtMost) {
  const struct {
    const char* text;
    double draw;  // < 0: none
  } cases[] = {
      {"0.417093825516734\n", 0.417093825516734},
      {"0.5", 0.5},
      {" 0.000000000000000 \n", 0.0},
      {"0.999999999999999", 0.999999999999999},
      {"", -1},
      {"1", -1},
      {"1.0", -1},
      {"0.", -1},
      {".5", -1},
      {"0,5", -1},
      {"-0.5", -1},
      {"0.5e1", -1},
      {"0.5 0.6", -1},
      {"0.4170938255167341", -1},
      {"0x0.8", -1},
  };
  for (const auto& c : cases) {
    const auto draw = parse_rollout_draw_file(c.text);
    if (c.draw < 0) {
      EXPECT_FALSE(draw) << c.text;
    } else {
      ASSERT_TRUE(draw) << c.text;
      EXPECT_DOUBLE_EQ(*draw, c.draw) << c.text;
      // Fifteen nines still make a double below 1. Seventeen would round to 1.0, a draw that no
      // share could exceed.
      EXPECT_LT(*draw, 1.0) << c.text;
    }
  }
  // The number counts units of 10^-15, padded with zeros to fifteen digits, so even 0 is written
  // in the form the parser takes.
  EXPECT_EQ(format_rollout_draw_file(0), "0.000000000000000\n");
  EXPECT_EQ(format_rollout_draw_file(kRolloutDrawScale - 1), "0.999999999999999\n");
  EXPECT_EQ(parse_rollout_draw_file(format_rollout_draw_file(417093825516734)), 0.417093825516734);
}

TEST(RolloutDrawFile, DrawsOnceKeepsItAndReplacesADamagedFile) {
  test::TempFolder home;
  test::ScriptedFileSystem files;
  const auto folder = home / "data" / "corvane-portal";  // made on the first draw
  const auto path = folder / std::string(kRolloutDrawFileName);
  int drawn = 0;
  // The first draw gives 0.25 and later ones 0.75, so the value returned tells whether the kept
  // draw or a new one was used.
  const RolloutDrawFile file(folder, files, [&] {
    ++drawn;
    return drawn == 1 ? std::uint64_t{250'000'000'000'000} : std::uint64_t{750'000'000'000'000};
  });
  EXPECT_DOUBLE_EQ(file.draw(), 0.25);
  EXPECT_EQ(test::read_text(path), "0.250000000000000\n");
  EXPECT_DOUBLE_EQ(file.draw(), 0.25) << "kept, not drawn again";
  EXPECT_EQ(drawn, 1);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1) << "no temporary file left";

  for (const std::string& damaged :
       std::initializer_list<std::string>{"", "1.5\n", "0.25\n0.5\n", std::string(100, '0')}) {
    test::write_text(path, damaged);
    // The damaged text is replaced by a new draw, and the file is whole again before the next
    // round damages it.
    EXPECT_DOUBLE_EQ(file.draw(), 0.75) << damaged;
    EXPECT_EQ(test::read_text(path), "0.750000000000000\n") << damaged;
  }

  // A file that cannot be written: the new draw still serves, and is drawn again next time.
  std::filesystem::remove(path);
  files.fail(test::ScriptedFileSystem::Op::Write);
  // Five by now: the first draw and one for each damaged text.
  const int before = drawn;
  EXPECT_DOUBLE_EQ(file.draw(), 0.75);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_DOUBLE_EQ(file.draw(), 0.75);
  EXPECT_EQ(drawn, before + 2) << "nothing was kept, so the next time draws again";
  // With no folder at all the draw still serves: one unit is 1e-15.
  const RolloutDrawFile nowhere(fail("no home"), files, [] { return std::uint64_t{1}; });
  EXPECT_DOUBLE_EQ(nowhere.draw(), 1e-15);
}

TEST(RolloutDrawFile, TheSystemDrawIsInRangeAndVaries) {
  std::uint64_t first = random_draw_units();
  bool varied = false;
  for (int i = 0; i < 16; ++i) {
    const auto units = random_draw_units();
    // The scale itself must not come up, since it would stand for a draw of 1.
    EXPECT_LT(units, kRolloutDrawScale);
    varied = varied || units != first;
  }
  EXPECT_TRUE(varied) << "sixteen equal draws out of 10^15 values";
}

}  // namespace
}  // namespace corvane::updates

// Fitting a window into a monitor's work area: the frame inside it, the title bar on screen,
// never below the minimum.
#include "shell/screen_fit.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvane::shell {
namespace {

// Sizes named requested and inner leave out the title bar and borders; decorations is what these
// add to the width and height. Both origins are the top-left corner of the whole frame, and
// without a requested one no fitted one is expected.
struct Case {
  std::string name;
  base::Size requested;
  base::Size decorations;
  base::Rect area;
  std::optional<base::Point> origin;
  base::Size inner;
  std::optional<base::Point> fitted_origin;
};

TEST(ScreenFit, KeepsTheWholeFrameInTheWorkArea) {
  const base::Size minimum{420, 520};
  // The room for the inner size is the area less the decorations: 768 - 37 = 731. The minimum wins
  // over that room, so 400 - 8 = 392 becomes 420. The origin then moves just enough to show the
  // frame: 768 - (600 + 30) = 138 from the top, or 1366 + 1920 - (900 + 2) = 2384 on the second
  // monitor. A frame larger than the area starts at the area's own corner. An empty area leaves
  // size and place untouched.
  const std::vector<Case> cases = {
      {"fits as it is", {1280, 840}, {0, 37}, {0, 0, 1920, 1080}, std::nullopt, {1280, 840}, std::nullopt},
      {"a laptop screen: the title bar too must fit",
       {1280, 840},
       {0, 37},
       {0, 0, 1366, 768},
       std::nullopt,
       {1280, 731},
       std::nullopt},
      {"exactly the room there is",
       {1280, 731},
       {0, 37},
       {0, 0, 1366, 768},
       std::nullopt,
       {1280, 731},
       std::nullopt},
      {"too wide and too tall",
       {2000, 1200},
       {8, 48},
       {0, 0, 1280, 800},
       std::nullopt,
       {1272, 752},
       std::nullopt},
      {"never below the minimum",
       {1280, 840},
       {8, 48},
       {0, 0, 400, 500},
       std::nullopt,
       {420, 520},
       std::nullopt},
      {"a panel's room left out of the work area",
       {1280, 763},
       {2, 30},
       {0, 32, 1366, 736},
       base::Point{10, 40},
       {1280, 706},
       base::Point{10, 32}},
      {"a place that puts the bottom off screen moves up",
       {900, 600},
       {2, 30},
       {0, 0, 1366, 768},
       base::Point{300, 500},
       {900, 600},
       base::Point{300, 138}},
      {"a title bar above the top comes down",
       {900, 600},
       {2, 30},
       {0, 0, 1366, 768},
       base::Point{300, -54},
       {900, 600},
       base::Point{300, 0}},
      {"off the right edge",
       {900, 600},
       {2, 30},
       {0, 0, 1366, 768},
       base::Point{1000, 10},
       {900, 600},
       base::Point{464, 10}},
      {"a second monitor to the right",
       {900, 600},
       {2, 30},
       {1366, 0, 1920, 1080},
       base::Point{3000, 10},
       {900, 600},
       base::Point{2384, 10}},
      {"a frame larger than the area: its top-left corner shows",
       {1280, 840},
       {8, 48},
       {0, 0, 400, 500},
       base::Point{50, 50},
       {420, 520},
       base::Point{0, 0}},
      {"an area that tells nothing changes nothing",
       {1280, 840},
       {0, 37},
       {0, 0, 0, 0},
       base::Point{5, 6},
       {1280, 840},
       base::Point{5, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same minimum serves every row, and the size and the place are checked apart, so a
    // failure shows which of the two went wrong.
    const ScreenFit fit = fit_into(c.requested, minimum, c.decorations, c.area, c.origin);
    EXPECT_EQ(fit.inner, c.inner);
    EXPECT_EQ(fit.frame_origin, c.fitted_origin);
  }
}

}  // namespace
}  // namespace corvane::shell

/*
 * Checks the default menu bar as data: the order of its menus, their item titles, and which texts
 * follow the application name passed in.
 */
#include "app/default_menu_bar.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane::app {
namespace {

using ::testing::ElementsAre;

// Flattens a menu to its titles for comparison. Separators are recognised by their action, not by
// their title, and shown as "-".
std::vector<std::string> titles(const MenuBarMenu& menu) {
  std::vector<std::string> out;
  for (const auto& item : menu.items)
    out.push_back(item.action == StandardAction::Separator ? "-" : item.title);
  return out;
}

TEST(DefaultMenuBar, SixMenusInOrderWithTheirItems) {
  const auto bar = default_menu_bar("Corvane Portal");
  // Must stop the test on failure, because the checks below index up to bar[5].
  ASSERT_EQ(bar.size(), 6u);
  EXPECT_EQ(bar[0].title, "Corvane Portal");
  EXPECT_THAT(titles(bar[0]), ElementsAre("About Corvane Portal", "-", "Services", "-", "Hide Corvane Portal",
                                          "Hide Others", "-", "Quit Corvane Portal"));
  EXPECT_EQ(bar[1].title, "File");
  EXPECT_THAT(titles(bar[1]), ElementsAre("Close Window"));
  EXPECT_EQ(bar[2].title, "Edit");
  EXPECT_THAT(titles(bar[2]), ElementsAre("Undo", "Redo", "-", "Cut", "Copy", "Paste", "Select All"));
  EXPECT_EQ(bar[3].title, "View");
  EXPECT_THAT(titles(bar[3]), ElementsAre("Toggle Full Screen"));
  EXPECT_EQ(bar[4].title, "Window");
  EXPECT_TRUE(bar[4].is_window_menu);
  EXPECT_THAT(titles(bar[4]), ElementsAre("Minimize", "Zoom", "-", "Close Window"));
  EXPECT_EQ(bar[5].title, "Help");
  EXPECT_TRUE(bar[5].is_help_menu);
  // The Help menu has no items of its own, so its flag is what sets it apart.
  EXPECT_TRUE(bar[5].items.empty());
}

TEST(DefaultMenuBar, ItemsNameTheRunningApplicationButTheMenuKeepsThePackageName) {
  const auto bar = default_menu_bar("Renamed.app");
  EXPECT_EQ(bar[0].title, "Corvane Portal");
  EXPECT_EQ(bar[0].items.front().title, "About Renamed.app");
  EXPECT_EQ(bar[0].items.back().title, "Quit Renamed.app");
  // The title alone would not show that the last item really quits, so its action is checked too.
  EXPECT_EQ(bar[0].items.back().action, StandardAction::Quit);
}

}  // namespace
}  // namespace corvane::app

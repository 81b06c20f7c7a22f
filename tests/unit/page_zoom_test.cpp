// Page zoom: stepping and clamping, the file's text, and the file itself on disk.
#include "app/page_zoom.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/fake_shell.h"
#include "support/scripted_file_system.h"
#include "system/zoom_file.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using shell::ZoomChange;
using enum shell::ZoomChange;

// Besides plain steps of ten, the rows pin what happens at the ends and off the steps: In from 300
// stays at 300, 125 goes up to 130 or down to 120, and a value outside the range lands on the
// nearer end, so 1000 stepping out gives 300 and 5 stepping in gives 30.
TEST(PageZoomSteps, StepsByTenBetweenThirtyAndThreeHundred) {
  struct Case {
    int from;
    ZoomChange change;
    int to;
  };
  const Case cases[] = {
      {100, In, 110},
      {100, Out, 90},
      {110, Reset, 100},
      {290, In, 300},
      {300, In, 300},
      {40, Out, 30},
      {30, Out, 30},
      {30, In, 40},
      {300, Out, 290},
      {30, Reset, 100},
      // Off the steps (never written by the app): onto the next step in the change's direction.
      {125, In, 130},
      {125, Out, 120},
      {1000, Out, 300},
      {5, In, 30},
      {-40, Out, 30},
  };
  for (const Case& c : cases)
    EXPECT_EQ(next_zoom_percent(c.from, c.change), c.to) << c.from << " " << static_cast<int>(c.change);
}

// (300 - 30) / 10 is 27, so the last step lands exactly on the lower end and the next has nowhere
// to go.
TEST(PageZoomSteps, TwentySevenStepsOutOfThreeHundredEndAtThirtyAndStay) {
  int percent = 300;
  for (int i = 0; i < 27; ++i) percent = next_zoom_percent(percent, Out);
  EXPECT_EQ(percent, 30);
  EXPECT_EQ(next_zoom_percent(percent, Out), 30);
}

TEST(ZoomFileText, OnlyAWholeLevelCountsAndEverythingElseIsOneHundred) {
  struct Case {
    std::string text;
    int percent;
  };
  // Surrounding white space and a leading zero are tolerated; signs, units, fractions and inner
  // spaces are not. The row with a NUL passes its length, 4, because the string would otherwise
  // stop at the NUL and read as "12". Its literal is split so the last 0 is not taken into the
  // octal escape.
  const Case cases[] = {
      {"120\n", 120},
      {"30", 30},
      {" 300 \r\n", 300},
      {"0120\n", 120},
      // Damaged, empty, out of range or off the steps: the page's own size.
      {"", 100},
      {"\n", 100},
      {"310\n", 100},
      {"20\n", 100},
      {"125\n", 100},
      {"-120\n", 100},
      {"+120\n", 100},
      {"1.2\n", 100},
      {"120%\n", 100},
      {"12 0\n", 100},
      {"0x78\n", 100},
      {"99999999999999999999\n", 100},
      {std::string("12\0"
                   "0",
                   4),
       100},
      {"{\"zoom\":120}", 100},
  };
  for (const Case& c : cases) EXPECT_EQ(system::parse_zoom_file(c.text), c.percent) << '"' << c.text << '"';
  EXPECT_EQ(system::format_zoom_file(120), "120\n");
  // Whatever the app can write, it must read back unchanged, or a level would be lost between
  // runs.
  for (int level = 30; level <= 300; level += 10)
    EXPECT_EQ(system::parse_zoom_file(system::format_zoom_file(level)), level);
}

// Gives a test its own folder, named after the test and the process id so that parallel runs do
// not meet. files_ counts file operations and can make them fail.
class ZoomFileOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::path(CORVANE_BINARY_DIR) / "test-tmp" /
              ("zoom-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
               std::to_string(::getpid()));
    // Clears leftovers of an earlier run. The folder is not created again, so a test that wants a
    // file there first makes the folder itself.
    fs::remove_all(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  fs::path file() const { return folder_ / "page-zoom"; }

  fs::path folder_;
  test::ScriptedFileSystem files_;
};

// Two steps in from 100 give 120, which must reach the window and the file. The second PageZoom
// shares no level with the first, so its 120 can only come from disk.
TEST_F(ZoomFileOnDisk, ChangesAreWrittenAndReadBackOnTheNextRun) {
  PageZoom first(system::ZoomFile(folder_, files_));
  EXPECT_EQ(first.load(), 100);  // no file yet
  test::FakeShell shell;
  shell::WindowOptions options;
  options.label = "main";
  (void)shell.create_window(options);
  auto window = shell.window("main");

  first.change(window.get(), In);
  first.change(window.get(), In);
  EXPECT_EQ(window->zoom_percent, 120);
  std::ifstream in(file());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "120\n");

  PageZoom second(system::ZoomFile(folder_, files_));
  EXPECT_EQ(second.load(), 120);
}

TEST_F(ZoomFileOnDisk, AChangeThatChangesNothingWritesNothing) {
  PageZoom zoom(system::ZoomFile(folder_, files_));
  zoom.load();
  // Reset at 100 leaves the level as it is, so no write is due. The null window shows that a
  // change may come without a window to apply it to.
  zoom.change(nullptr, Reset);
  EXPECT_EQ(files_.calls(test::ScriptedFileSystem::Op::Write), 0);
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(ZoomFileOnDisk, AFailedWriteKeepsTheLevelForThisRunAndTheOldFile) {
  fs::create_directories(folder_);
  std::ofstream(file()) << "150\n";
  // The write fails after 150 was loaded: the level still moves to 140 in memory, while a fresh
  // ZoomFile finds the old 150 on disk.
  files_.fail(test::ScriptedFileSystem::Op::Write);
  PageZoom zoom(system::ZoomFile(folder_, files_));
  EXPECT_EQ(zoom.load(), 150);
  zoom.change(nullptr, Out);
  EXPECT_EQ(zoom.current(), 140);
  EXPECT_EQ(system::ZoomFile(folder_, files_).load(), 150);
}

TEST_F(ZoomFileOnDisk, DamagedOrUnreadableFilesGiveOneHundred) {
  fs::create_directories(folder_);
  std::ofstream(file()) << std::string(200, '1');  // longer than any real file
  EXPECT_EQ(system::ZoomFile(folder_, files_).load(), 100);
  fs::remove(file());
  fs::create_directories(file());  // a folder where the file should be
  EXPECT_EQ(system::ZoomFile(folder_, files_).load(), 100);
  // The folder may itself be an error. Loading then falls back to 100, while saving reports
  // failure.
  EXPECT_EQ(system::ZoomFile(fail("no home"), files_).load(), 100);
  EXPECT_FALSE(system::ZoomFile(fail("no home"), files_).save(120));
  // Saving refuses a level off the steps, which loading would turn into 100.
  EXPECT_FALSE(system::ZoomFile(folder_, files_).save(125));
}

}  // namespace
}  // namespace corvane::app

// A finished download moves into place only where nothing exists, taking the next free name
// when its own was taken meanwhile.
#include "shell/linux/no_replace_move.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "portal/downloads.h"

namespace corvane::shell::linux_backend {
namespace {

namespace fs = std::filesystem;

class NoReplaceMove : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "corvane-move-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return dir_ / name;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path dir_;
};

TEST_F(NoReplaceMove, MovesToAFreeName) {
  const auto from = write("partial", "new");
  const auto to = dir_ / "report.pdf";
  ASSERT_EQ(move_without_replacing(from, to), MoveOutcome::Moved);
  EXPECT_EQ(read(to), "new");
  EXPECT_FALSE(fs::exists(from));
}

TEST_F(NoReplaceMove, NeverReplacesAnExistingFileAndLeavesBothAsTheyWere) {
  const auto from = write("partial", "new");
  const auto to = write("report.pdf", "old");
  EXPECT_EQ(move_without_replacing(from, to), MoveOutcome::NameTaken);
  EXPECT_EQ(read(to), "old");
  EXPECT_EQ(read(from), "new");
}

TEST_F(NoReplaceMove, ALinkAtTheDestinationCountsAsTaken) {
  const auto from = write("partial", "new");
  const auto to = dir_ / "report.pdf";
  fs::create_symlink(dir_ / "nowhere", to);
  EXPECT_EQ(move_without_replacing(from, to), MoveOutcome::NameTaken);
  EXPECT_TRUE(fs::is_symlink(to));
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  EXPECT_EQ(read(from), "new");
}

TEST_F(NoReplaceMove, AMissingSourceFailsWithoutCreatingTheDestination) {
  const auto to = dir_ / "report.pdf";
  ASSERT_FALSE(move_without_replacing(dir_ / "gone", to).has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(to)));
}

// ---- the final move of a finished download

// What the shell does when a name is found taken at the end: the choice the start would make now,
// by the core's rules (the proposal, then the download-requested handler) in the same folder.
class FinalMove : public NoReplaceMove {
 protected:
  ChooseDestinationFn start_rule(const std::string& suggested) {
    return [this, suggested] {
      ++choices_;
      const std::string url = "https://localhost:8443/files/" + suggested;
      return portal::choose_download_destination(url, portal::propose_download_path(dir_, suggested).string(),
                                                 dir_);
    };
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  int choices_ = 0;
};

// The start chose `chosen` for `suggested` when it was free; by the end, `existing` were saved.
struct TakenCase {
  std::string suggested;
  std::string chosen;
  std::vector<std::string> existing;
  std::string expected;
};

TEST_F(FinalMove, ANameTakenMeanwhileGivesWayToTheNameTheStartWouldChooseNow) {
  const std::vector<TakenCase> cases = {
      {"report.pdf", "report.pdf", {}, "report.pdf"},
      {"report.pdf", "report.pdf", {"report.pdf"}, "report (1).pdf"},
      {"report.pdf", "report.pdf", {"report.pdf", "report (1).pdf"}, "report (2).pdf"},
      {"report.pdf", "report.pdf", {"report.pdf", "report (2).pdf"}, "report (1).pdf"},
      // Chosen as a numbered name at the start: the next one is numbered afresh, not twice.
      {"report.pdf", "report (1).pdf", {"report.pdf", "report (1).pdf"}, "report (2).pdf"},
      {"notes.final.txt", "notes.final.txt", {"notes.final.txt"}, "notes (1).final.txt"},
      {"README", "README", {"README"}, "README (1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suggested + " chosen as " + c.chosen);
    for (const auto& name : c.existing) write(name, "kept " + name);
    const auto from = write("partial", "finished " + c.suggested);

    const auto placed = place_without_replacing(from, path(c.chosen), start_rule(c.suggested));
    ASSERT_TRUE(placed.has_value()) << placed.error();
    EXPECT_EQ(*placed, path(c.expected));
    EXPECT_EQ(read(*placed), "finished " + c.suggested);
    for (const auto& name : c.existing) EXPECT_EQ(read(dir_ / name), "kept " + name);
    EXPECT_FALSE(fs::exists(from));
    for (const auto& entry : fs::directory_iterator(dir_)) fs::remove(entry.path());
  }
}

TEST_F(FinalMove, ANameTakenBetweenTheChoiceAndTheMoveIsPassedOver) {
  // Another program saves under each of the first three names the moment before our move.
  std::set<std::string> raced;
  const MoveFn racing_move = [&](const std::string& from, const std::string& to) {
    if (raced.size() < 3 && raced.insert(to).second) write(fs::path(to).filename(), "theirs");
    return move_without_replacing(from, to);
  };
  const auto from = write("partial", "ours");

  const auto placed =
      place_without_replacing(from, path("report.pdf"), start_rule("report.pdf"), racing_move);
  ASSERT_TRUE(placed.has_value()) << placed.error();
  EXPECT_EQ(*placed, path("report (3).pdf"));
  EXPECT_EQ(read(*placed), "ours");
  for (const auto& name : {"report.pdf", "report (1).pdf", "report (2).pdf"})
    EXPECT_EQ(read(dir_ / name), "theirs");
  EXPECT_EQ(choices_, 3);
}

TEST_F(FinalMove, FailsLeavingTheFileWhereItWasWhenNoNameIsLeftOrTheMoveFails) {
  const auto from = write("partial", "ours");
  write("report.pdf", "kept");
  int choices = 0;

  // No name left: the choice says so.
  auto placed = place_without_replacing(from, path("report.pdf"), [&] {
    ++choices;
    return std::optional<std::string>();
  });
  EXPECT_FALSE(placed.has_value());
  EXPECT_EQ(choices, 1);

  // A name that some program takes every time: given up after a bounded number of tries.
  int moves = 0;
  int n = 0;
  placed = place_without_replacing(
      from, path("report.pdf"),
      [&] { return std::optional(path("report (" + std::to_string(++n) + ").pdf")); },
      [&](const std::string&, const std::string&) -> Result<MoveOutcome> {
        ++moves;
        return MoveOutcome::NameTaken;
      });
  EXPECT_FALSE(placed.has_value());
  EXPECT_EQ(moves, kPlacementAttempts);

  // Any other failure of the move is not a taken name: no other name is tried.
  choices = 0;
  placed = place_without_replacing(from, path("no folder/report.pdf"), [&] {
    ++choices;
    return std::optional(path("report (1).pdf"));
  });
  EXPECT_FALSE(placed.has_value());
  EXPECT_EQ(choices, 0);

  EXPECT_EQ(read(from), "ours");
  EXPECT_EQ(read(dir_ / "report.pdf"), "kept");
  EXPECT_FALSE(fs::exists(dir_ / "report (1).pdf"));
}

}  // namespace
}  // namespace corvane::shell::linux_backend

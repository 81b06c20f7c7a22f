/*
 * Checks how a suggested download name becomes a path in the downloads folder. A suggestion is
 * cleaned to one plain file name, and a number is added while that name is taken. Tests on real
 * files use the folder that TempDir makes for each test; those that need thousands of taken names
 * or a failing lookup pass a TakenWhen, which answers from a callback. The two choosers differ:
 * propose_download_path numbers at the first dot and ends in a random name,
 * choose_download_destination numbers at the last dot and ends in nullopt.
 */
#include "portal/downloads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace corvane::portal {
namespace {

namespace fs = std::filesystem;

// A fresh folder for each test, removed afterwards.
class TempDir : public ::testing::Test {
 protected:
  // The process id and the test's full name go into the folder name, so tests run at the same time
  // do not share one. Anything left under the same name is removed before the folder is made.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string leaf = "corvane-downloads-" + std::to_string(::getpid()) + "-" + info->test_suite_name() +
                       "-" + info->name();
    std::replace(leaf.begin(), leaf.end(), '/', '_');  // parameterised test names contain "/"
    dir_ = fs::temp_directory_path() / leaf;
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void touch(const std::string& name) { std::ofstream(dir_ / name) << "x"; }

  fs::path dir_;
};

std::string repeat(std::string_view unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é", stored as C3 A9,
// counts once. The text must be valid UTF-8 for this to be the number of characters.
std::size_t scalar_count(std::string_view utf8) {
  std::size_t n = 0;
  for (char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Names count as taken where `taken_` says so; nothing on disk is looked at.
class TakenWhen final : public system::LocalFileSystem {
 public:
  explicit TakenWhen(std::function<Result<bool>(const fs::path&)> taken) : taken_(std::move(taken)) {}
  // Passes the callback's result on unchanged, so a test can report a failed lookup as well as
  // taken or free.
  Result<bool> entry_exists(const fs::path& path) override { return taken_(path); }

 private:
  std::function<Result<bool>(const fs::path&)> taken_;
};

struct NameCase {
  std::string name;
  std::string input;
  std::string cleaned;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

template <class C>
std::string case_name(const ::testing::TestParamInfo<C>& param_info) {
  return param_info.param.name;
}

class CleanDownloadName : public ::testing::TestWithParam<NameCase> {};

TEST_P(CleanDownloadName, MakesAPlainFileName) {
  EXPECT_EQ(clean_download_name(GetParam().input), GetParam().cleaned);
}

// Each unwanted character becomes one underscore, whatever its length in bytes: the C1 control C2
// 85 gives a single "_". Replacement comes before trimming, so the tabs around "name" stay as
// underscores. The cut-off sequence E6 97 turns into one U+FFFD. Some literals are split because a
// hex escape takes in the hex digits that follow, and "b" is one.
INSTANTIATE_TEST_SUITE_P(Characters, CleanDownloadName,
                         ::testing::Values(NameCase{"plain", "report.pdf", "report.pdf"},
                                           NameCase{"reserved", "a:b?.txt", "a_b_.txt"},
                                           NameCase{"all_reserved", "x<>:\"|?*y", "x_______y"},
                                           NameCase{"tab_replaced_not_trimmed", "\tname\t", "_name_"},
                                           NameCase{"nul_byte", std::string("a\0b.txt", 7), "a_b.txt"},
                                           NameCase{"del_and_c1",
                                                    "a\x7f"
                                                    "b\xc2\x85"
                                                    "c\xc2\x9f",
                                                    "a_b_c_"},
                                           NameCase{"non_ascii_kept", "Zürich – Bericht.pdf",
                                                    "Zürich – Bericht.pdf"},
                                           NameCase{"invalid_utf8",
                                                    "a\xff"
                                                    "b.txt",
                                                    "a\xEF\xBF\xBD"
                                                    "b.txt"},
                                           NameCase{"truncated_utf8", "name\xe6\x97", "name\xEF\xBF\xBD"}),
                         case_name<NameCase>);

// Both kinds of slash separate components, and what follows the last one is kept. Where that is
// empty ("dir/") or nothing but dots (".."), the name falls back to "download".
INSTANTIATE_TEST_SUITE_P(Components, CleanDownloadName,
                         ::testing::Values(NameCase{"parent_slashes", "../../etc/passwd", "passwd"},
                                           NameCase{"parent_backslashes", "..\\..\\x", "x"},
                                           NameCase{"windows_path", "C:\\Users\\me\\evil.exe", "evil.exe"},
                                           NameCase{"mixed", "a/b\\c.txt", "c.txt"},
                                           NameCase{"trailing_slash", "dir/", "download"},
                                           NameCase{"only_parent", "..", "download"},
                                           NameCase{"absolute", "/etc/passwd", "passwd"}),
                         case_name<NameCase>);

// White space, dots and white space again are trimmed, once each. ". .. ." loses its outer dots,
// then the spaces, and the ".." left over gives "download", while ". .x" ends as ".x". The 200
// dots before "x" survive the trims; the cut leaves 150 dots, and that falls back as well.
INSTANTIATE_TEST_SUITE_P(
    Trimming, CleanDownloadName,
    ::testing::Values(
        NameCase{"spaces_dots_notes", "  ..notes..  ", "notes"},
        NameCase{"white_then_dots_then_white", " . hidden . ", "hidden"},
        NameCase{"leading_dot", ".bashrc", "bashrc"}, NameCase{"inner_dots_kept", "a..b.txt", "a..b.txt"},
        NameCase{"unicode_space", "\xc2\xa0name\xe3\x80\x80", "name"},
        NameCase{"only_spaces", "   ", "download"}, NameCase{"one_dot", ".", "download"},
        NameCase{"three_dots", "...", "download"}, NameCase{"dots_and_spaces", " . . ", "download"},
        NameCase{"dot_left_after_trims", ". . .", "download"},
        NameCase{"parent_left_after_trims", ". .. .", "download"},
        NameCase{"dots_left_after_cut", ". " + repeat(".", 200) + "x", "download"},
        NameCase{"leading_dot_left_after_trims", ". .x", ".x"}, NameCase{"empty", "", "download"}),
    case_name<NameCase>);

// Two limits hold at once: 150 characters and 248 bytes, which is 255 less the 7 bytes of "
// (9999)". So 82 three-byte characters take 246 bytes and an 83rd would need 249. The cut follows
// the trims, which is why 149 letters plus ".txt" keep the dot.
INSTANTIATE_TEST_SUITE_P(
    Length, CleanDownloadName,
    ::testing::Values(NameCase{"ascii_300", repeat("a", 300), repeat("a", 150)},
                      NameCase{"ascii_150", repeat("a", 150), repeat("a", 150)},
                      NameCase{"multibyte_at_boundary", repeat("a", 149) + "éé", repeat("a", 149) + "é"},
                      // Cut first, so a dot at the cut stays.
                      NameCase{"dot_at_cut", repeat("a", 149) + ".txt", repeat("a", 149) + "."},
                      // 150 such characters would not fit a 255-byte file name; whole characters are kept.
                      NameCase{"two_byte_chars", repeat("é", 200), repeat("é", 124)},
                      NameCase{"three_byte_chars", repeat("日", 150), repeat("日", 82)},
                      NameCase{"four_byte_chars", repeat("😀", 100), repeat("😀", 62)}),
    case_name<NameCase>);

TEST(CleanDownloadName, KeepsItsInvariantsOnHostileNames) {
  for (const std::string& input : {std::string("..\\../\x01\x7f..."), std::string(" \xff\xfe "),
                                   repeat("日.", 200), repeat(" .", 200), std::string("\xc2\x85.\xc2\x85")}) {
    const std::string out = clean_download_name(input);
    EXPECT_FALSE(out.empty());
    EXPECT_NE(out, ".");
    EXPECT_NE(out, "..");
    EXPECT_EQ(out.find_first_of("/\\"), std::string::npos) << out;
    EXPECT_LE(scalar_count(out), kDownloadNameMaxChars);
    // Leaves room for the longest suffix, " (9999)", which is 7 bytes.
    EXPECT_LE(out.size() + 7, 255u);
  }
}

TEST(NumberedName, PutsTheNumberBetweenStemAndExtension) {
  EXPECT_EQ(numbered_name("report", 1, ".pdf"), "report (1).pdf");
  EXPECT_EQ(numbered_name("notes", 9999, ""), "notes (9999)");
  EXPECT_EQ(numbered_name("notes", 2, ".final.txt"), "notes (2).final.txt");
}

using Proposal = TempDir;

// The stem ends at the first dot, so the number lands before ".final.txt". Each touch() of a
// proposed report name pushes the next proposal one number up.
TEST_F(Proposal, NumbersAtTheFirstDot) {
  EXPECT_EQ(propose_download_path(dir_, "report.pdf"), dir_ / "report.pdf");
  touch("report.pdf");
  EXPECT_EQ(propose_download_path(dir_, "report.pdf"), dir_ / "report (1).pdf");
  touch("report (1).pdf");
  EXPECT_EQ(propose_download_path(dir_, "report.pdf"), dir_ / "report (2).pdf");
  touch("notes.final.txt");
  EXPECT_EQ(propose_download_path(dir_, "notes.final.txt"), dir_ / "notes (1).final.txt");
  touch("README");
  EXPECT_EQ(propose_download_path(dir_, "README"), dir_ / "README (1)");
}

TEST_F(Proposal, NeverLeavesTheFolder) {
  for (const char* suggested :
       {"../../x", "..\\..\\x", "/etc/passwd", "..", ".", "", "a/../../b", ". .. .", "/. .  ."}) {
    const fs::path proposal = propose_download_path(dir_, suggested);
    // The parent alone proves little: `dir_ / ".."` also has `dir_` as its parent_path(), which
    // works on the text of the path. Hence the look at the name below.
    EXPECT_EQ(proposal.parent_path(), dir_) << suggested;
    const std::string name = proposal.filename().string();
    EXPECT_TRUE(name != "." && name != ".." && !name.empty()) << suggested;
  }
}

// An existence check that follows links would call this name free, as the link's target does not
// exist. The entry itself has to be looked at.
TEST_F(Proposal, ADanglingLinkCountsAsTaken) {
  fs::create_symlink(dir_ / "nowhere", dir_ / "report.pdf");
  EXPECT_EQ(propose_download_path(dir_, "report.pdf"), dir_ / "report (1).pdf");
}

TEST(ProposalBound, FallsBackToAUniqueNameInsteadOfLoopingForEver) {
  std::size_t checks = 0;
  const fs::path folder("/downloads");
  TakenWhen files([&](const fs::path& p) -> Result<bool> {
    ++checks;
    // Every plain and numbered name is taken; only the random fallback (16 hex digits) is free.
    return p.filename().string().size() != std::string_view("report ().pdf").size() + 16;
  });
  const fs::path proposal = propose_download_path(folder, "report.pdf", files);
  EXPECT_EQ(proposal.parent_path(), folder);
  EXPECT_TRUE(std::regex_match(proposal.filename().string(), std::regex(R"(report \([0-9a-f]{16}\)\.pdf)")))
      << proposal;
  EXPECT_LT(checks, 200000u);
}

using Destination = TempDir;

TEST_F(Destination, KeepsAFreeProposal) {
  EXPECT_EQ(choose_download_destination("https://p/x", (dir_ / "report.pdf").string(), dir_),
            (dir_ / "report.pdf").string());
}

// A free name passes through unchanged, so "notes (1).final.txt" keeps its number at the first
// dot. The final check shows that choosing a destination creates no file: the same name is
// proposed again.
TEST_F(Destination, KeepsTheProposalsNumberedName) {
  touch("report.pdf");
  touch("notes.final.txt");
  for (const char* suggested : {"report.pdf", "notes.final.txt"}) {
    const fs::path proposal = propose_download_path(dir_, suggested);
    EXPECT_EQ(choose_download_destination("https://p/f", proposal.string(), dir_), proposal.string());
  }
  EXPECT_EQ(propose_download_path(dir_, "notes.final.txt"), dir_ / "notes (1).final.txt");
}

TEST_F(Destination, CleansTheProposedNameAndNumbersAtTheLastDot) {
  // The shell proposed a name that cleaning changes, so its own check saw a free name.
  touch("x.final.txt");
  // The final dot is trimmed, which gives the taken "x.final.txt"; numbering at the last dot then
  // yields "x.final (1).txt". The folder "/elsewhere" is dropped in favour of `dir_`.
  EXPECT_EQ(choose_download_destination("https://p/f", "/elsewhere/x.final.txt.", dir_),
            (dir_ / "x.final (1).txt").string());
  EXPECT_EQ(choose_download_destination("https://p/f", "/elsewhere/a:b?.txt", dir_),
            (dir_ / "a_b_.txt").string());
  touch("a_b_.txt");
  EXPECT_EQ(choose_download_destination("https://p/f", "/elsewhere/a:b?.txt", dir_),
            (dir_ / "a_b_ (1).txt").string());
  EXPECT_EQ(choose_download_destination("https://p/f", "/elsewhere/  ..notes..  ", dir_),
            (dir_ / "notes").string());
  touch("notes");
  EXPECT_EQ(choose_download_destination("https://p/f", "/elsewhere/notes", dir_),
            (dir_ / "notes (1)").string());
}

// The cut applies to the cleaned name and not again after numbering: 150 letters plus " (1)" make
// 154 characters.
TEST_F(Destination, ANumberedLongNameMayExceedTheLimit) {
  touch(repeat("a", 150));
  EXPECT_EQ(choose_download_destination("https://p/f", "/x/" + repeat("a", 300), dir_),
            (dir_ / (repeat("a", 150) + " (1)")).string());
}

// On POSIX a backslash is an ordinary character to fs::path, so "..\..\evil" is one component
// there and has to be split by the cleaning.
TEST_F(Destination, StaysInTheDownloadsFolder) {
  for (const char* proposed : {"/x/..", "/x/../..", "..\\..\\evil", "/x/a\\..\\..\\b"}) {
    const auto destination = choose_download_destination("https://p/../../f", proposed, dir_);
    ASSERT_TRUE(destination.has_value());
    EXPECT_EQ(fs::path(*destination).parent_path(), dir_) << proposed;
  }
}

struct UrlNameCase {
  std::string name;
  std::string url;
  std::string proposed;
  std::string file;
};

void PrintTo(const UrlNameCase& c, std::ostream* os) { *os << c.name; }

// TempDir already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class NameFromUrl : public TempDir, public ::testing::WithParamInterface<UrlNameCase> {};

TEST_P(NameFromUrl, TakesTheLastSegmentAsWritten) {
  EXPECT_EQ(choose_download_destination(GetParam().url, GetParam().proposed, dir_),
            (dir_ / GetParam().file).string());
}

// A proposal with a usable name wins. With none ("", "/" or "/x/..") the URL's last path segment
// is taken, without query and fragment and with "%20" left as written. "data:text/plain,hello"
// gives "download" in spite of its slash.
INSTANTIATE_TEST_SUITE_P(
    Table, NameFromUrl,
    ::testing::Values(
        UrlNameCase{"escapes_kept", "https://p/files/My%20Report.pdf?x=1#y", "", "My%20Report.pdf"},
        UrlNameCase{"trailing_slash", "https://p/files/", "", "download"},
        UrlNameCase{"no_path", "https://p", "", "download"},
        UrlNameCase{"opaque", "data:text/plain,hello", "", "download"},
        UrlNameCase{"unparsable", "not a url", "", "download"},
        UrlNameCase{"proposal_without_name", "https://p/a/b.csv", "/", "b.csv"},
        UrlNameCase{"proposal_parent", "https://p/a/b.csv", "/x/..", "b.csv"},
        UrlNameCase{"proposal_wins", "https://p/a/b.csv", "/x/c.csv", "c.csv"},
        UrlNameCase{"proposal_invalid_utf8", "https://p/a", "/x/r\xff.txt", "r\xEF\xBF\xBD.txt"}),
    case_name<UrlNameCase>);

// With no downloads folder the proposal comes back as it is, folder included, and an empty one
// stays empty instead of becoming "download".
TEST(DestinationWithoutDownloads, KeepsTheProposal) {
  EXPECT_EQ(choose_download_destination("https://p/f", "/cwd/report.pdf", std::nullopt), "/cwd/report.pdf");
  EXPECT_EQ(choose_download_destination("https://p/f", "", std::nullopt), "");
}

TEST(DestinationAllTaken, FailsRatherThanOverwrite) {
  std::set<fs::path> checked;
  TakenWhen files([&](const fs::path& p) -> Result<bool> {
    checked.insert(p);
    return true;
  });
  const auto destination =
      choose_download_destination("https://p/f", "/x/report.pdf", fs::path("/dl"), files);
  // Unlike a proposal, a destination has no random fallback: nullopt tells the caller that no free
  // name was found.
  EXPECT_EQ(destination, std::nullopt);
  EXPECT_EQ(checked.size(), 1u + kDownloadNumberLimit);
  EXPECT_TRUE(checked.contains("/dl/report (9999).pdf"));
  EXPECT_FALSE(checked.contains("/dl/report (10000).pdf"));
}

TEST(DestinationAllTaken, TheLastNumberIsStillTried) {
  TakenWhen files([](const fs::path& p) -> Result<bool> { return p != "/dl/report (9999).pdf"; });
  const auto destination =
      choose_download_destination("https://p/f", "/x/report.pdf", fs::path("/dl"), files);
  EXPECT_EQ(destination, "/dl/report (9999).pdf");
}

// A name that cannot be looked up (a folder on the way that cannot be searched, say) is free:
// the download then fails at the end rather than at the start.
TEST(DestinationLookupFails, CountsTheNameAsFree) {
  TakenWhen files([](const fs::path&) -> Result<bool> { return fail("injected lookup failure"); });
  // Were a failed lookup counted as taken, the proposal would run through the numbers to its
  // random name and the destination would end as nullopt.
  EXPECT_EQ(propose_download_path(fs::path("/dl"), "report.pdf", files), fs::path("/dl/report.pdf"));
  EXPECT_EQ(choose_download_destination("https://p/f", "/dl/report.pdf", fs::path("/dl"), files),
            "/dl/report.pdf");
}

TEST(ProposalFolder, IsTheDownloadsFolderElseTheCurrentFolder) {
  EXPECT_EQ(propose_download_path(std::nullopt, "../r.pdf").parent_path(), fs::current_path());
}

TEST_F(Proposal, UsesTheDownloadsFolder) {
  touch("r.pdf");
  EXPECT_EQ(propose_download_path(std::optional<fs::path>(dir_), "r.pdf"), dir_ / "r (1).pdf");
}

}  // namespace
}  // namespace corvane::portal

// The navigation, deep-link and download handlers driven through the fake shell.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "portal/deep_links.h"
#include "portal/downloads.h"
#include "portal/navigation_policy.h"
#include "support/fake_app.h"

namespace corvane::portal {
namespace {

using Log = std::vector<std::string>;

const std::string kOrigin(config::kPortalOrigin);
const std::string kStart = "corvane-app://localhost/index.html";
// Twenty characters, the shortest length accepted here: the same token cut to 19 is refused
// further down.
const std::string kToken = "abcdefghijKLMNOPQR01";
// Covers the dot, underscore and hyphen, which a token may hold besides letters and digits.
const std::string kToken2 = "second.token_0123456789-x";

// The token goes in unescaped, which works because the characters in these tokens need no
// percent-encoding in a query.
std::string finish(const std::string& token) { return kOrigin + "/auth/desktop/finish?t=" + token; }

// Matches whole entries, not prefixes, so a navigation has to be given with its full address.
std::size_t count(const Log& log, const std::string& entry) {
  return static_cast<std::size_t>(std::count(log.begin(), log.end(), entry));
}

// The main window starts on kStart and the log is cleared after it is made, so a test sees only
// what its handler did.
class PortalHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    window_ = app_.make_main_window(kStart);
    app_.shell_.clear_log();
  }
  Log log() const { return app_.shell_.log(); }

  test::FakeApp app_;
  std::shared_ptr<test::FakeWindow> window_;
};

// True lets the window load the address itself; false keeps the page where it is. A query or
// fragment does not change the answer.
TEST_F(PortalHandlers, NavigationStaysOnPortalPages) {
  EXPECT_TRUE(handle_navigation(app_, kOrigin + "/cases/7?tab=1#top"));
  EXPECT_TRUE(handle_navigation(app_, kStart));
  EXPECT_TRUE(handle_navigation(app_, "about:blank"));
  EXPECT_EQ(app_.shell_.opened(), Log{});
}

TEST_F(PortalHandlers, NavigationHandsSignInAndOtherSitesOutside) {
  // This page lies on the portal's own origin and still goes outside, so the origin alone does not
  // decide.
  const std::string begin = kOrigin + "/auth/desktop/begin?return=%2Fhome";
  EXPECT_FALSE(handle_navigation(app_, begin));
  EXPECT_FALSE(handle_navigation(app_, "https://example.com/page"));
  EXPECT_FALSE(handle_navigation(app_, "mailto:help@example.com?subject=Hi"));
  // The addresses arrive in order and unchanged, with the percent-encoding of the first one
  // intact.
  EXPECT_EQ(app_.shell_.opened(),
            (Log{begin, "https://example.com/page", "mailto:help@example.com?subject=Hi"}));
  EXPECT_EQ(window_->current_url, kStart);  // the page stays where it is
  EXPECT_EQ(count(log(), "window.navigate " + begin), 0u);
}

// The whole log is compared, not just opened(), so a refusal may neither navigate nor open
// anything. The application's own sign-in link is refused here too, because it counts only when it
// comes in through handle_deep_links.
TEST_F(PortalHandlers, NavigationRefusesOtherSchemesSilently) {
  for (const char* url :
       {"file:///etc/passwd", "data:text/plain,x", "blob:https://a/b", "corvane://signin?t=x",
        "corvane-ipc://localhost/attention", "about:srcdoc", "not a url"}) {
    EXPECT_FALSE(handle_navigation(app_, url)) << url;
  }
  EXPECT_EQ(log(), Log{});
}

// No second window is made: the main one navigates to the address instead.
TEST_F(PortalHandlers, NewWindowForAPortalPageMovesTheMainWindow) {
  handle_new_window(app_, kOrigin + "/notifications");
  EXPECT_EQ(window_->current_url, kOrigin + "/notifications");
  EXPECT_EQ(app_.shell_.opened(), Log{});
}

TEST_F(PortalHandlers, NewWindowForAnotherSiteOpensOutside) {
  handle_new_window(app_, "https://example.com/");
  // The sign-in page goes outside from here as well, although other portal pages move the main
  // window.
  handle_new_window(app_, kOrigin + "/auth/desktop/begin");
  EXPECT_EQ(app_.shell_.opened(), (Log{"https://example.com/", kOrigin + "/auth/desktop/begin"}));
  EXPECT_EQ(window_->current_url, kStart);
}

TEST_F(PortalHandlers, NewWindowForARefusedAddressDoesNothing) {
  handle_new_window(app_, "file:///etc/passwd");
  handle_new_window(app_, "javascript:alert(1)");
  EXPECT_EQ(log(), Log{});
}

// Uses plain TEST because the fixture would create a window. The new-window request leaves no
// trace, while the link and open_portal_page each still ask for the main window, which gives the
// two entries.
TEST(PortalHandlersWithoutWindow, NewWindowAndDeepLinksStillWork) {
  test::FakeApp app;
  handle_new_window(app, kOrigin + "/x");
  handle_deep_links(app, {"corvane://signin?t=" + kToken});
  open_portal_page(app, "/notifications");
  EXPECT_EQ(app.shell_.log(), (Log{"show_main_window", "show_main_window"}));
}

// The navigation comes before the show steps, so the window does not appear on the page it had
// before.
TEST_F(PortalHandlers, SignInLinkMovesTheWindowToTheFinishPageThenShowsIt) {
  window_->visible = false;
  handle_deep_links(app_, {"corvane://signin?t=" + kToken});
  EXPECT_EQ(log(), (Log{"window.navigate " + finish(kToken), "show_main_window", "window.unminimize",
                        "window.show", "window.focus"}));
  EXPECT_EQ(window_->current_url, finish(kToken));
  EXPECT_TRUE(window_->visible);
}

TEST_F(PortalHandlers, EveryLinkShowsTheWindowButOnlyValidSignInsNavigate) {
  // In turn: a token of 19 characters, one of 4097, no slashes after the scheme, another host,
  // another scheme, two t parameters, and none. In the sixth the short first t decides; the good
  // one after it does not rescue the link.
  const Log urls{"corvane://signin?t=" + kToken.substr(0, 19),
                 "corvane://signin?t=" + std::string(4097, 'a'),
                 "corvane:signin?t=" + kToken,
                 "corvane://other?t=" + kToken,
                 "https://example.com/?t=" + kToken,
                 "corvane://signin?t=short&t=" + kToken,
                 "corvane://signin"};
  handle_deep_links(app_, urls);
  const Log entries = log();
  // Seven links, seven requests to show the window, valid or not.
  EXPECT_EQ(count(entries, "show_main_window"), urls.size());
  EXPECT_TRUE(std::none_of(entries.begin(), entries.end(),
                           [](const std::string& e) { return e.starts_with("window.navigate"); }));
  EXPECT_EQ(window_->current_url, kStart);
}

TEST_F(PortalHandlers, TwoSignInLinksAreHandledInOrder) {
  // The second link has another parameter ahead of t, so the token must be found by name and not
  // by position.
  handle_deep_links(app_, {"corvane://signin?t=" + kToken, "corvane://signin?next=%2Fx&t=" + kToken2});
  const Log entries = log();
  Log relevant;
  // Leaves out the unminimize, show and focus steps, so that only the order of the two links
  // remains.
  std::copy_if(entries.begin(), entries.end(), std::back_inserter(relevant), [](const std::string& e) {
    return e.starts_with("window.navigate") || e == "show_main_window";
  });
  // The first link is dealt with completely before the second starts, and the window ends on the
  // second's page.
  EXPECT_EQ(relevant, (Log{"window.navigate " + finish(kToken), "show_main_window",
                           "window.navigate " + finish(kToken2), "show_main_window"}));
  EXPECT_EQ(window_->current_url, finish(kToken2));
}

TEST_F(PortalHandlers, AFailedNavigationStillShowsTheWindow) {
  // Makes the window's navigate fail from here on. The handler must carry on to the show step
  // instead of returning early.
  window_->failing.insert("navigate");
  handle_deep_links(app_, {"corvane://signin?t=" + kToken});
  EXPECT_EQ(count(log(), "show_main_window"), 1u);
  EXPECT_TRUE(window_->visible);
}

TEST_F(PortalHandlers, NewUrlEventPayloadReachesTheHandlerWhole) {
  // Written and parsed back with the pair of functions the event uses, so a change to one side
  // alone fails here.
  const auto urls = parse_new_url_payload(new_url_payload({"corvane://signin?t=" + kToken}));
  ASSERT_TRUE(urls.has_value());
  handle_deep_links(app_, *urls);
  EXPECT_EQ(window_->current_url, finish(kToken));

  // One bad element drops the delivery: nothing is handled, not even the good link.
  EXPECT_EQ(parse_new_url_payload(R"(["corvane://signin?t=)" + kToken2 + R"(", "bad"])"), std::nullopt);
}

TEST_F(PortalHandlers, LaunchUrlsOfAHiddenStartShowTheWindow) {
  // The full argument list goes in, program name and flag included; launch_urls has to pick out
  // the link, which shows the window in spite of --hidden.
  const Log args{"/opt/corvane/corvane-portal", "--hidden", "corvane://signin?t=" + kToken};
  handle_deep_links(app_, launch_urls(args));
  EXPECT_EQ(window_->current_url, finish(kToken));
  EXPECT_TRUE(window_->visible);
}

TEST_F(PortalHandlers, OpenPortalPageNavigatesThenShows) {
  // The path is joined to the portal's origin, and as with a link the navigation precedes the show
  // steps.
  open_portal_page(app_, "/notifications");
  EXPECT_EQ(log(), (Log{"window.navigate " + kOrigin + "/notifications", "show_main_window",
                        "window.unminimize", "window.show", "window.focus"}));
  open_portal_page(app_, "/cases/new");
  EXPECT_EQ(window_->current_url, kOrigin + "/cases/new");
}

struct FinishCase {
  // Empty when the place of the saved file is not known.
  std::optional<std::string> path;
  bool success;
  std::string body;
};

TEST(DownloadFinished, PostsExactlyOneNotification) {
  // The name comes from the saved path, not the address: every case uses an address ending in
  // report.pdf, yet the second reports "report (1).pdf". The invalid UTF-8 byte FF becomes U+FFFD,
  // the bytes EF BF BD. A path without a file name, such as "/" or "", gives the short text, and
  // after a failure the path is ignored.
  const std::vector<FinishCase> cases{
      {"/home/me/Downloads/report.pdf", true, "Saved report.pdf to Downloads."},
      {"/home/me/Downloads/report (1).pdf", true, "Saved report (1).pdf to Downloads."},
      {"/home/me/Downloads/r\xff.txt", true, "Saved r\xEF\xBF\xBD.txt to Downloads."},
      {std::nullopt, true, "Saved to Downloads."},
      {"/", true, "Saved to Downloads."},
      {"", true, "Saved to Downloads."},
      {"/home/me/Downloads/report.pdf", false, "The download did not finish."},
      {std::nullopt, false, "The download did not finish."},
  };
  for (const auto& c : cases) {
    // A new shell per case, so the count of one is not mixed with earlier cases.
    test::FakeShell shell;
    download_finished(shell, "https://portal.example/files/report.pdf", c.path, c.success);
    const auto notes = shell.notifications();
    ASSERT_EQ(notes.size(), 1u) << c.body;
    EXPECT_EQ(notes[0].title, "Corvane Portal");
    EXPECT_EQ(notes[0].body, c.body);
  }
}

}  // namespace
}  // namespace corvane::portal

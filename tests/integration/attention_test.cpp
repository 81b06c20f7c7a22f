/*
 * Drives the attention command and the stale-page checks against a fake application, then reads
 * the outcome back from the recorded badges, tray tooltip, notifications and window address. The
 * command handler and the check functions work on one shared Attention object, so a call accepted
 * by the handler stamps the time that the checks later measure from. Time moves only when a test
 * advances the fake clock, which makes the limits exact to the millisecond. The start address has
 * to be stored before a check can navigate the window back to it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "bridge/bridge.h"
#include "config/configuration.h"
#include "portal/attention.h"
#include "support/fake_app.h"

namespace corvane::portal {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The tests recognise a stale-page reload by the window's address returning to this value.
const std::string kStart = "corvane-app://localhost/index.html";

// The path is appended as it stands, so it has to bring its own leading slash.
std::string portal(const std::string& path = "/feed") { return std::string(config::kPortalOrigin) + path; }

class AttentionTest : public ::testing::Test {
 protected:
  // The start address is stored while the window still shows kStart. The portal address is then
  // assigned directly to the field, so the fixture records no navigation, and calls to the handler
  // are accepted from here on.
  AttentionTest() {
    window_ = app_.make_main_window(kStart);
    store_start_url(*window_, attention_);
    window_->current_url = portal();
    shell::TraySpec tray;
    tray.id = "tray";
    // This is the base text: a count of zero shows it alone, and other counts are appended to it.
    tray.tooltip = "Corvane Portal";
    (void)app_.shell_.create_tray(tray);
    handler_ = make_attention_command(app_, attention_);
  }

  // The caller's address is separate from the window's current_url, so a test can let the two
  // disagree. The arguments must be well-formed JSON, because value() is taken before the handler
  // sees anything; a refusal in the result therefore concerns the content and not the syntax.
  bridge::CommandResult call(const std::string& args, const std::string& caller = portal()) {
    bridge::CallPayload payload = bridge::parse_json_document(args).value();
    const bridge::CallContext context{"attention", "main", "main", caller};
    return handler_(context, bridge::Arguments("attention", payload));
  }

  // A successful command answers JSON null. The ASSERT inside only leaves this helper, so the
  // calling test carries on after a failure here.
  void expect_ok(const std::string& args) {
    const auto r = call(args);
    ASSERT_TRUE(r) << args << " -> " << r.error();
    EXPECT_EQ(*r, json(nullptr));
  }

  // Copies the time out under the lock. The outer dereference needs a lock that still works, so
  // this can't be used after a callback has thrown inside last_seen.
  std::optional<base::TimePoint> last_seen() {
    return *attention_.last_seen.with_lock([](const std::optional<base::TimePoint>& v) { return v; });
  }

  std::string tooltip() { return app_.shell_.tray()->tooltip; }
  std::size_t notification_count() { return app_.shell_.notifications().size(); }

  // Members are destroyed in reverse order, so handler_ goes before the application and the state
  // it was made from.
  test::FakeApp app_;
  Attention attention_;
  std::shared_ptr<test::FakeWindow> window_;
  bridge::CommandHandler handler_;
};

// Zero clears the badge instead of showing a 0, and one takes the singular "alert". Larger counts
// are capped at 999 in both places: 5000 and 4294967295, the largest 32-bit unsigned value, each
// give badge 999 and "999 unread alerts".
TEST_F(AttentionTest, BadgeAndTooltipFollowTheCount) {
  const struct {
    const char* count;
    std::optional<std::uint32_t> badge;
    const char* tooltip;
  } cases[] = {
      {"0", std::nullopt, "Corvane Portal"},
      {"1", 1u, "Corvane Portal \u2014 1 unread alert"},
      {"2", 2u, "Corvane Portal \u2014 2 unread alerts"},
      {"5000", 999u, "Corvane Portal \u2014 999 unread alerts"},
      {"4294967295", 999u, "Corvane Portal \u2014 999 unread alerts"},
  };
  for (const auto& c : cases) {
    expect_ok(std::string(R"({"count":)") + c.count + "}");
    ASSERT_FALSE(app_.shell_.badges().empty());
    EXPECT_EQ(app_.shell_.badges().back(), c.badge) << c.count;
    EXPECT_EQ(tooltip(), c.tooltip) << c.count;
  }
  // Unchanged counts still update both; the window title is never touched.
  const auto before = app_.shell_.badges().size();
  expect_ok(R"({"count":5000})");
  // The shell keeps a record of each badge update, so the repeated 5000 adds an entry although the
  // shown value stays 999.
  EXPECT_EQ(app_.shell_.badges().size(), before + 1);
  EXPECT_EQ(notification_count(), 0u);
}

// Covers a negative, a fractional, a quoted and an absent count, and a note that names its title
// twice. The arguments are checked as a whole first: the last case has a valid count of 1, yet
// neither badge nor tooltip changes and last_seen stays unset.
TEST_F(AttentionTest, RefusedArgumentsChangeNothing) {
  for (const char* args : {R"({"count":-1})", R"({"count":2.5})", R"({"count":"3"})", R"({})",
                           R"({"count":1,"note":{"title":"a","title":"b"}})"}) {
    const auto r = call(args);
    ASSERT_FALSE(r) << args;
    EXPECT_TRUE(r.error().get<std::string>().starts_with("invalid args `")) << args;
  }
  EXPECT_TRUE(app_.shell_.badges().empty());
  EXPECT_EQ(tooltip(), "Corvane Portal");
  EXPECT_FALSE(last_seen());
}

// Two addresses must pass: the one the window shows and the one the call came from. Each loop
// spoils one of them and leaves the other on the portal, so a refusal can be traced to a single
// check.
TEST_F(AttentionTest, OnlyHttpsPagesOnThePortalHostAreAllowed) {
  const std::string host(config::kPortalHost);
  for (const std::string& page : {"http://" + host + "/feed", std::string("https://other.example/feed"),
                                  "https://sub." + host + "/", kStart, std::string("about:blank")}) {
    window_->current_url = page;
    // The call carries both a count and a note, so an effect that slipped through would show up in
    // the badges, the notifications or last_seen, which are checked after the loops.
    const auto r = call(R"({"count":3,"note":{"title":"x"}})");
    ASSERT_FALSE(r) << page;
    EXPECT_EQ(r.error(), json("not allowed")) << page;
  }
  window_->current_url = portal();
  // The window is back on the portal, but reading its address now fails; an unknown address is
  // refused like a wrong one.
  window_->failing.insert("url");
  EXPECT_EQ(call(R"({"count":3})").error(), json("not allowed"));
  // Without this the caller loop below would be refused because of the window and would prove
  // nothing about the caller.
  window_->failing.clear();

  // The window already shows the portal (a navigation has started), but the call came from
  // the document before it: the caller's own address decides.
  for (const std::string& caller :
       {std::string("http://127.0.0.1:8080/"), std::string("https://other.example/feed"), kStart,
        "http://" + host + "/", std::string("not an address")}) {
    const auto r = call(R"({"count":3,"note":{"title":"x"}})", caller);
    ASSERT_FALSE(r) << caller;
    EXPECT_EQ(r.error(), json("not allowed")) << caller;
  }

  EXPECT_TRUE(app_.shell_.badges().empty());
  EXPECT_EQ(notification_count(), 0u);
  // A refused call must not stamp last_seen, or a page outside the portal could put off the
  // stale-page reload.
  EXPECT_FALSE(last_seen());

  // The port is not the command's business.
  window_->current_url = "https://" + host + ":9999/feed";
  expect_ok(R"({"count":1})");
  EXPECT_EQ(last_seen(), app_.clock_.now());
}

// This application never creates a tray, so the tooltip step has nothing to work on, and the badge
// must still be set.
TEST_F(AttentionTest, MissingTrayIsSkippedAndBrokenLastSeenIsIgnored) {
  test::FakeApp bare;
  auto w = bare.make_main_window(portal());
  Attention state;
  auto handler = make_attention_command(bare, state);
  // An exception thrown inside with_lock leaves the lock broken for later users. For last_seen the
  // command carries on and succeeds, whereas a broken last_notified makes a call with a note
  // answer "busy".
  EXPECT_THROW(state.last_seen.with_lock([](auto&) { throw 1; }), int);
  bridge::CallPayload payload = bridge::parse_json_document(R"({"count":4})").value();
  const auto r = handler({"attention", "main", "main", portal()}, bridge::Arguments("attention", payload));
  ASSERT_TRUE(r);
  EXPECT_EQ(bare.shell_.badges().back(), 4u);
}

// A note without a body, or with an empty or null one, shows the application's name as title and
// its own title as body. The cut depends on the place: 160 characters for a title used as body, 80
// for a title beside a body and 240 for the body, each followed by an ellipsis. Line breaks are
// dropped, not turned into spaces. A note may also be an array of title and body.
TEST_F(AttentionTest, NoteTexts) {
  // At 200 characters it exceeds both title limits, so the same text shows which one was applied.
  const std::string title200(200, 't');
  const struct {
    std::string args;
    std::string title;
    std::string body;
  } cases[] = {
      {R"({"count":1,"note":{"title":"New reply"}})", "Corvane Portal", "New reply"},
      {R"({"count":1,"note":{"title":"New reply","body":""}})", "Corvane Portal", "New reply"},
      {R"({"count":1,"note":["New reply",null]})", "Corvane Portal", "New reply"},
      {R"({"count":1,"note":{"title":"Two\nlines"}})", "Corvane Portal", "Twolines"},
      {R"({"count":1,"note":{"title":")" + title200 + R"("}})", "Corvane Portal",
       std::string(160, 't') + "\u2026"},
      {R"({"count":1,"note":{"title":")" + title200 + R"(","body":")" + std::string(300, 'b') + R"("}})",
       std::string(80, 't') + "\u2026", std::string(240, 'b') + "\u2026"},
      {R"({"count":1,"note":{"title":"Case 12","body":"Assigned to you"}})", "Case 12", "Assigned to you"},
  };
  for (const auto& c : cases) {
    app_.clock_.advance(11s);  // outside the throttle
    expect_ok(c.args);
    ASSERT_FALSE(app_.shell_.notifications().empty()) << c.args;
    EXPECT_EQ(app_.shell_.notifications().back().title, c.title) << c.args;
    EXPECT_EQ(app_.shell_.notifications().back().body, c.body) << c.args;
  }
  EXPECT_EQ(notification_count(), std::size(cases));
}

TEST_F(AttentionTest, NotesAreThrottledForTenSeconds) {
  window_->visible = false;
  expect_ok(R"({"count":1,"note":{"title":"first"}})");
  app_.clock_.advance(5s);
  expect_ok(R"({"count":2,"note":{"title":"second"}})");
  app_.clock_.advance(4999ms);  // 9.999 s after the first: fewer than 10 whole seconds
  expect_ok(R"({"count":3,"note":{"title":"almost"}})");
  app_.clock_.advance(6001ms);  // 16 s after the first
  expect_ok(R"({"count":4,"note":{"title":"third"}})");
  const auto shown = app_.shell_.notifications();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].body, "first");
  EXPECT_EQ(shown[1].body, "third");
  // Dropped notes still updated the indicators.
  EXPECT_EQ(app_.shell_.badges().back(), 4u);
}

// The limit is inclusive: a note exactly 10 seconds after the last shown one gets through.
TEST_F(AttentionTest, ThrottleMeasuresWholeSecondsFromTheLastShownNote) {
  expect_ok(R"({"count":1,"note":{"title":"first"}})");
  app_.clock_.advance(10s);
  expect_ok(R"({"count":1,"note":{"title":"at ten"}})");
  app_.clock_.advance(11s);
  expect_ok(R"({"count":1,"note":{"title":"eleven after"}})");
  EXPECT_EQ(notification_count(), 3u);
}

// The second note comes only 2 seconds later. Had the dropped one stamped last_notified, the
// throttle would swallow it.
TEST_F(AttentionTest, FocusedWindowDropsNotesWithoutStartingTheThrottle) {
  window_->visible = true;
  window_->focused = true;
  expect_ok(R"({"count":1,"note":{"title":"while focused"}})");
  EXPECT_EQ(notification_count(), 0u);
  app_.clock_.advance(2s);
  window_->focused = false;
  expect_ok(R"({"count":1,"note":{"title":"in background"}})");
  ASSERT_EQ(notification_count(), 1u);
  EXPECT_EQ(app_.shell_.notifications()[0].body, "in background");
}

TEST_F(AttentionTest, AHiddenWindowIsNeverFocusedAndAFailedReadMeansNotFocused) {
  window_->visible = false;
  window_->focused = true;  // stale flag of a hidden window
  expect_ok(R"({"count":1,"note":{"title":"hidden"}})");
  EXPECT_EQ(notification_count(), 1u);

  // Moves past the throttle, so that only the focus rule can decide about the next note.
  app_.clock_.advance(11s);
  window_->visible = true;
  // Both flags now say the window is in front, but they can't be read, and the note is shown
  // rather than lost.
  window_->failing.insert("snapshot");
  expect_ok(R"({"count":1,"note":{"title":"read failed"}})");
  EXPECT_EQ(notification_count(), 2u);
}

// Fixes the order of the steps: badge, tooltip and last_seen are done before the notification lock
// is taken, so they stand even though the call answers "busy".
TEST_F(AttentionTest, BrokenNotificationLockAnswersBusyAfterTheIndicators) {
  EXPECT_THROW(attention_.last_notified.with_lock([](auto&) { throw 1; }), int);
  const auto r = call(R"({"count":7,"note":{"title":"x"}})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), json("busy"));
  EXPECT_EQ(app_.shell_.badges().back(), 7u);
  EXPECT_EQ(tooltip(), "Corvane Portal \u2014 7 unread alerts");
  EXPECT_EQ(last_seen(), app_.clock_.now());
  EXPECT_EQ(notification_count(), 0u);
  // Without a note the lock is not needed.
  expect_ok(R"({"count":8})");
}

// The age is measured from the last accepted call: 599 seconds leave the page alone, and one more
// reaches 600 and sends it to the start address.
TEST_F(AttentionTest, StalePageCheckReloadsAtSixHundredSeconds) {
  expect_ok(R"({"count":1})");
  app_.clock_.advance(599s);
  stale_page_check(app_, attention_);
  EXPECT_EQ(window_->current_url, portal());

  app_.clock_.advance(1s);
  stale_page_check(app_, attention_);
  EXPECT_EQ(window_->current_url, kStart);
  EXPECT_EQ(last_seen(), app_.clock_.now());

  // Brought up again a minute later: the reload stamped last_seen, so nothing happens.
  window_->current_url = portal();
  app_.clock_.advance(60s);
  stale_page_check(app_, attention_);
  EXPECT_EQ(window_->current_url, portal());
}

// While last_seen is unset there is no age to measure, so neither check acts even after a day.
TEST_F(AttentionTest, StalePageCheckNeverReloadsBeforeTheFirstCall) {
  app_.clock_.advance(24h);
  stale_page_check(app_, attention_);
  watchdog_check(app_, attention_);
  EXPECT_EQ(window_->current_url, portal());
  EXPECT_FALSE(last_seen());
}

// No start address was stored for this second application, so there is nowhere to navigate to, but
// the time is stamped all the same.
TEST_F(AttentionTest, StalePageReloadWithoutStartAddressOnlyStamps) {
  test::FakeApp other;
  auto w = other.make_main_window(portal());
  Attention empty;
  stale_page_reload(other, empty);
  EXPECT_EQ(w->current_url, portal());
  EXPECT_TRUE(*empty.last_seen.with_lock([](auto& v) { return v.has_value(); }));
  // A failing navigation is ignored and still stamps.
  window_->failing.insert("navigate");
  app_.clock_.advance(5s);
  stale_page_reload(app_, attention_);
  EXPECT_EQ(last_seen(), app_.clock_.now());
}

// A single call stamps last_seen and the clock then runs on for thirty pauses. Focus alone holds
// the reload back, as the first check after losing it reloads at once.
TEST_F(AttentionTest, WatchdogNeverReloadsAVisibleFocusedWindow) {
  expect_ok(R"({"count":1})");
  window_->visible = true;
  window_->focused = true;
  for (int i = 0; i < 30; ++i) {
    app_.clock_.advance(kWatchdogPause);
    watchdog_check(app_, attention_);
  }
  EXPECT_EQ(window_->current_url, portal());
  // The user leaves it: the next check reloads it in the background, without showing it.
  window_->focused = false;
  // Empties the log so that the count of "window.show" covers the reload only.
  app_.shell_.clear_log();
  app_.clock_.advance(kWatchdogPause);
  watchdog_check(app_, attention_);
  EXPECT_EQ(window_->current_url, kStart);
  const auto log = app_.shell_.log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "window.show"), 0);
}

// The watchdog spares the page only when the window is known to be both visible and focused; a
// window that can't be read counts as out of view.
TEST_F(AttentionTest, WatchdogOutOfViewRule) {
  const struct {
    const char* what;
    bool visible;
    bool focused;
    const char* failing;
    bool reloads;
  } cases[] = {
      {"hidden", false, false, "", true},
      {"visible in the background", true, false, "", true},
      {"visible and focused", true, true, "", false},
      {"the window cannot be read", true, true, "snapshot", true},
  };
  for (const auto& c : cases) {
    // The address must be the portal again before the call below, which would otherwise be refused
    // after a case that reloaded. That call stamps last_seen afresh, so each case starts its own
    // 600 seconds.
    window_->current_url = portal();
    window_->failing.clear();
    if (*c.failing) window_->failing.insert(c.failing);
    window_->visible = c.visible;
    window_->focused = c.focused;
    expect_ok(R"({"count":1})");
    app_.clock_.advance(599s);
    watchdog_check(app_, attention_);
    EXPECT_EQ(window_->current_url, portal()) << c.what << " (599 s)";
    app_.clock_.advance(1s);
    watchdog_check(app_, attention_);
    EXPECT_EQ(window_->current_url, c.reloads ? kStart : portal()) << c.what;
  }
}

TEST_F(AttentionTest, FullRoadThroughTheBridge) {
  bridge::Bridge bridge("HelloWorldHelloWorld", bridge::PermissionTable::for_application().value(),
                        [](std::string_view) {});
  bridge.register_command("attention", make_attention_command(app_, attention_));
  // Hidden, so the note isn't dropped by the focus rule.
  window_->visible = false;

  base::SchemeRequest request;
  request.method = "POST";
  request.uri = "corvane-ipc://localhost/attention";
  request.window_label = "main";
  request.headers = {{"content-type", "application/json"},
                     {"corvane-invoke-key", "HelloWorldHelloWorld"},
                     {"origin", std::string(config::kPortalOrigin)},
                     {"corvane-callback", "1"},
                     {"corvane-error", "2"}};
  const std::string body = R"({"count":3,"note":{"title":"New alert","body":"Case 7 was updated"}})";
  request.body.assign(body.begin(), body.end());
  std::vector<base::SchemeResponse> answers;
  bridge.handle_request(request, [&](base::SchemeResponse r) { answers.push_back(std::move(r)); });
  // The answer is expected by the time handle_request returns, so the test doesn't wait for it.
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(std::string(answers[0].body.begin(), answers[0].body.end()), "null");
  EXPECT_EQ(app_.shell_.badges().back(), 3u);
  EXPECT_EQ(tooltip(), "Corvane Portal \u2014 3 unread alerts");
  ASSERT_EQ(notification_count(), 1u);
  EXPECT_EQ(app_.shell_.notifications()[0].title, "New alert");

  // The connecting page is refused by the permission table before the command runs.
  request.headers["origin"] = "corvane-app://localhost";
  bridge.handle_request(request, [&](base::SchemeResponse r) { answers.push_back(std::move(r)); });
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(std::string(answers[1].body.begin(), answers[1].body.end()),
            "\"Command attention not allowed by ACL\"");
  // The one entry is from the first request.
  EXPECT_EQ(app_.shell_.badges().size(), 1u);
}

}  // namespace
}  // namespace corvane::portal

// The display-free pieces of the find bar, the zoom input and the load-failure mapping.
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "shell/linux/find_bar.h"
#include "shell/linux/load_failure.h"
#include "shell/linux/zoom_input.h"

namespace corvane::shell::linux_backend {
namespace {

// The third argument decides what an empty result says: with no matches, false gives no text and
// true gives "No matches". A position past the total is cut to the total, and position 0, no
// current match, shows the bare count.
TEST(FindBarCount, StatusTextAndWrappingMoves) {
  EXPECT_EQ(find_status_text(0, 0, false), "");
  EXPECT_EQ(find_status_text(0, 0, true), "No matches");
  EXPECT_EQ(find_status_text(1, 3, true), "1 of 3");
  EXPECT_EQ(find_status_text(3, 3, true), "3 of 3");
  EXPECT_EQ(find_status_text(5, 3, true), "3 of 3");  // the page lost matches since
  EXPECT_EQ(find_status_text(0, 3, true), "3 matches");

  struct Case {
    unsigned current, total;
    bool backwards;
    unsigned next;
  };
  // Positions count from 1 and wrap at both ends, so 3 of 3 goes forward to 1 and 1 of 3 goes back
  // to 3. From 0 the move enters at the near end, a stale 7 of 3 wraps to 1, and a total of 0 must
  // stay 0.
  const Case cases[] = {
      {1, 3, false, 2}, {2, 3, false, 3}, {3, 3, false, 1}, {1, 3, true, 3},  {3, 3, true, 2},
      {0, 3, false, 1}, {0, 3, true, 3},  {7, 3, false, 1}, {1, 1, false, 1}, {1, 0, false, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(next_match_position(c.current, c.total, c.backwards), c.next)
        << c.current << "/" << c.total << (c.backwards ? " back" : "");
}

TEST(ZoomInput, KeysWithControlOnly) {
  struct Case {
    guint keyval;
    guint state;
    std::optional<ZoomChange> change;
  };
  // Shift beside Control is accepted for plus, which many layouts only reach with Shift. Alt rules
  // the key out even when Control is held too.
  const Case cases[] = {
      {GDK_KEY_plus, GDK_CONTROL_MASK | GDK_SHIFT_MASK, ZoomChange::In},
      {GDK_KEY_equal, GDK_CONTROL_MASK, ZoomChange::In},
      {GDK_KEY_KP_Add, GDK_CONTROL_MASK, ZoomChange::In},
      {GDK_KEY_minus, GDK_CONTROL_MASK, ZoomChange::Out},
      {GDK_KEY_KP_Subtract, GDK_CONTROL_MASK, ZoomChange::Out},
      {GDK_KEY_0, GDK_CONTROL_MASK, ZoomChange::Reset},
      {GDK_KEY_KP_0, GDK_CONTROL_MASK, ZoomChange::Reset},
      {GDK_KEY_plus, 0, std::nullopt},
      {GDK_KEY_minus, GDK_MOD1_MASK | GDK_CONTROL_MASK, std::nullopt},
      {GDK_KEY_0, GDK_MOD1_MASK, std::nullopt},
      {GDK_KEY_f, GDK_CONTROL_MASK, std::nullopt},
  };
  for (const Case& c : cases) {
    // Zeroed first, so the result can rest on nothing but the type, key and modifiers set below.
    GdkEventKey event{};
    event.type = GDK_KEY_PRESS;
    event.keyval = c.keyval;
    event.state = c.state;
    EXPECT_EQ(zoom_change_for_key(&event), c.change) << gdk_keyval_name(c.keyval) << " " << c.state;
  }
}

// One accumulator serves the whole test, so each expected value depends on the feeds before it.
// Negative deltas give positive steps.
TEST(ZoomInput, WheelNotchesAndSmoothDeltasBecomeWholeSteps) {
  ScrollZoomSteps steps;
  EXPECT_EQ(steps.feed(-1.0), 1);  // one notch up: in
  EXPECT_EQ(steps.feed(1.0), -1);
  // A touchpad: small deltas add up to a step, and the rest carries over.
  EXPECT_EQ(steps.feed(-0.4), 0);
  EXPECT_EQ(steps.feed(-0.4), 0);
  // The sum is now -1.2: one step goes out and 0.2 of a step stays for the next feed.
  EXPECT_EQ(steps.feed(-0.4), 1);
  EXPECT_EQ(steps.feed(-0.8), 1);     // 0.2 left over + 0.8
  EXPECT_EQ(steps.feed(1e300), -30);  // bounded
  // Not-a-number has no integer value, so it must yield no step.
  EXPECT_EQ(steps.feed(std::numeric_limits<double>::quiet_NaN()), 0);
}

TEST(LoadFailureKind, EngineErrorsMapToTheCoreKinds) {
  struct Case {
    GQuark domain;
    int code;
    LoadErrorKind kind;
  };
  // The domain is weighed before the code: a download error is Policy even when its code says
  // network, and code 1 of an unknown domain is Other. Cancellation is recognised in both the
  // WebKit and the GIO domain.
  const Case cases[] = {
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_TRANSPORT, LoadErrorKind::Network},
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_FAILED, LoadErrorKind::Network},
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED, LoadErrorKind::Cancelled},
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL, LoadErrorKind::Other},
      {WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE,
       LoadErrorKind::Policy},
      {WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_NETWORK, LoadErrorKind::Policy},
      {G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, LoadErrorKind::Network},
      {G_IO_ERROR, G_IO_ERROR_TIMED_OUT, LoadErrorKind::Network},
      {G_IO_ERROR, G_IO_ERROR_CANCELLED, LoadErrorKind::Cancelled},
      {G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND, LoadErrorKind::Network},
      {G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE, LoadErrorKind::Tls},
      {g_quark_from_static_string("some-other-domain"), 1, LoadErrorKind::Other},
  };
  for (const Case& c : cases) {
    // Every case carries the same message, so the mapping cannot depend on the text.
    GError* error = g_error_new_literal(c.domain, c.code, "x");
    EXPECT_EQ(load_error_kind(error), c.kind) << g_quark_to_string(c.domain) << " " << c.code;
    g_error_free(error);
  }
  // A missing error still gets a kind, so callers need no null check.
  EXPECT_EQ(load_error_kind(nullptr), LoadErrorKind::Other);
}

}  // namespace
}  // namespace corvane::shell::linux_backend

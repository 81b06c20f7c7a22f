#include "portal/attention.h"

#include <algorithm>

#include "config/configuration.h"
#include "config/url.h"
#include "portal/attention_text.h"

namespace corvane::portal {
namespace {

using nlohmann::json;

bridge::CommandResult refuse(std::string_view text) { return std::unexpected(json(std::string(text))); }

// The calling page must be on the portal host over https; the port is the capability's business.
bool on_portal(std::string_view address) {
  const auto url = config::parse_url(address);
  return url && url->scheme == "https" && url->host == config::kPortalHost;
}

// Both the document the call is credited to (the request's Origin, or the committed document
// that posted the message) and the window's page: while a navigation is under way the window
// already reports its target, which must not vouch for the document still calling.
bool caller_on_portal(shell::Window& window, std::string_view caller) {
  const auto address = window.url();
  return address && on_portal(*address) && on_portal(caller);
}

// Visible and focused, in one read; a failed read counts as out of view.
bool in_view(shell::Window& window) {
  const auto state = window.snapshot();
  return state && state->visible && state->focused;
}

std::optional<base::TimePoint> read_last_seen(Attention& attention) {
  const auto seen = attention.last_seen.with_lock([](const std::optional<base::TimePoint>& v) { return v; });
  return seen ? *seen : std::nullopt;
}

}  // namespace

bridge::CommandHandler make_attention_command(base::AppHandle& app, Attention& attention) {
  return [&app, &attention](const bridge::CallContext& call,
                            const bridge::Arguments& args) -> bridge::CommandResult {
    auto read = read_attention_arguments(args);
    if (!read) return std::unexpected(json(read.error()));
    return run_attention(app, attention, call, *read);
  };
}

bridge::CommandResult run_attention(base::AppHandle& app, Attention& attention,
                                    const bridge::CallContext& call, const AttentionArguments& args) {
  const auto window = app.shell().find_window(call.window_label);
  if (!window || !caller_on_portal(*window, call.caller_address)) return refuse(kNotAllowed);

  (void)attention.last_seen.with_lock(
      [&](std::optional<base::TimePoint>& seen) { seen = app.clock().now(); });

  const std::uint32_t shown = std::min(args.count, kBadgeCap);
  (void)app.shell().set_badge(args.count == 0 ? std::nullopt : std::optional<std::uint32_t>(shown));
  if (const auto tray = app.shell().find_tray(std::string(config::kTrayId)))
    (void)tray->set_tooltip(tooltip_text(shown));

  if (!args.note) return json(nullptr);
  const Note& note = *args.note;

  const bool focused = in_view(*window);

  // The throttle decision, its stamp and the posting are one step under last_notified's lock.
  const bool locked = attention.last_notified.with_lock([&](std::optional<base::TimePoint>& last) {
    const auto now = app.clock().now();
    const bool throttled =
        last && std::chrono::floor<std::chrono::seconds>(now - *last) < kNotificationThrottle;
    if (focused || throttled) return;
    last = now;
    std::string title(kAttentionTitle);
    std::string body = clip_text(note.title, kTitleAloneLimit);
    if (note.body && !note.body->empty()) {
      title = clip_text(note.title, kTitleWithBodyLimit);
      body = clip_text(*note.body, kBodyLimit);
    }
    app.shell().post_notification(title, body);
  });
  if (!locked) return refuse(kBusy);
  return json(nullptr);
}

void store_start_url(shell::Window& window, Attention& attention) {
  const auto address = window.url();
  if (!address) return;
  (void)attention.start_url.with_lock([&](std::optional<std::string>& start) { start = *address; });
}

void stale_page_check(base::AppHandle& app, Attention& attention) {
  const auto seen = read_last_seen(attention);
  if (!seen) return;
  if (app.clock().now() - *seen >= kStalePageThreshold) stale_page_reload(app, attention);
}

void stale_page_reload(base::AppHandle& app, Attention& attention) {
  const auto start = attention.start_url.with_lock([](const std::optional<std::string>& v) { return v; });
  if (const auto window = app.find_main_window(); window && start && *start) (void)window->navigate(**start);
  (void)attention.last_seen.with_lock(
      [&](std::optional<base::TimePoint>& seen) { seen = app.clock().now(); });
}

void watchdog_check(base::AppHandle& app, Attention& attention) {
  const auto window = app.find_main_window();
  const bool seen_by_user = window && in_view(*window);
  const auto seen = read_last_seen(attention);
  if (!seen) return;
  if (!seen_by_user && app.clock().now() - *seen >= kStalePageThreshold) stale_page_reload(app, attention);
}

}  // namespace corvane::portal

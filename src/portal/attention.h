#pragma once
// `attention`: the portal page's unread count and notes, shown as the Dock/launcher badge, the
// tray tooltip and throttled notifications. Its allowed calls are the page's sign of life,
// which the stale-page rules use to send a silent window back through the connecting page.
#include <chrono>
#include <optional>
#include <string>

#include "base/app_handle.h"
#include "bridge/dispatch.h"
#include "portal/attention_arguments.h"
#include "portal/attention_guarded.h"
#include "shell/shell.h"

namespace corvane::portal {

inline constexpr std::string_view kAttentionCommand = "attention";
inline constexpr std::uint32_t kBadgeCap = 999;
inline constexpr std::chrono::seconds kNotificationThrottle{10};
inline constexpr std::chrono::seconds kStalePageThreshold{600};
// Pause of the stale-page watchdog before each check.
inline constexpr std::chrono::seconds kWatchdogPause{120};
inline constexpr std::size_t kTitleAloneLimit = 160;
inline constexpr std::size_t kTitleWithBodyLimit = 80;
inline constexpr std::size_t kBodyLimit = 240;

// The shared state of the indicators: three fields, each behind its own lock.
struct Attention {
  Guarded<std::optional<base::TimePoint>> last_notified;
  Guarded<std::optional<base::TimePoint>> last_seen;
  Guarded<std::optional<std::string>> start_url;
};

// The command as the bridge registers it.
bridge::CommandHandler make_attention_command(base::AppHandle& app, Attention& attention);

// The command's steps after its arguments were read. Failure values are "not allowed" or "busy".
bridge::CommandResult run_attention(base::AppHandle& app, Attention& attention,
                                    const bridge::CallContext& call, const AttentionArguments& args);

// Setup hook: stores the window's current address as the start address, if it can be read.
void store_start_url(shell::Window& window, Attention& attention);

// Run first by show main window: reloads when the page has been silent for 600 s or more.
void stale_page_check(base::AppHandle& app, Attention& attention);
// Sends the main window back to the start address and stamps last_seen.
void stale_page_reload(base::AppHandle& app, Attention& attention);
// One check of the stale-page watchdog (the app calls it every 120 s): reloads a window that
// is out of the user's view and silent for 600 s or more; never a visible, focused one.
void watchdog_check(base::AppHandle& app, Attention& attention);

}  // namespace corvane::portal

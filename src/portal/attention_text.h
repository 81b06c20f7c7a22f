#pragma once
// Texts of the unread indicators, and the clipping of page-supplied notification texts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/configuration.h"

namespace corvane::portal {

// Tray tooltip for a count of 0; also the default notification title.
inline constexpr std::string_view kAttentionTitle = config::kProductName;
inline constexpr std::string_view kTooltipSingular = "Corvane Portal \u2014 1 unread alert";
inline constexpr std::string_view kTooltipPluralPrefix = "Corvane Portal \u2014 ";
inline constexpr std::string_view kTooltipPluralSuffix = " unread alerts";
inline constexpr std::string_view kEllipsis = "\u2026";

// Page-visible refusals of `attention`.
inline constexpr std::string_view kNotAllowed = "not allowed";
inline constexpr std::string_view kBusy = "busy";

std::string tooltip_text(std::uint32_t shown);

// Drops control characters (U+0000..U+001F, U+007F..U+009F), keeps at most `max` characters
// (Unicode scalar values) and appends "…" when the text had more than `max` characters before
// the control characters were dropped. Invalid UTF-8 counts as U+FFFD.
std::string clip_text(std::string_view text, std::size_t max);

}  // namespace corvane::portal

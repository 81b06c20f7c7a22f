#pragma once
// The languages that text fields are spell-checked in: those of the user's locale.
#include <string>
#include <string_view>
#include <vector>

namespace corvane::app {

// Used when the locale names no language (C, POSIX, unset): the C locale's messages are English.
inline constexpr std::string_view kFallbackSpellCheckLanguage = "en_US";

// Dictionary names from LANGUAGE (a colon-separated list, first choice first) and then LANG:
// "de_DE.UTF-8@euro" gives "de_DE". Entries that name no language ("C", "POSIX", "C.UTF-8",
// empty) or are not of the form ll or ll_CC are skipped, and each language is listed once.
std::vector<std::string> spell_check_languages(std::string_view language, std::string_view lang);

}  // namespace corvane::app

/*
 * Turns the two locale strings into an ordered list of dictionary names without repeats. Each
 * colon-separated entry of the first string, then the whole second one, is cut, checked for shape
 * and appended only if new, so an earlier mention keeps its place. The list that comes back has at
 * least one name.
 */
#include "app/spell_check.h"

#include <algorithm>

namespace corvane::app {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(char c) { return is_alpha(c) || (c >= '0' && c <= '9'); }

// "ll", "lll", "ll_CC", "ll_CCC" (a region may be digits, as in "es_419").
bool is_language_name(std::string_view name) {
  const auto underscore = name.find('_');
  // With no underscore, `underscore` is npos and substr takes the whole name, so "de" is checked
  // as a bare language.
  const std::string_view language = name.substr(0, underscore);
  if (language.size() < 2 || language.size() > 3 || !std::all_of(language.begin(), language.end(), is_alpha))
    return false;
  if (underscore == std::string_view::npos) return true;
  const std::string_view region = name.substr(underscore + 1);
  // "de_" fails here on its empty region, and "de_DE_x" on its length.
  return region.size() >= 2 && region.size() <= 3 && std::all_of(region.begin(), region.end(), is_alnum);
}

void add_locale(std::string_view locale, std::vector<std::string>& out) {
  // Drop the character set and the modifier: ll_CC.codeset@modifier.
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (!is_language_name(locale)) return;  // C, POSIX and anything malformed
  const std::string name(locale);
  if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
}

}  // namespace

std::vector<std::string> spell_check_languages(std::string_view language, std::string_view lang) {
  std::vector<std::string> out;
  while (!language.empty()) {
    const auto colon = language.find(':');
    add_locale(language.substr(0, colon), out);
    // "de_DE:" leaves an empty rest, which ends the loop.
    language = colon == std::string_view::npos ? std::string_view() : language.substr(colon + 1);
  }
  add_locale(lang, out);
  if (out.empty()) out.emplace_back(kFallbackSpellCheckLanguage);
  return out;
}

}  // namespace corvane::app

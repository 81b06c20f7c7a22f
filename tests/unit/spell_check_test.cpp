/*
 * Runs pairs of a language list and a locale through spell_check_languages and compares the whole
 * result, so order and repeats count too.
 */
#include "app/spell_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::app {
namespace {

TEST(SpellCheckLanguages, FromLanguageListThenLang) {
  struct Case {
    std::string language;
    std::string lang;
    std::vector<std::string> expected;
  };
  using V = std::vector<std::string>;
  // List entries come first, then the locale cut at its dot, each name once: "nl" with
  // "de_DE.UTF-8" gives nl, de_DE, while "fr_CA.UTF-8" adds nothing to a list that already has
  // fr_CA.
  const Case cases[] = {
      {"", "en_US.UTF-8", V{"en_US"}},
      {"", "de_DE.UTF-8@euro", V{"de_DE"}},
      {"", "pt_BR", V{"pt_BR"}},
      {"", "es_419.UTF-8", V{"es_419"}},
      {"fr_CA:fr:en", "fr_CA.UTF-8", V{"fr_CA", "fr", "en"}},
      {"nl", "de_DE.UTF-8", V{"nl", "de_DE"}},
      {"de_DE:::de_DE", "", V{"de_DE"}},
      // No language named: English, the C locale's own.
      {"", "", V{"en_US"}},
      {"", "C", V{"en_US"}},
      {"", "C.UTF-8", V{"en_US"}},
      {"", "POSIX", V{"en_US"}},
      {"C", "C.UTF-8", V{"en_US"}},
      // Malformed entries are skipped, not passed on.
      {"../../etc:x:english:en_US_POSIX:d3_DE", "en_GB.UTF-8", V{"en_GB"}},
      {"en_U", "", V{"en_US"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(spell_check_languages(c.language, c.lang), c.expected) << c.language << " / " << c.lang;
}

}  // namespace
}  // namespace corvane::app

#pragma once
// Shell-style wildcard patterns for window and web-view labels: "*" any run of characters,
// "?" one character, "[abc]", "[a-z]", "[!x]" a class, "\" escapes the next character.
// Everything else matches itself, so "main" matches the label "main" only.
#include <string_view>

namespace corvane::bridge {

bool label_matches(std::string_view pattern, std::string_view label);

}  // namespace corvane::bridge

#include "bridge/label_pattern.h"

#include <cstddef>
#include <optional>

namespace corvane::bridge {
namespace {

// Matches one bracket class starting at pattern[p] == '['. Returns the index just past the
// closing ']' and whether `c` is in the class; nullopt when the class is not closed (then the
// '[' is an ordinary character).
struct ClassMatch {
  std::size_t end;
  bool matched;
};

std::optional<ClassMatch> match_class(std::string_view pattern, std::size_t p, char c) {
  std::size_t i = p + 1;
  bool negate = false;
  if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
    negate = true;
    ++i;
  }
  bool matched = false;
  bool first = true;
  while (i < pattern.size()) {
    char lo = pattern[i];
    if (lo == ']' && !first) return ClassMatch{i + 1, matched != negate};
    first = false;
    if (lo == '\\' && i + 1 < pattern.size()) lo = pattern[++i];
    char hi = lo;
    if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
      hi = pattern[i + 2];
      if (hi == '\\' && i + 3 < pattern.size()) {
        hi = pattern[i + 3];
        ++i;
      }
      i += 2;
    }
    const auto uc = static_cast<unsigned char>(c);
    if (static_cast<unsigned char>(lo) <= uc && uc <= static_cast<unsigned char>(hi)) matched = true;
    ++i;
  }
  return std::nullopt;
}

}  // namespace

bool label_matches(std::string_view pattern, std::string_view label) {
  // Iterative matcher with one back-tracking point for the most recent "*": linear in practice
  // and never recursive, whatever the pattern.
  std::size_t p = 0;
  std::size_t s = 0;
  std::optional<std::size_t> star_p;
  std::size_t star_s = 0;
  while (s < label.size()) {
    bool advanced = false;
    if (p < pattern.size()) {
      const char pc = pattern[p];
      if (pc == '*') {
        star_p = ++p;
        star_s = s;
        continue;
      }
      if (pc == '?') {
        ++p;
        ++s;
        advanced = true;
      } else if (pc == '[') {
        if (auto m = match_class(pattern, p, label[s])) {
          if (m->matched) {
            p = m->end;
            ++s;
            advanced = true;
          }
        } else if (label[s] == '[') {
          ++p;
          ++s;
          advanced = true;
        }
      } else {
        char literal = pc;
        std::size_t width = 1;
        if (pc == '\\' && p + 1 < pattern.size()) {
          literal = pattern[p + 1];
          width = 2;
        }
        if (literal == label[s]) {
          p += width;
          ++s;
          advanced = true;
        }
      }
    }
    if (advanced) continue;
    if (!star_p) return false;
    p = *star_p;
    s = ++star_s;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace corvane::bridge

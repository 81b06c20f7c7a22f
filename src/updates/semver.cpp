/*
 * Turns version text into a SemVer and back, and ranks two versions. Parsing cuts the text from
 * the right, build metadata first, then pre-release, and must be left with three numbers; the
 * first part that breaks a rule makes the whole result nullopt. Ranking relies on what parsing has
 * enforced: numeric pre-release identifiers are compared by length, which would misrank a SemVer
 * filled in by hand with leading zeros.
 */
#include "updates/semver.h"

#include <algorithm>
#include <charconv>

namespace corvane::updates {
namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (!is_digits(s)) return std::nullopt;
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  std::uint64_t value = 0;
  // Overflow comes back through ec, so 18446744073709551615 is accepted and 18446744073709551616
  // is rejected rather than wrapped.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Keeps empty parts, so "1..2" gives "1", "" and "2", and an empty text gives one empty part; the
// callers depend on this to reject stray dots. The parts are views into the text behind s.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// Identifiers: non-empty, [0-9A-Za-z-]; numeric pre-release identifiers have no leading zero.
std::optional<std::vector<std::string>> parse_identifiers(std::string_view s, bool numeric_rule) {
  std::vector<std::string> out;
  for (const auto part : split(s, '.')) {
    if (part.empty() || !std::all_of(part.begin(), part.end(), is_identifier_char)) return std::nullopt;
    // Applies to all-digit identifiers only: "01" fails, while "0" and "01a" pass.
    if (numeric_rule && is_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
    out.emplace_back(part);
  }
  return out;
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool a_num = is_digits(a);
  const bool b_num = is_digits(b);
  // Nothing is converted to an integer, so identifiers too long for 64 bits still rank: "9" is
  // below "10" by length.
  if (a_num && b_num) {
    // No leading zeros, so the longer number is the larger; equal lengths compare as text.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (a_num) return std::strong_ordering::less;
  if (b_num) return std::strong_ordering::greater;
  // Byte order puts upper case before lower, so "Beta" ranks below "alpha".
  return a.compare(b) <=> 0;
}

}  // namespace

std::string SemVer::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  auto append = [&out](char lead, const std::vector<std::string>& ids) {
    if (ids.empty()) return;
    out += lead;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i) out += '.';
      out += ids[i];
    }
  };
  append('-', pre_release);
  append('+', build);
  return out;
}

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  // The plus is handled first because build metadata may hold hyphens: in "1.0.0+a-b", looking for
  // the dash first would cut inside the build part.
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    auto build = parse_identifiers(rest.substr(plus + 1), false);
    if (!build) return std::nullopt;
    v.build = std::move(*build);
    rest = rest.substr(0, plus);
  }
  // Only the first hyphen separates, so "1.0.0-x-y" has the single identifier "x-y".
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    auto pre = parse_identifiers(rest.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre_release = std::move(*pre);
    rest = rest.substr(0, dash);
  }
  const auto core = split(rest, '.');
  if (core.size() != 3) return std::nullopt;
  const auto major = parse_number(core[0]);
  const auto minor = parse_number(core[1]);
  const auto patch = parse_number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string_view strip_leading_v(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return text;
}

std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above any of its pre-releases.
  if (a.pre_release.empty() != b.pre_release.empty())
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  const auto shared = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < shared; ++i)
    if (auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  // For 1.0.0-alpha against 1.0.0-alpha.1 the one shared identifier is equal, so the longer list
  // ranks higher.
  return a.pre_release.size() <=> b.pre_release.size();
}

bool differs(const SemVer& a, const SemVer& b) { return !(a == b); }

}  // namespace corvane::updates

#pragma once
// Semantic Versioning 2.0.0: parsing and precedence, as the updater compares releases.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::updates {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers, empty when none
  std::vector<std::string> build;        // build metadata identifiers, empty when none

  std::string to_string() const;
  // Structural equality includes build metadata; precedence does not (see compare_precedence).
  bool operator==(const SemVer&) const = default;
};

// Parses a full MAJOR.MINOR.PATCH[-PRE][+BUILD] text, rejecting leading zeros, empty
// identifiers and numbers that do not fit 64 bits.
std::optional<SemVer> parse_semver(std::string_view text);

// Removes every leading "v" (release tags are often written v1.2.3).
std::string_view strip_leading_v(std::string_view text);

// Precedence: build metadata is ignored.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);

// True when the versions differ in any part, build metadata included.
bool differs(const SemVer& a, const SemVer& b);

}  // namespace corvane::updates

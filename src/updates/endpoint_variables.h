#pragma once
// Fills the variables an update endpoint URL may carry ({{current_version}}, {{target}},
// {{arch}}, {{bundle_type}}, also in their percent-encoded form).
#include <string>
#include <string_view>

#include "updates/update_target.h"

namespace corvane::updates {

// Percent-encodes control characters, DEL, bytes outside ASCII and "+" (as %XX, upper-case
// hexadecimal); everything else stays as it is.
std::string encode_version_for_url(std::string_view version);

// Replaces the encoded variables first, then the plain ones, each everywhere it occurs.
std::string substitute_endpoint_variables(std::string_view endpoint, std::string_view current_version,
                                          const UpdateTarget& target);

}  // namespace corvane::updates

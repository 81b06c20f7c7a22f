#pragma once
// Moves a finished file into place without ever replacing what is already there.
#include <string>

#include "shell/result.h"

namespace corvane::shell::linux_backend {

// Renames `from` to `to` within one file system. Fails, leaving both paths untouched, when
// something exists at `to` (even if it appears between a check and the move).
Status move_without_replacing(const std::string& from, const std::string& to);

}  // namespace corvane::shell::linux_backend

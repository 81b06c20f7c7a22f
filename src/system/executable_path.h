#pragma once
// The program file of the running process, as the login item must start it.
#include <filesystem>

#include "base/result.h"

namespace corvane::system {

// The canonical (links resolved) absolute path of the running executable.
Result<std::filesystem::path> running_executable();

}  // namespace corvane::system

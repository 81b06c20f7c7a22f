#pragma once
// Starting the relaunched application: a new process from a path and an argument list.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "shell/result.h"

namespace corvane::updates {

using ProcessLauncher =
    std::function<Status(const std::filesystem::path& program, const std::vector<std::string>& args)>;

// posix_spawn with an argument vector (no shell), the environment inherited and a clean
// signal mask; does not wait for the child.
Status spawn_process(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace corvane::updates

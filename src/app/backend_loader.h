#pragma once
// Loads the window backend module and makes the shell from it.
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "shell/backend_module.h"
#include "shell/shell.h"

namespace corvane::app {

// Loads `module` (an absolute path) and asks it for the shell. The module stays loaded for the
// life of the process. Every failure comes back as one line of text, the module's path in it.
Result<std::unique_ptr<shell::Shell>> load_backend(
    const std::filesystem::path& module, std::string_view interface_id = shell::build::kBackendInterfaceId);

// The module in the running executable's own folder: never a search path, never the current
// folder, so nobody can slip another library in through the environment.
Result<std::unique_ptr<shell::Shell>> load_backend_beside_executable();

}  // namespace corvane::app

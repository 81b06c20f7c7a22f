#pragma once
// The window backend ships as a module beside the executable, loaded only once this process
// is the running instance: a second launch never maps the window system's libraries.
#include <cstddef>

#include "shell/backend_module_build.h"
#include "shell/shell.h"

namespace corvane::shell {

// The module's one exported function.
inline constexpr char kBackendEntryName[] = "corvane_make_shell";

// Makes the shell on the calling thread, which then runs its loop. `interface_id` is the
// loader's build::kBackendInterfaceId; a module built against another one refuses. On failure
// it returns nullptr and writes why into `error` (a NUL-terminated text, cut to fit).
using BackendEntry = Shell* (*)(const char* interface_id, char* error, std::size_t error_size);

}  // namespace corvane::shell

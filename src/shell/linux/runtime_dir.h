#pragma once
// The web-process sandbox needs XDG_RUNTIME_DIR; without it the web process crash-loops.
#include <string>

#include "base/result.h"

namespace corvane::shell::linux_backend {

// Leaves a set XDG_RUNTIME_DIR alone when it names a folder this process can write in.
// Otherwise (unset, gone, not a folder, another user's) makes (or reuses) a private folder only this
// user can enter, /tmp/<name>-<uid> (a fresh random one if that name is taken by something
// else), and sets XDG_RUNTIME_DIR to it. Returns the folder in use. Call before any thread
// that reads the environment is started, and before WebKit starts a process.
Result<std::string> ensure_runtime_dir(const std::string& name);

}  // namespace corvane::shell::linux_backend

#pragma once
// Folders that must be folders all the way down before the web engine starts: its sandbox binds
// them into the web process, and one that is anything else ends the web process at launch.
#include <string>

#include "base/result.h"

namespace corvane::shell::linux_backend {

// Makes the absolute folder `path` and every missing folder above it, new ones closed to others
// (0700); a link to a folder counts as that folder. Fails naming the first one on the way that
// is something else (a file, a link to nothing) or cannot be made, and what is wrong there.
Status make_folder_path(const std::string& path);

}  // namespace corvane::shell::linux_backend

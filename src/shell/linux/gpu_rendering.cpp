/*
 * Scans the device directory entry by entry, stopping at the first match.
 */
#include "shell/linux/gpu_rendering.h"

#include <filesystem>
#include <system_error>

namespace corvane::shell::linux_backend {

bool gpu_render_node_present() {
  std::error_code error;
  // A missing or unreadable directory sets error instead of throwing, so the answer is false.
  for (std::filesystem::directory_iterator it("/dev/dri", error), end; !error && it != end;
       it.increment(error))
    if (it->path().filename().string().starts_with("renderD")) return true;
  return false;
}

}  // namespace corvane::shell::linux_backend

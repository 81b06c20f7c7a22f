/*
 * Resolves /proc/self/exe, the kernel's link to the program of the calling process, and reports
 * failure as a message.
 */
#include "system/executable_path.h"

#include <system_error>

namespace corvane::system {

Result<std::filesystem::path> running_executable() {
  std::error_code ec;
  auto path = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return fail("could not find the running executable: " + ec.message());
  return path;
}

}  // namespace corvane::system

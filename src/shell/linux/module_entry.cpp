// The backend module's only exported function.
#include <algorithm>
#include <string_view>
#include <type_traits>

#include "shell/backend_module.h"
#include "shell/linux/linux_shell.h"

namespace {

void report(std::string_view why, char* error, std::size_t error_size) {
  if (!error || error_size == 0) return;
  const std::size_t n = std::min(why.size(), error_size - 1);
  why.copy(error, n);
  error[n] = '\0';
}

}  // namespace

extern "C" __attribute__((visibility("default"))) corvane::shell::Shell* corvane_make_shell(
    const char* interface_id, char* error, std::size_t error_size) {
  static_assert(std::is_same_v<decltype(&corvane_make_shell), corvane::shell::BackendEntry>);
  // Before anything else: a module from another build may disagree on every type it hands out.
  if (!interface_id || std::string_view(interface_id) != corvane::shell::build::kBackendInterfaceId) {
    report("it was built for another version of the app", error, error_size);
    return nullptr;
  }
  auto shell = corvane::shell::linux_backend::make_linux_shell();
  if (!shell) {
    report(shell.error(), error, error_size);
    return nullptr;
  }
  return shell->release();
}

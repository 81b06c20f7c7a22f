#include "app/backend_loader.h"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <string>

#include "app/module_file_check.h"
#include "shell/startup_trace.h"
#include "system/executable_path.h"

namespace corvane::app {
namespace {

// The loader's messages may span lines; the caller reports one.
std::string one_line(std::string text) {
  std::ranges::replace(text, '\n', ' ');
  return text;
}

std::string last_load_error() {
  const char* error = ::dlerror();
  return error ? one_line(error) : std::string("unknown error");
}

}  // namespace

Result<std::unique_ptr<shell::Shell>> load_backend(const std::filesystem::path& module,
                                                   std::string_view interface_id) {
  const std::string where = module.string();
  if (!module.is_absolute()) return fail("the window backend path is not absolute: " + where);
  if (auto whole = check_loadable_file(module); !whole)
    return fail("cannot load the window backend " + where + ": " + whole.error());
  // Resolve everything now: a module missing a symbol must fail here, not at some later call.
  void* handle = ::dlopen(where.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return fail("cannot load the window backend: " + last_load_error());
  shell::trace_startup("backend-mapped");
  auto entry = reinterpret_cast<shell::BackendEntry>(::dlsym(handle, shell::kBackendEntryName));
  // Nothing is unloaded again on failure: the libraries it brought may have started threads,
  // and the process is about to end anyway.
  if (!entry) {
    return fail("the window backend " + where + " has no entry point " + shell::kBackendEntryName);
  }
  std::array<char, 512> error{};
  const std::string id(interface_id);
  shell::Shell* made = entry(id.c_str(), error.data(), error.size());
  if (!made) {
    error.back() = '\0';
    std::string why = one_line(error.data());
    if (why.empty()) why = "no reason given";
    return fail("the window backend " + where + " could not start: " + why);
  }
  // The module stays for good: the shell's code lives in it.
  return std::unique_ptr<shell::Shell>(made);
}

Result<std::unique_ptr<shell::Shell>> load_backend_beside_executable() {
  auto executable = system::running_executable();
  if (!executable) return fail(executable.error());
  return load_backend(executable->parent_path() / shell::build::kBackendModuleFile);
}

}  // namespace corvane::app

/*
 * Wraps dlopen and dlsym so that a failure comes back as an error naming the library.
 */
#include "updates/shared_library.h"

#include <dlfcn.h>

namespace corvane::updates {

Result<SharedLibrary> SharedLibrary::open(const std::string& soname) {
  // RTLD_NOW resolves undefined symbols here, so an unresolved one fails the open, not a later
  // call.
  void* handle = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* error = ::dlerror();
    return fail("cannot load " + soname + (error ? std::string(": ") + error : std::string()));
  }
  return SharedLibrary(handle, soname);
}

Result<void*> SharedLibrary::lookup(const char* name) const {
  ::dlerror();
  void* address = ::dlsym(handle_, name);
  if (!address) return fail(soname_ + " has no " + name);
  return address;
}

}  // namespace corvane::updates

#pragma once
// A system library opened at run time, for code that only some runs need: the process then
// maps it, and everything it depends on, only when that code first runs.
#include <string>

#include "shell/result.h"

namespace corvane::updates {

class SharedLibrary {
 public:
  // By soname, as the dynamic loader would find a library the program was linked against.
  // The library stays loaded for the life of the process.
  static Result<SharedLibrary> open(const std::string& soname);

  // The address of `name`, cast to the function type F.
  template <class F>
  Result<F> function(const char* name) const {
    auto address = lookup(name);
    if (!address) return fail(address.error());
    return reinterpret_cast<F>(*address);
  }

  const std::string& soname() const { return soname_; }

 private:
  SharedLibrary(void* handle, std::string soname) : handle_(handle), soname_(std::move(soname)) {}
  Result<void*> lookup(const char* name) const;

  void* handle_ = nullptr;
  std::string soname_;
};

}  // namespace corvane::updates

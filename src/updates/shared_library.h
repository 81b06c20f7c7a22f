#pragma once
// A system library opened at run time, for code that only some runs need: the process then
// maps it, and everything it depends on, only when that code first runs.
#include <string>
#include <utility>

#include "base/result.h"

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

// Fills a table of function pointers from one library. A missing symbol leaves its slot
// untouched and the first one missing is reported, so a table is bound whole or not at all.
class SymbolBinder {
 public:
  explicit SymbolBinder(const SharedLibrary& library) : library_(library) {}

  template <class F>
  void bind(F& slot, const char* name) {
    auto address = library_.function<F>(name);
    if (address)
      slot = *address;
    else if (missing_.empty())
      missing_ = std::move(address.error());
  }

  // Success when every symbol bound so far was found.
  Status status() const {
    if (!missing_.empty()) return fail(missing_);
    return {};
  }

 private:
  const SharedLibrary& library_;
  std::string missing_;
};

}  // namespace corvane::updates

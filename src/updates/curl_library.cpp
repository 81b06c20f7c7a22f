#include "updates/curl_library.h"

#include <type_traits>

#include "updates/shared_library.h"

namespace corvane::updates {
namespace {

Result<CurlLibrary> open_curl() {
  auto library = SharedLibrary::open(CORVANE_CURL_SONAME);
  if (!library) return fail(library.error());
  CurlLibrary api;
  std::string missing;
  auto bind = [&](auto& slot, const char* name) {
    auto address = library->function<std::remove_reference_t<decltype(slot)>>(name);
    if (address)
      slot = *address;
    else if (missing.empty())
      missing = address.error();
  };
  decltype(&::curl_global_init) global_init = nullptr;
  bind(global_init, "curl_global_init");
  bind(api.easy_init, "curl_easy_init");
  bind(api.easy_setopt, "curl_easy_setopt");
  bind(api.easy_perform, "curl_easy_perform");
  bind(api.easy_getinfo, "curl_easy_getinfo");
  bind(api.easy_cleanup, "curl_easy_cleanup");
  bind(api.easy_strerror, "curl_easy_strerror");
  bind(api.slist_append, "curl_slist_append");
  bind(api.slist_free_all, "curl_slist_free_all");
  if (!missing.empty()) return fail(missing);
  if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return fail("libcurl could not be initialised");
  return api;
}

}  // namespace

Result<const CurlLibrary*> curl_library() {
  // Thread-safe once: the first caller opens it, the others wait for that.
  static const Result<CurlLibrary> loaded = open_curl();
  if (!loaded) return fail("the updater cannot make requests: " + loaded.error());
  return &*loaded;
}

}  // namespace corvane::updates

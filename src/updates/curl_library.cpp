/*
 * Loads libcurl at run time, resolves the functions the updater calls into a table and initialises
 * the library. The outcome, table or error, is kept for the whole process, so a failed load is not
 * retried.
 */
#include "updates/curl_library.h"

#include "updates/shared_library.h"

namespace corvane::updates {
namespace {

Result<CurlLibrary> open_curl() {
  auto library = SharedLibrary::open(CORVANE_CURL_SONAME);
  if (!library) return fail(library.error());
  CurlLibrary api;
  SymbolBinder binder(*library);
  // Kept out of the table because it is called just once, here.
  decltype(&::curl_global_init) global_init = nullptr;
  binder.bind(global_init, "curl_global_init");
  binder.bind(api.easy_init, "curl_easy_init");
  binder.bind(api.easy_setopt, "curl_easy_setopt");
  binder.bind(api.easy_perform, "curl_easy_perform");
  binder.bind(api.easy_getinfo, "curl_easy_getinfo");
  binder.bind(api.easy_cleanup, "curl_easy_cleanup");
  binder.bind(api.easy_strerror, "curl_easy_strerror");
  binder.bind(api.slist_append, "curl_slist_append");
  binder.bind(api.slist_free_all, "curl_slist_free_all");
  // Must come before the call below, which goes through a pointer that was just bound.
  if (auto bound = binder.status(); !bound) return fail(bound.error());
  if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return fail("libcurl could not be initialised");
  return api;
}

}  // namespace

Result<const CurlLibrary*> curl_library() {
  // Thread-safe once: the first caller opens it, the others wait for that.
  static const Result<CurlLibrary> loaded = open_curl();
  if (!loaded) return fail("the updater cannot make requests: " + loaded.error());
  // Points into the static result, so callers may keep it but do not own it.
  return &*loaded;
}

}  // namespace corvane::updates

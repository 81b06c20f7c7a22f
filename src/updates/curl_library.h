#pragma once
// libcurl, opened when the updater first makes a request: start-up and a second launch never
// map it and the thirty-odd libraries it brings (TLS, Kerberos, LDAP, ...).
#include <curl/curl.h>

#include "base/result.h"

namespace corvane::updates {

struct CurlLibrary {
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

// Opened and globally initialised once, from whichever thread asks first; the same table on
// every later call, or the same error when it could not be opened.
Result<const CurlLibrary*> curl_library();

}  // namespace corvane::updates

// libcurl, opened at run time.
//
// The program does not link libcurl: it and the libraries it pulls in (TLS,
// LDAP, SSH...) cost several milliseconds at every start, and most starts
// make no HTTP request. The library is opened on the first call of
// curlLibrary(), initialised once (curl_global_init) and never unloaded.
//
// Threads: curlLibrary() may be called from any thread; the first call
// loads, later ones return the same table. The table itself is immutable.
// The functions are libcurl's own, with libcurl's threading rules (one easy
// or multi handle used by one thread at a time).
#pragma once

#include <curl/curl.h>

namespace platform {

struct CurlLibrary {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_version_info) version_info = nullptr;
  decltype(&::curl_free) free = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

// The library with every call above bound and initialised, or null when it
// cannot be loaded (then no HTTP request can be made).
[[nodiscard]] const CurlLibrary* curlLibrary();

}  // namespace platform

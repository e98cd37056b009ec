#include "platform/curl_library.h"

#include <dlfcn.h>

#include <type_traits>

namespace platform {

const CurlLibrary* curlLibrary() {
  // A function-local static: loaded once even when threads race here.
  static const CurlLibrary* const loaded = []() -> const CurlLibrary* {
    void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    static CurlLibrary calls;
    bool complete = true;
    auto bind = [&](auto& call, const char* name) {
      // Function and object pointers share one representation here.
      call = reinterpret_cast<std::remove_reference_t<decltype(call)>>(dlsym(library, name));
      complete = complete && call != nullptr;
    };
    bind(calls.global_init, "curl_global_init");
    bind(calls.version_info, "curl_version_info");
    bind(calls.free, "curl_free");
    bind(calls.url, "curl_url");
    bind(calls.url_set, "curl_url_set");
    bind(calls.url_get, "curl_url_get");
    bind(calls.url_cleanup, "curl_url_cleanup");
    bind(calls.easy_init, "curl_easy_init");
    bind(calls.easy_setopt, "curl_easy_setopt");
    bind(calls.easy_perform, "curl_easy_perform");
    bind(calls.easy_getinfo, "curl_easy_getinfo");
    bind(calls.easy_strerror, "curl_easy_strerror");
    bind(calls.easy_cleanup, "curl_easy_cleanup");
    bind(calls.multi_init, "curl_multi_init");
    bind(calls.multi_add_handle, "curl_multi_add_handle");
    bind(calls.multi_remove_handle, "curl_multi_remove_handle");
    bind(calls.multi_perform, "curl_multi_perform");
    bind(calls.multi_poll, "curl_multi_poll");
    bind(calls.multi_info_read, "curl_multi_info_read");
    bind(calls.multi_cleanup, "curl_multi_cleanup");
    bind(calls.slist_append, "curl_slist_append");
    bind(calls.slist_free_all, "curl_slist_free_all");
    // The library stays loaded even when incomplete: unloading it is never
    // safe once a symbol of it may have been looked at.
    if (!complete || calls.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
    return &calls;
  }();
  return loaded;
}

}  // namespace platform

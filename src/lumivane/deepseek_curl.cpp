// Opens libcurl by its ABI name (the one its package has carried since 2006) and looks up
// each entry point once.
#include "lumivane/deepseek_curl.hpp"

#include <dlfcn.h>

#include <mutex>

#include "support/errors.hpp"

namespace lumivane::deepseek::detail {

namespace {

#if defined(__APPLE__)
constexpr const char* LIBRARY_NAME = "libcurl.4.dylib";
#else
constexpr const char* LIBRARY_NAME = "libcurl.so.4";
#endif

template <typename Function>
bool bind(void* library, const char* name, Function& entry) {
    entry = reinterpret_cast<Function>(::dlsym(library, name));
    return entry != nullptr;
}

// Null when the library or one of its entry points is missing.
const CurlLibrary* open_library() {
    void* library = ::dlopen(LIBRARY_NAME, RTLD_NOW | RTLD_LOCAL);
    if (!library) return nullptr;
    static CurlLibrary api;
    const bool complete =
        bind(library, "curl_global_init", api.global_init) && bind(library, "curl_url", api.url) &&
        bind(library, "curl_url_cleanup", api.url_cleanup) && bind(library, "curl_url_set", api.url_set) &&
        bind(library, "curl_url_get", api.url_get) && bind(library, "curl_free", api.free) &&
        bind(library, "curl_easy_init", api.easy_init) && bind(library, "curl_easy_cleanup", api.easy_cleanup) &&
        bind(library, "curl_easy_setopt", api.easy_setopt) && bind(library, "curl_easy_perform", api.easy_perform) &&
        bind(library, "curl_easy_getinfo", api.easy_getinfo) &&
        bind(library, "curl_slist_append", api.slist_append) &&
        bind(library, "curl_slist_free_all", api.slist_free_all);
    // The library stays loaded: its global state lives until the process ends.
    if (!complete) return nullptr;
    // Once, before any handle exists and before the parallel vision questions start.
    if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
    return &api;
}

}  // namespace

const CurlLibrary& curl() {
    static std::once_flag once;
    static const CurlLibrary* api = nullptr;
    std::call_once(once, [] { api = open_library(); });
    if (!api) throw DeepSeekError("Die HTTPS-Bibliothek libcurl ist nicht verfuegbar.");
    return *api;
}

}  // namespace lumivane::deepseek::detail

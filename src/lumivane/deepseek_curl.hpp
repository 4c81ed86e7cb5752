// libcurl as the HTTPS transport uses it, opened at the first address check or request
// instead of at start-up: most commands never talk to a model, and the library brings the
// whole TLS, HTTP/2 and Kerberos stack with it.
#pragma once

#include <curl/curl.h>

namespace lumivane::deepseek::detail {

// The libcurl entry points the transport calls, with libcurl's own signatures.
struct CurlLibrary {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_url) url;
    decltype(&::curl_url_cleanup) url_cleanup;
    decltype(&::curl_url_set) url_set;
    decltype(&::curl_url_get) url_get;
    decltype(&::curl_free) free;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_perform) easy_perform;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
};

// The library, opened and initialised once per process (thread-safe). DeepSeekError
// "Die HTTPS-Bibliothek libcurl ist nicht verfuegbar." when it cannot be loaded.
const CurlLibrary& curl();

}  // namespace lumivane::deepseek::detail

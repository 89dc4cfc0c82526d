// The libcurl functions the program calls, each opening libcurl at its first call. Their
// failure values are what libcurl itself returns when it cannot serve, so callers report a
// missing library as a failed transfer.

// The header's type-checking macros share these functions' names.
#define CURL_DISABLE_TYPECHECK
#include "platform/curl/lazy_curl.hpp"

#include <cstdarg>

namespace orvia::curl {

LazyLibrary& library() {
    static LazyLibrary curl(ORVIA_CURL_SONAME);
    return curl;
}

}  // namespace orvia::curl

using orvia::curl::library;

namespace {

constexpr const char* NOT_LOADED = "libcurl could not be loaded";

template <class T>
T real(const char* name) {
    return reinterpret_cast<T>(library().symbol(name));
}

}  // namespace

ORVIA_LAZY_FUNCTION(library(), CURLcode, curl_global_init, (long flags), (flags), CURLE_FAILED_INIT)
ORVIA_LAZY_FUNCTION(library(), CURL*, curl_easy_init, (), (), nullptr)
ORVIA_LAZY_VOID_FUNCTION(library(), curl_easy_cleanup, (CURL * curl), (curl))
ORVIA_LAZY_VOID_FUNCTION(library(), curl_easy_reset, (CURL * curl), (curl))
ORVIA_LAZY_FUNCTION(library(), CURLcode, curl_easy_perform, (CURL * curl), (curl), CURLE_FAILED_INIT)
ORVIA_LAZY_FUNCTION(library(), const char*, curl_easy_strerror, (CURLcode code), (code), NOT_LOADED)
ORVIA_LAZY_VOID_FUNCTION(library(), curl_free, (void* pointer), (pointer))

ORVIA_LAZY_FUNCTION(library(), curl_slist*, curl_slist_append, (curl_slist * list, const char* text), (list, text), nullptr)
ORVIA_LAZY_VOID_FUNCTION(library(), curl_slist_free_all, (curl_slist * list), (list))

ORVIA_LAZY_FUNCTION(library(), curl_mime*, curl_mime_init, (CURL * curl), (curl), nullptr)
ORVIA_LAZY_VOID_FUNCTION(library(), curl_mime_free, (curl_mime * mime), (mime))
ORVIA_LAZY_FUNCTION(library(), curl_mimepart*, curl_mime_addpart, (curl_mime * mime), (mime), nullptr)
ORVIA_LAZY_FUNCTION(library(), CURLcode, curl_mime_name, (curl_mimepart * part, const char* name), (part, name),
                    CURLE_FAILED_INIT)
ORVIA_LAZY_FUNCTION(library(), CURLcode, curl_mime_filename, (curl_mimepart * part, const char* name), (part, name),
                    CURLE_FAILED_INIT)
ORVIA_LAZY_FUNCTION(library(), CURLcode, curl_mime_type, (curl_mimepart * part, const char* type), (part, type),
                    CURLE_FAILED_INIT)
ORVIA_LAZY_FUNCTION(library(), CURLcode, curl_mime_data, (curl_mimepart * part, const char* data, size_t size),
                    (part, data, size), CURLE_FAILED_INIT)

ORVIA_LAZY_FUNCTION(library(), CURLSH*, curl_share_init, (), (), nullptr)
ORVIA_LAZY_FUNCTION(library(), CURLSHcode, curl_share_cleanup, (CURLSH * share), (share), CURLSHE_NOT_BUILT_IN)

ORVIA_LAZY_FUNCTION(library(), CURLU*, curl_url, (), (), nullptr)
ORVIA_LAZY_VOID_FUNCTION(library(), curl_url_cleanup, (CURLU * url), (url))
ORVIA_LAZY_FUNCTION(library(), CURLUcode, curl_url_get, (CURLU * url, CURLUPart part, char** out, unsigned int flags),
                    (url, part, out, flags), CURLUE_BAD_HANDLE)
ORVIA_LAZY_FUNCTION(library(), CURLUcode, curl_url_set, (CURLU * url, CURLUPart part, const char* text, unsigned int flags),
                    (url, part, text, flags), CURLUE_BAD_HANDLE)

// The variadic ones take exactly one argument after the option, whose type the option's number
// tells (libcurl reads it with va_arg of that type); it is passed on as that type.

extern "C" CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
    static const auto forward = real<decltype(&curl_easy_setopt)>("curl_easy_setopt");
    if (!forward) return CURLE_FAILED_INIT;
    va_list list;
    va_start(list, option);
    CURLcode code;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        code = forward(curl, option, va_arg(list, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        code = forward(curl, option, va_arg(list, void*));
    } else if (option < CURLOPTTYPE_OFF_T) {
        code = forward(curl, option, va_arg(list, void (*)()));
    } else if (option < CURLOPTTYPE_BLOB) {
        code = forward(curl, option, va_arg(list, curl_off_t));
    } else {
        code = forward(curl, option, va_arg(list, void*));
    }
    va_end(list);
    return code;
}

// Every piece of information is written through the pointer given.
extern "C" CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
    static const auto forward = real<decltype(&curl_easy_getinfo)>("curl_easy_getinfo");
    if (!forward) return CURLE_FAILED_INIT;
    va_list list;
    va_start(list, info);
    void* out = va_arg(list, void*);
    va_end(list);
    return forward(curl, info, out);
}

extern "C" CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
    static const auto forward = real<decltype(&curl_share_setopt)>("curl_share_setopt");
    if (!forward) return CURLSHE_NOT_BUILT_IN;
    va_list list;
    va_start(list, option);
    CURLSHcode code;
    switch (option) {
        case CURLSHOPT_SHARE:
        case CURLSHOPT_UNSHARE:
            code = forward(share, option, va_arg(list, int));  // a curl_lock_data, promoted
            break;
        case CURLSHOPT_LOCKFUNC:
        case CURLSHOPT_UNLOCKFUNC:
            code = forward(share, option, va_arg(list, void (*)()));
            break;
        default:
            code = forward(share, option, va_arg(list, void*));
            break;
    }
    va_end(list);
    return code;
}

// libcurl's functions as the program uses them, forwarding to the library loaded on first use.
#include <curl/curl.h>

#include <cstdarg>

#include "platform/dynload/dynload.h"

// curl.h fixes these signatures: an enum before "...". Its promotion is to int on every ABI we build for.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

namespace {

// The handle is a function-local static, so dlopen runs once, on the first call to any forwarder,
// and concurrent first calls are serialized by static initialization. A library that cannot be
// loaded panics at that first call, not at start-up.
void* curlLib() {
    static void* lib = platform::dynload::Library("libcurl.so.4");
    return lib;
}

// Symbol panics instead of returning null, so the cast never yields a null function pointer.
template <class F>
F* fn(const char* name) {
    return reinterpret_cast<F*>(platform::dynload::Symbol(curlLib(), name));
}

}  // namespace

// Each forwarder is an extern "C" definition under libcurl's own name, so the program's calls bind
// here instead of to the library. The static f is looked up on the first call only, and later
// calls go straight through the cached pointer.
#define VYRNA_CURL_FORWARD(ret, name, params, args)      \
    extern "C" ret name params {                         \
        static auto* f = fn<ret params>(#name);          \
        return f args;                                   \
    }

VYRNA_CURL_FORWARD(CURLcode, curl_global_init, (long flags), (flags))
VYRNA_CURL_FORWARD(CURL*, curl_easy_init, (void), ())
VYRNA_CURL_FORWARD(void, curl_easy_cleanup, (CURL * h), (h))
VYRNA_CURL_FORWARD(const char*, curl_easy_strerror, (CURLcode c), (c))
VYRNA_CURL_FORWARD(void, curl_free, (void* p), (p))
VYRNA_CURL_FORWARD(CURLM*, curl_multi_init, (void), ())
VYRNA_CURL_FORWARD(CURLMcode, curl_multi_cleanup, (CURLM * m), (m))
VYRNA_CURL_FORWARD(CURLMcode, curl_multi_add_handle, (CURLM * m, CURL* h), (m, h))
VYRNA_CURL_FORWARD(CURLMcode, curl_multi_remove_handle, (CURLM * m, CURL* h), (m, h))
VYRNA_CURL_FORWARD(CURLMsg*, curl_multi_info_read, (CURLM * m, int* left), (m, left))
VYRNA_CURL_FORWARD(CURLMcode, curl_multi_perform, (CURLM * m, int* running), (m, running))
VYRNA_CURL_FORWARD(CURLMcode, curl_multi_poll,
                   (CURLM * m, struct curl_waitfd extra[], unsigned int n, int ms, int* ret), (m, extra, n, ms, ret))
VYRNA_CURL_FORWARD(CURLMcode, curl_multi_wakeup, (CURLM * m), (m))
VYRNA_CURL_FORWARD(const char*, curl_multi_strerror, (CURLMcode c), (c))
VYRNA_CURL_FORWARD(struct curl_slist*, curl_slist_append, (struct curl_slist * l, const char* s), (l, s))
VYRNA_CURL_FORWARD(void, curl_slist_free_all, (struct curl_slist * l), (l))
VYRNA_CURL_FORWARD(CURLU*, curl_url, (void), ())
VYRNA_CURL_FORWARD(void, curl_url_cleanup, (CURLU * u), (u))
VYRNA_CURL_FORWARD(CURLUcode, curl_url_get, (CURLU * u, CURLUPart what, char** part, unsigned int flags),
                   (u, what, part, flags))
VYRNA_CURL_FORWARD(CURLUcode, curl_url_set, (CURLU * u, CURLUPart what, const char* part, unsigned int flags),
                   (u, what, part, flags))
VYRNA_CURL_FORWARD(const char*, curl_url_strerror, (CURLUcode c), (c))

// The one argument after the option has the type that the option's number range names.
extern "C" CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
    // A variadic call cannot be passed on as it stands. The single argument is therefore read with
    // the type curl gives the option's number range: long, object pointer, function pointer,
    // curl_off_t, or pointer for blob options and those after them. Reading it as the wrong type
    // is undefined behavior, and curl_off_t may be wider than long.
    static auto* f = fn<CURLcode(CURL*, CURLoption, ...)>("curl_easy_setopt");
    va_list ap;
    va_start(ap, option);
    CURLcode rc;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        rc = f(h, option, va_arg(ap, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        rc = f(h, option, va_arg(ap, void*));
    } else if (option < CURLOPTTYPE_OFF_T) {
        using anyFn = void (*)();
        // Function pointers are read through a function-pointer type, because void* and function
        // pointers need not be passed the same way.
        rc = f(h, option, va_arg(ap, anyFn));
    } else if (option < CURLOPTTYPE_BLOB) {
        rc = f(h, option, va_arg(ap, curl_off_t));
    } else {
        rc = f(h, option, va_arg(ap, void*));
    }
    va_end(ap);
    return rc;
}

// Every info item is read through a pointer.
extern "C" CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
    static auto* f = fn<CURLcode(CURL*, CURLINFO, ...)>("curl_easy_getinfo");
    va_list ap;
    va_start(ap, info);
    // The caller passes exactly one out-pointer, so a single void* is read. va_end can come before
    // the call because the value itself is forwarded, not the va_list.
    void* out = va_arg(ap, void*);
    va_end(ap);
    return f(h, info, out);
}

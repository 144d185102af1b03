// libcurl, opened when a command first makes a request (see lazy_library.h).
// Its type checks turn curl_easy_setopt into a macro; the forwarders need the
// plain declarations.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <cstdarg>

#include "lib/dynload/lazy_library.h"
#include "lib/dynload/libraries.h"

namespace {

korvel::dynload::LazyLibrary& Curl() {
  static korvel::dynload::LazyLibrary library("libcurl.so.4", korvel::dynload::InitOpenSSL);
  return library;
}

}  // namespace

korvel::Status korvel::dynload::LoadCurl() { return Curl().Load(); }

// The option and info types are enums, which clang counts as promoted before
// the "...": these are curl.h's own declarations, and libcurl reads its
// arguments the same way.
#ifdef __clang__
#pragma clang diagnostic ignored "-Wvarargs"
#endif

// curl_easy_setopt and curl_easy_getinfo take one argument after the option,
// whose type the option's number range gives (curl.h, CURLOPTTYPE_* and
// CURLINFO_*): it is read with that type and passed on as it came.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  KORVEL_LAZY_REAL(Curl(), curl_easy_setopt);
  va_list args;
  va_start(args, option);
  CURLcode result;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = real(curl, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    result = real(curl, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    result = real(curl, option, va_arg(args, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    result = real(curl, option, va_arg(args, curl_off_t));
  } else {
    result = real(curl, option, va_arg(args, void*));
  }
  va_end(args);
  return result;
}

// Every CURLINFO_* takes a pointer to where the value goes.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  KORVEL_LAZY_REAL(Curl(), curl_easy_getinfo);
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);
  va_end(args);
  return real(curl, info, out);
}

void curl_easy_cleanup(CURL *curl) {
  KORVEL_LAZY_REAL(Curl(), curl_easy_cleanup);
  real(curl);
}

char* curl_easy_escape(CURL *handle, const char *string, int length) {
  KORVEL_LAZY_REAL(Curl(), curl_easy_escape);
  return real(handle, string, length);
}

CURL* curl_easy_init() {
  KORVEL_LAZY_REAL(Curl(), curl_easy_init);
  return real();
}

CURLcode curl_easy_perform(CURL *curl) {
  KORVEL_LAZY_REAL(Curl(), curl_easy_perform);
  return real(curl);
}

const char* curl_easy_strerror(CURLcode a0) {
  KORVEL_LAZY_REAL(Curl(), curl_easy_strerror);
  return real(a0);
}

void curl_free(void *p) {
  KORVEL_LAZY_REAL(Curl(), curl_free);
  real(p);
}

CURLcode curl_global_init(long flags) {
  KORVEL_LAZY_REAL(Curl(), curl_global_init);
  return real(flags);
}

struct curl_slist* curl_slist_append(struct curl_slist *list, const char *data) {
  KORVEL_LAZY_REAL(Curl(), curl_slist_append);
  return real(list, data);
}

void curl_slist_free_all(struct curl_slist *list) {
  KORVEL_LAZY_REAL(Curl(), curl_slist_free_all);
  real(list);
}

CURLU* curl_url() {
  KORVEL_LAZY_REAL(Curl(), curl_url);
  return real();
}

void curl_url_cleanup(CURLU *handle) {
  KORVEL_LAZY_REAL(Curl(), curl_url_cleanup);
  real(handle);
}

CURLUcode curl_url_get(CURLU *handle, CURLUPart what, char **part, unsigned int flags) {
  KORVEL_LAZY_REAL(Curl(), curl_url_get);
  return real(handle, what, part, flags);
}

CURLUcode curl_url_set(CURLU *handle, CURLUPart what, const char *part, unsigned int flags) {
  KORVEL_LAZY_REAL(Curl(), curl_url_set);
  return real(handle, what, part, flags);
}

const char* curl_url_strerror(CURLUcode a0) {
  KORVEL_LAZY_REAL(Curl(), curl_url_strerror);
  return real(a0);
}

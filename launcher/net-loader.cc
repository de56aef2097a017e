// The application's way to libcurl and libarchive: functions with the libraries' own
// names, each calling through the table of kelvarn-net.so beside the executable, which the
// first call opens (see net-functions.h). The executable does not export them (nothing it
// links at start asks for them), so the libraries' calls among their own functions never
// land here; a test keeps it so.
#define CURL_DISABLE_TYPECHECK  // the checking macros would take these definitions for calls
#include "launcher/net-functions.h"

#include <cstdarg>
#include <cstdio>

#include "launcher/module-loader.h"

namespace kelvarn::net {
namespace {

const Functions& table() {
  static const auto* functions = static_cast<const Functions*>(require_module(
      "kelvarn-net.so", MODULE_ENTRY, "Downloads, uploads and archives are not available on this computer"));
  return *functions;
}

}  // namespace
}  // namespace kelvarn::net

using kelvarn::net::table;

extern "C" {

#define KELVARN_NET_FORWARD(ret, name, params, args) \
  ret name params { return table().name args; }
KELVARN_NET_FUNCTIONS(KELVARN_NET_FORWARD)
#undef KELVARN_NET_FORWARD

// The option's number says the type of its value (curl's CURLOPTTYPE_ ranges).
CURLcode curl_easy_setopt(CURL* c, CURLoption option, ...) {
  const auto& t = table();
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) rc = t.curl_easy_setopt(c, option, va_arg(ap, long));
  else if (option < CURLOPTTYPE_FUNCTIONPOINT) rc = t.curl_easy_setopt(c, option, va_arg(ap, void*));
  else if (option < CURLOPTTYPE_OFF_T) rc = t.curl_easy_setopt(c, option, va_arg(ap, void (*)()));
  else if (option < CURLOPTTYPE_BLOB) rc = t.curl_easy_setopt(c, option, va_arg(ap, curl_off_t));
  else rc = t.curl_easy_setopt(c, option, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

// Every kind of information is answered through a pointer.
CURLcode curl_easy_getinfo(CURL* c, CURLINFO info, ...) {
  const auto& t = table();
  va_list ap;
  va_start(ap, info);
  CURLcode rc = t.curl_easy_getinfo(c, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

void archive_set_error(archive* a, int error, const char* format, ...) {
  const auto& t = table();
  char text[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  t.archive_set_error(a, error, "%s", text);
}

}  // extern "C"

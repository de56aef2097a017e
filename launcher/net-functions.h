// The libcurl and libarchive functions the application calls. Those two libraries bring
// about thirty shared libraries with them (Kerberos, LDAP, GnuTLS, ICU, ...), which every
// start of the executable would load and relocate: half of the start-up time of each
// tool and device-mode process, of which a backup starts four. In the application they
// live in a module beside the executable (kelvarn-net.so) that the first call opens
// (net-loader.cc); test programs link the libraries directly. The callers include
// <curl/curl.h> and <archive.h> as usual and are not aware of it.
//
// X(return type, name, (parameters), (arguments)) for each function but the variadic
// three (curl_easy_setopt, curl_easy_getinfo, archive_set_error), which the loader
// forwards by hand.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>

// Each entry's third column is a parenthesised parameter list, so it can stand right after a name
// as a declarator, and the parentheses keep its commas from splitting the macro's arguments. The
// fourth column repeats only the parameter names, for a forwarding call. The table's member order
// follows this list, so the module and the executable must be built from the same list: an entry
// added or moved on one side only shifts every later pointer, and a call lands on the wrong
// function. A function used but not listed has no definition in the application, which does not
// link these libraries.
#define KELVARN_NET_FUNCTIONS(X)                                                                                     \
  X(void, curl_easy_cleanup, (CURL * c), (c))                                                                        \
  X(CURL*, curl_easy_init, (void), ())                                                                               \
  X(CURLcode, curl_easy_perform, (CURL * c), (c))                                                                    \
  X(const char*, curl_easy_strerror, (CURLcode code), (code))                                                        \
  X(CURLcode, curl_global_init, (long flags), (flags))                                                               \
  X(curl_mimepart*, curl_mime_addpart, (curl_mime * mime), (mime))                                                   \
  X(CURLcode, curl_mime_data, (curl_mimepart * part, const char* data, size_t size), (part, data, size))             \
  X(CURLcode, curl_mime_encoder, (curl_mimepart * part, const char* encoding), (part, encoding))                     \
  X(CURLcode, curl_mime_filename, (curl_mimepart * part, const char* name), (part, name))                            \
  X(void, curl_mime_free, (curl_mime * mime), (mime))                                                                \
  X(curl_mime*, curl_mime_init, (CURL * c), (c))                                                                     \
  X(CURLcode, curl_mime_type, (curl_mimepart * part, const char* type), (part, type))                                \
  X(curl_slist*, curl_slist_append, (curl_slist * list, const char* text), (list, text))                             \
  X(void, curl_slist_free_all, (curl_slist * list), (list))                                                          \
  X(__LA_MODE_T, archive_entry_filetype, (archive_entry * e), (e))                                                   \
  X(void, archive_entry_free, (archive_entry * e), (e))                                                              \
  X(const char*, archive_entry_hardlink, (archive_entry * e), (e))                                                   \
  X(time_t, archive_entry_mtime, (archive_entry * e), (e))                                                           \
  X(long, archive_entry_mtime_nsec, (archive_entry * e), (e))                                                        \
  X(archive_entry*, archive_entry_new, (void), ())                                                                   \
  X(const char*, archive_entry_pathname, (archive_entry * e), (e))                                                   \
  X(const char*, archive_entry_pathname_utf8, (archive_entry * e), (e))                                              \
  X(__LA_MODE_T, archive_entry_perm, (archive_entry * e), (e))                                                       \
  X(void, archive_entry_set_filetype, (archive_entry * e, unsigned int type), (e, type))                             \
  X(void, archive_entry_set_gid, (archive_entry * e, la_int64_t gid), (e, gid))                                      \
  X(void, archive_entry_set_mtime, (archive_entry * e, time_t s, long ns), (e, s, ns))                               \
  X(void, archive_entry_set_pathname, (archive_entry * e, const char* name), (e, name))                              \
  X(void, archive_entry_set_pathname_utf8, (archive_entry * e, const char* name), (e, name))                         \
  X(void, archive_entry_set_perm, (archive_entry * e, __LA_MODE_T perm), (e, perm))                                  \
  X(void, archive_entry_set_size, (archive_entry * e, la_int64_t size), (e, size))                                   \
  X(void, archive_entry_set_uid, (archive_entry * e, la_int64_t uid), (e, uid))                                      \
  X(la_int64_t, archive_entry_size, (archive_entry * e), (e))                                                        \
  X(const char*, archive_error_string, (archive * a), (a))                                                           \
  X(la_int64_t, archive_filter_bytes, (archive * a, int n), (a, n))                                                  \
  X(la_ssize_t, archive_read_data, (archive * a, void* buf, size_t size), (a, buf, size))                            \
  X(int, archive_read_data_block, (archive * a, const void** buf, size_t* size, la_int64_t* offset),                 \
    (a, buf, size, offset))                                                                                          \
  X(int, archive_read_data_skip, (archive * a), (a))                                                                 \
  X(int, archive_read_free, (archive * a), (a))                                                                      \
  X(archive*, archive_read_new, (void), ())                                                                          \
  X(int, archive_read_next_header, (archive * a, archive_entry * *e), (a, e))                                        \
  X(int, archive_read_open,                                                                                          \
    (archive * a, void* data, archive_open_callback* open, archive_read_callback* read, archive_close_callback* close), \
    (a, data, open, read, close))                                                                                    \
  X(int, archive_read_open_memory, (archive * a, const void* buf, size_t size), (a, buf, size))                      \
  X(int, archive_read_support_format_tar, (archive * a), (a))                                                        \
  X(int, archive_read_support_format_zip, (archive * a), (a))                                                        \
  X(int, archive_write_close, (archive * a), (a))                                                                    \
  X(la_ssize_t, archive_write_data, (archive * a, const void* buf, size_t size), (a, buf, size))                     \
  X(int, archive_write_finish_entry, (archive * a), (a))                                                             \
  X(int, archive_write_free, (archive * a), (a))                                                                     \
  X(int, archive_write_header, (archive * a, archive_entry * e), (a, e))                                             \
  X(archive*, archive_write_new, (void), ())                                                                         \
  X(int, archive_write_open,                                                                                         \
    (archive * a, void* data, archive_open_callback* open, archive_write_callback* write,                            \
     archive_close_callback* close),                                                                                 \
    (a, data, open, write, close))                                                                                   \
  X(int, archive_write_open_filename, (archive * a, const char* name), (a, name))                                    \
  X(int, archive_write_set_bytes_in_last_block, (archive * a, int n), (a, n))                                        \
  X(int, archive_write_set_bytes_per_block, (archive * a, int n), (a, n))                                            \
  X(int, archive_write_set_format_pax, (archive * a), (a))                                                           \
  X(int, archive_write_set_format_zip, (archive * a), (a))                                                           \
  X(int, archive_write_set_options, (archive * a, const char* options), (a, options))                                \
  X(int, archive_write_zip_set_compression_deflate, (archive * a), (a))

namespace kelvarn::net {

// The module's table: each library function's address, taken inside the module.
struct Functions {
// Turns each entry into a member pointer named after the library function, with its exact type:
// X(CURL*, curl_easy_init, (void), ()) becomes CURL*(*curl_easy_init)(void);. The argument column
// is not used here. As members, these names do not clash with the library's own declarations from
// the included headers. The macro is undefined at once so that its name stays free.
#define KELVARN_NET_POINTER(ret, name, params, args) ret(*name) params;
  KELVARN_NET_FUNCTIONS(KELVARN_NET_POINTER)
#undef KELVARN_NET_POINTER
  CURLcode (*curl_easy_setopt)(CURL*, CURLoption, ...);
  // The variadic three are declared by hand because a parameter list ending in ... cannot be
  // passed on by a generic forwarder. A wrapper can take the extra arguments only as a va_list,
  // and C offers no portable way to turn that back into a variadic call. For curl, the option or
  // info code decides the type of the single value that follows it.
  CURLcode (*curl_easy_getinfo)(CURL*, CURLINFO, ...);
  // libarchive's error setter takes an error number and a printf-style format followed by that
  // format's arguments, which the trailing ... passes through without type checks.
  void (*archive_set_error)(archive*, int, const char*, ...);
};

// The module's entry, with C linkage: returns its table.
inline constexpr const char* MODULE_ENTRY = "kelvarn_net_functions";

}  // namespace kelvarn::net

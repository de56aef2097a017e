// One connection of the simulated phone: a socket that may switch to TLS and back (a
// lockdown session does both on the same stream), with the length-prefixed plist framing
// most device services use, and the simulator's log.
#pragma once

#include <plist/plist.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/json-io.h"

typedef struct ssl_st SSL;

namespace kelvarn::device::sim::wire {

// The peer sent something this side will not serve: ends that connection only.
struct WireError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The peer closed the connection where a new message could begin: a normal end.
struct WireClosed : std::runtime_error {
  WireClosed() : std::runtime_error("connection closed") {}
};

// One line in the simulator's log (stderr unless set_log_file was called). Thread-safe.
void log_line(std::string_view text);
void set_log_file(const std::string& path);

struct PlistFree {
  void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};
using Plist = std::unique_ptr<void, PlistFree>;

// A plist from bytes in binary or XML form; nothing when they are neither.
Plist plist_from_bytes(std::string_view bytes);
std::string plist_xml(plist_t p);
std::string plist_binary(plist_t p);
// Values of a dict, or the fallback when missing or of another type.
std::string dict_string(plist_t dict, const char* key, const std::string& fallback = "");
std::optional<std::uint64_t> dict_uint(plist_t dict, const char* key);
std::optional<bool> dict_bool(plist_t dict, const char* key);
std::optional<std::string> dict_data(plist_t dict, const char* key);
// A phone folder's JSON as a plist: {"$hex": ...} becomes data, integers stay integers.
plist_t json_to_plist(const Json& value);
// The plist as JSON (data as {"$hex"}, dates as seconds since 1970).
Json plist_to_json(plist_t p);

class WireStream {
 public:
  explicit WireStream(int fd);  // takes the socket
  ~WireStream();
  WireStream(const WireStream&) = delete;
  WireStream& operator=(const WireStream&) = delete;

  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] bool tls() const { return ssl_ != nullptr; }

  // Throws WireClosed when the peer ends before the first byte, WireError when it ends
  // part-way (`what` names the message being read).
  void read_exact(void* buf, std::size_t n, const char* what);
  // Some bytes (at most n), 0 at the end of the stream.
  std::size_t read_some(void* buf, std::size_t n);
  // True when the peer sends something within `timeout_ms` (data already buffered counts).
  [[nodiscard]] bool readable_within(int timeout_ms);
  void write_all(const void* buf, std::size_t n);
  void write_all(std::string_view bytes) { write_all(bytes.data(), bytes.size()); }
  void write_be32(std::uint32_t v);
  std::uint32_t read_be32(const char* what);

  // The phone is the TLS server; the host's client certificate is not checked, like the
  // phone that only checks the host id.
  void start_tls(const std::string& cert_pem, const std::string& key_pem);
  // Back to plain text after the host's close_notify (StopSession).
  void stop_tls();

  // BE32 length + plist, refused above `limit` bytes.
  Plist read_plist(std::size_t limit = 8u << 20);
  void write_plist(plist_t p, bool xml = true);

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  void* ctx_ = nullptr;
};

}  // namespace kelvarn::device::sim::wire

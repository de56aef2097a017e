/*
 * Provides the byte stream every wire protocol here runs on, together with the plist, JSON and
 * logging helpers they share. A WireStream owns a socket descriptor and uses it in plain text
 * until start_tls layers a server-side TLS session over it. From then on every read and write goes
 * through OpenSSL, until stop_tls returns the stream to plain text. Length-prefixed plists with a
 * 4-byte big-endian length sit on top of read_exact and write_all. json_to_plist and plist_to_json
 * convert both ways, carrying plist data as a {"$hex": ...} object.
 */
#include "phonesim/wire/wire-stream.h"

#include <poll.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>

#include "core/text.h"
#include "core/time-stamps.h"

namespace kelvarn::device::sim::wire {

namespace {
// Guards log_path and serializes writes, so lines from different threads never interleave.
std::mutex log_mutex;
std::string log_path;

// Takes the oldest queued OpenSSL error and clears the rest; an empty queue gives a generic
// message.
std::string openssl_error() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "TLS failed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}
}  // namespace

void set_log_file(const std::string& path) {
  std::lock_guard lock(log_mutex);
  log_path = path;
}

void log_line(std::string_view text) {
  std::lock_guard lock(log_mutex);
  std::string line = iso_local() + " " + std::string(text) + "\n";
  if (log_path.empty()) {
    std::cerr << line << std::flush;
    return;
  }
  // The file is reopened in append mode for each line and closed after it.
  std::ofstream out(log_path, std::ios::app);
  out << line;
}

Plist plist_from_bytes(std::string_view bytes) {
  plist_t p = nullptr;
  // Binary plists are recognised by their bplist00 magic, and anything else is parsed as XML.
  // Empty input gives a null Plist, which callers test for.
  if (bytes.size() >= 8 && bytes.substr(0, 8) == "bplist00") {
    plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &p);
  } else if (!bytes.empty()) {
    plist_from_xml(bytes.data(), static_cast<uint32_t>(bytes.size()), &p);
  }
  return Plist(p);
}

std::string plist_xml(plist_t p) {
  char* xml = nullptr;
  uint32_t len = 0;
  plist_to_xml(p, &xml, &len);
  // len bytes are copied out of libplist's buffer, which is then freed; a null buffer gives an
  // empty string.
  std::string out(xml ? xml : "", len);
  free(xml);
  return out;
}

std::string plist_binary(plist_t p) {
  char* bin = nullptr;
  uint32_t len = 0;
  plist_to_bin(p, &bin, &len);
  std::string out(bin ? bin : "", len);
  free(bin);
  return out;
}

// Returns fallback unless dict is a dict holding key as a string; no other type is converted to a
// string.
std::string dict_string(plist_t dict, const char* key, const std::string& fallback) {
  if (!dict || plist_get_node_type(dict) != PLIST_DICT) return fallback;
  plist_t v = plist_dict_get_item(dict, key);
  if (!v || plist_get_node_type(v) != PLIST_STRING) return fallback;
  char* s = nullptr;
  plist_get_string_val(v, &s);
  std::string out(s ? s : "");
  free(s);
  return out;
}

std::optional<std::uint64_t> dict_uint(plist_t dict, const char* key) {
  if (!dict || plist_get_node_type(dict) != PLIST_DICT) return std::nullopt;
  plist_t v = plist_dict_get_item(dict, key);
  // Only an unsigned integer node counts; any other type gives nullopt.
  if (!v || plist_get_node_type(v) != PLIST_UINT) return std::nullopt;
  uint64_t n = 0;
  plist_get_uint_val(v, &n);
  return n;
}

std::optional<bool> dict_bool(plist_t dict, const char* key) {
  if (!dict || plist_get_node_type(dict) != PLIST_DICT) return std::nullopt;
  plist_t v = plist_dict_get_item(dict, key);
  if (!v || plist_get_node_type(v) != PLIST_BOOLEAN) return std::nullopt;
  uint8_t b = 0;
  plist_get_bool_val(v, &b);
  return b != 0;
}

std::optional<std::string> dict_data(plist_t dict, const char* key) {
  if (!dict || plist_get_node_type(dict) != PLIST_DICT) return std::nullopt;
  plist_t v = plist_dict_get_item(dict, key);
  if (!v || plist_get_node_type(v) != PLIST_DATA) return std::nullopt;
  char* d = nullptr;
  uint64_t len = 0;
  // The length comes from libplist, so data holding zero bytes is copied whole.
  plist_get_data_val(v, &d, &len);
  std::string out(d ? d : "", len);
  free(d);
  return out;
}

plist_t json_to_plist(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      // An object whose only member is a string "$hex" becomes data, the reverse of plist_to_json;
      // hex that from_hex rejects gives empty data.
      if (v.size() == 1 && v.contains("$hex") && v["$hex"].is_string()) {
        std::string bytes;
        try {
          bytes = from_hex(v["$hex"].get<std::string>());
        } catch (const std::exception&) {
        }
        return plist_new_data(bytes.data(), bytes.size());
      }
      plist_t d = plist_new_dict();
      // Any other object becomes a dict, converted member by member.
      for (auto& [k, item] : v.items()) plist_dict_set_item(d, k.c_str(), json_to_plist(item));
      return d;
    }
    case Json::value_t::array: {
      plist_t a = plist_new_array();
      for (const auto& item : v) plist_array_append_item(a, json_to_plist(item));
      return a;
    }
    case Json::value_t::string: return plist_new_string(v.get<std::string>().c_str());
    case Json::value_t::boolean: return plist_new_bool(v.get<bool>() ? 1 : 0);
    case Json::value_t::number_unsigned: return plist_new_uint(v.get<std::uint64_t>());
    case Json::value_t::number_integer: {
      auto n = v.get<std::int64_t>();
      // Example: -1 is stored as 0xFFFFFFFFFFFFFFFF.
      return plist_new_uint(static_cast<std::uint64_t>(n));  // libplist keeps the sign bits
    }
    case Json::value_t::number_float: return plist_new_real(v.get<double>());
    // JSON null, and any type not handled above, becomes an empty string.
    default: return plist_new_string("");
  }
}

Json plist_to_json(plist_t p) {
  // A null node becomes JSON null.
  if (!p) return nullptr;
  switch (plist_get_node_type(p)) {
    case PLIST_DICT: {
      Json out = Json::object();
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(p, &it);
      char* key = nullptr;
      plist_t item = nullptr;
      // Each key libplist hands out is freed after use, and the loop ends when no item comes back.
      for (plist_dict_next_item(p, it, &key, &item); item; plist_dict_next_item(p, it, &key, &item)) {
        out[key ? key : ""] = plist_to_json(item);
        free(key);
        key = nullptr;
      }
      free(it);
      return out;
    }
    case PLIST_ARRAY: {
      Json out = Json::array();
      for (uint32_t i = 0; i < plist_array_get_size(p); ++i) out.push_back(plist_to_json(plist_array_get_item(p, i)));
      return out;
    }
    case PLIST_STRING: {
      char* s = nullptr;
      plist_get_string_val(p, &s);
      std::string out(s ? s : "");
      free(s);
      return out;
    }
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(p, &b);
      return b != 0;
    }
    case PLIST_UINT: {
      uint64_t n = 0;
      plist_get_uint_val(p, &n);
      return n;
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(p, &d);
      return d;
    }
    case PLIST_DATA: {
      char* d = nullptr;
      uint64_t len = 0;
      plist_get_data_val(p, &d, &len);
      std::string bytes(d ? d : "", len);
      free(d);
      // Data becomes {"$hex": ...}, which json_to_plist turns back into the same bytes.
      return Json{{"$hex", to_hex(bytes)}};
    }
    case PLIST_DATE: {
      int32_t sec = 0, usec = 0;
      plist_get_date_val(p, &sec, &usec);
      // Dates become whole seconds shifted by a fixed offset, with the microseconds dropped.
      return static_cast<std::int64_t>(sec) + 978307200;
    }
    // Any other node type becomes JSON null.
    default: return nullptr;
  }
}

WireStream::WireStream(int fd) : fd_(fd) {}

// The TLS session is freed before the descriptor it uses is closed; a descriptor below 0 is not
// closed.
WireStream::~WireStream() {
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
  if (fd_ >= 0) ::close(fd_);
}

// Returns 0 for end of stream: a TLS close_notify, a TLS syscall failure with no queued OpenSSL
// error, a plain recv of 0, or ECONNRESET. EINTR is retried.
std::size_t WireStream::read_some(void* buf, std::size_t n) {
  if (n == 0) return 0;
  if (ssl_) {
    size_t got = 0;
    int r = SSL_read_ex(ssl_, buf, n, &got);
    if (r == 1) return got;
    int err = SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return 0;
    throw WireError("TLS read: " + openssl_error());
  }
  for (;;) {
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno == EINTR) continue;
    if (errno == ECONNRESET) return 0;
    throw WireError(std::string("read: ") + std::strerror(errno));
  }
}

bool WireStream::readable_within(int timeout_ms) {
  // Bytes that OpenSSL has already decrypted and buffered do not show on the socket, so poll alone
  // would miss them.
  if (ssl_ && SSL_pending(ssl_) > 0) return true;
  pollfd p{fd_, POLLIN, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeout_ms);
    if (r >= 0) return r > 0;
    // A poll error other than EINTR reads as "not readable"; after EINTR the full timeout starts
    // again.
    if (errno != EINTR) return false;
  }
}

// End of stream before the first byte is a clean close (WireClosed); after some bytes it is an
// error. Example: a 16-byte header cut off after 5 bytes throws WireError naming what was being
// read.
void WireStream::read_exact(void* buf, std::size_t n, const char* what) {
  auto* p = static_cast<char*>(buf);
  std::size_t done = 0;
  while (done < n) {
    std::size_t got = read_some(p + done, n - done);
    if (got == 0) {
      if (done == 0) throw WireClosed();
      throw WireError(std::string("connection closed in the middle of ") + what);
    }
    done += got;
  }
}

// Loops until every byte is sent, moving past partial writes. MSG_NOSIGNAL makes a write to a
// closed peer fail with an error instead of raising SIGPIPE.
void WireStream::write_all(const void* buf, std::size_t n) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    if (ssl_) {
      size_t put = 0;
      if (SSL_write_ex(ssl_, p, n, &put) != 1) throw WireError("TLS write: " + openssl_error());
      p += put;
      n -= put;
      continue;
    }
    ssize_t r = ::send(fd_, p, n, MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw WireError(std::string("write: ") + std::strerror(errno));
    }
    p += r;
    n -= static_cast<std::size_t>(r);
  }
}

// Big-endian, unlike the usbmux header. Example: 300 goes out as the bytes 00 00 01 2C.
void WireStream::write_be32(std::uint32_t v) {
  unsigned char b[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                        static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
  write_all(b, 4);
}

std::uint32_t WireStream::read_be32(const char* what) {
  unsigned char b[4];
  read_exact(b, 4, what);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// Makes the phone the TLS server on this socket, with the certificate and key given as PEM; a
// second call while TLS is on throws. The handshake blocks in SSL_accept. On any failure the
// context and session are freed and the stream stays plain.
void WireStream::start_tls(const std::string& cert_pem, const std::string& key_pem) {
  if (ssl_) throw WireError("TLS is already on");
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) throw WireError(openssl_error());
  // The hosts of this protocol use old key sizes and TLS versions; the phone accepts them.
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
  BIO* cb = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  // SSL_CTX_use_certificate and SSL_CTX_use_PrivateKey take their own references, so the local
  // ones are freed either way.
  bool ok = cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) {
    SSL_CTX_free(ctx);
    throw WireError("the phone's TLS certificate does not load: " + openssl_error());
  }
  SSL* ssl = SSL_new(ctx);
  // The session reads and writes the same descriptor, which the WireStream still owns and closes.
  SSL_set_fd(ssl, fd_);
  if (SSL_accept(ssl) != 1) {
    std::string why = openssl_error();
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    throw WireError("TLS handshake: " + why);
  }
  ssl_ = ssl;
  ctx_ = ctx;
}

void WireStream::stop_tls() {
  if (!ssl_) return;
  // The host sends close_notify and goes on in plain text without waiting for ours, so
  // ours is never sent: it would land in the host's next plain-text read.
  char buf[256];
  // Reads until SSL_read_ex fails, which takes in the host's close_notify; any data that arrived
  // before it is discarded.
  for (;;) {
    size_t got = 0;
    int r = SSL_read_ex(ssl_, buf, sizeof buf, &got);
    if (r != 1) break;
  }
  // Quiet shutdown makes SSL_free send no close_notify of our own.
  SSL_set_quiet_shutdown(ssl_, 1);
  SSL_free(ssl_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
  ssl_ = nullptr;
  ctx_ = nullptr;
}

// The length is checked before the buffer is allocated. Example: with a limit of 1 MiB (1048576),
// a length of 1048577 is refused, and so is a length of 0.
Plist WireStream::read_plist(std::size_t limit) {
  std::uint32_t len = read_be32("a message length");
  if (len == 0 || len > limit) throw WireError("message of " + std::to_string(len) + " bytes refused");
  std::string bytes(len, '\0');
  read_exact(bytes.data(), len, "a message");
  Plist p = plist_from_bytes(bytes);
  if (!p) throw WireError("a message that is not a plist");
  return p;
}

// Writes binary unless xml is set; the length word counts only the plist bytes.
void WireStream::write_plist(plist_t p, bool xml) {
  std::string bytes = xml ? plist_xml(p) : plist_binary(p);
  write_be32(static_cast<std::uint32_t>(bytes.size()));
  write_all(bytes);
}

}  // namespace kelvarn::device::sim::wire

// Host, origin and token checks, and the per-launch token.
#include "service/request-guard.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace kelvarn::service {
namespace {

std::string host_part(std::string_view text) {
  // Cuts at the last colon, so "LocalHost:8080" compares as "localhost" and "[::1]:8080" as
  // "[::1]".
  if (auto colon = text.rfind(':'); colon != std::string_view::npos) text = text.substr(0, colon);
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool local_host(std::string_view name) {
  return std::find(LOCAL_HOSTS.begin(), LOCAL_HOSTS.end(), name) != LOCAL_HOSTS.end();
}

}  // namespace

std::optional<std::string_view> guard_refusal(const GuardInput& request, std::string_view api_token) {
  // A missing Host header becomes "", which matches no local name, so it is refused.
  if (!local_host(host_part(request.host.value_or("")))) return BLOCKED_HOST;
  // A request without an Origin header skips this check; Host alone decided it.
  if (request.origin) {
    std::string_view origin = *request.origin;
    if (auto scheme = origin.find("://"); scheme != std::string_view::npos) origin = origin.substr(scheme + 3);
    if (!local_host(host_part(origin))) return BLOCKED_ORIGIN;
  }
  // GET and HEAD pass without a token; every other method must carry the exact token.
  if (request.method != "GET" && request.method != "HEAD") {
    if (!tokens_equal(request.token.value_or(""), api_token)) return BLOCKED_TOKEN;
  }
  return std::nullopt;
}

std::string make_api_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("the system's random source failed");
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (unsigned char b : bytes) {
    // 32 bytes are 256 bits: 42 full 6-bit groups come out here, and the last 4 bits remain.
    bits = (bits << 8) | b;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += ALPHABET[(bits >> count) & 63];
    }
  }
  // The remaining 4 bits get two zero bits appended to form the 43rd character.
  if (count > 0) out += ALPHABET[(bits << (6 - count)) & 63];
  OPENSSL_cleanse(bytes, sizeof bytes);
  return out;
}

bool tokens_equal(std::string_view a, std::string_view b) {
  // The token's length is no secret (always 43); only its content is compared in
  // constant time.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kelvarn::service

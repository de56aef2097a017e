// Random hexadecimal ids.
#include "service/random-ids.h"

#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

namespace kelvarn::service {

std::string random_hex(size_t digits) {
  // Each byte yields two digits, so 7 digits take 4 bytes, giving 8 characters that resize trims
  // to 7.
  std::vector<unsigned char> bytes((digits + 1) / 2);
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    throw std::runtime_error("the system's random source failed");
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += HEX[b >> 4];
    out += HEX[b & 15];
  }
  out.resize(digits);
  return out;
}

}  // namespace kelvarn::service

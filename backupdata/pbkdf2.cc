// PBKDF2-HMAC with SHA-256 and SHA-1 (RFC 8018), for the keybag's two derivation stages.
//
// Why not PKCS5_PBKDF2_HMAC: OpenSSL 3 runs every iteration through its provider layer (an
// HMAC context copy, allocations, a cleanse), which costs about seven times the two hash
// compressions an iteration needs. A real phone's backup asks for 10,000,000 SHA-256
// iterations, so every open of a backup cost the technician several seconds for that
// overhead alone. Here the HMAC's inner and outer states are hashed from the padded key
// once; each iteration is then one compression from each state over a single padded block,
// with OpenSSL's own block functions (its SHA extensions and assembly stay in use).
// The low-level block calls are deprecated in OpenSSL 3 but still part of its interface.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "backupdata/backup-crypto.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

#include <array>
#include <cstring>
#include <stdexcept>

namespace kelvarn::backup {
namespace {

void store_be32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

struct Sha256 {
  using Ctx = SHA256_CTX;
  static constexpr std::size_t OUT = SHA256_DIGEST_LENGTH, BLOCK = SHA256_CBLOCK;
  static void init(Ctx* c) { SHA256_Init(c); }
  static void update(Ctx* c, const void* p, std::size_t n) { SHA256_Update(c, p, n); }
  static void final(Ctx* c, unsigned char* out) { SHA256_Final(out, c); }
  static void block(Ctx* c, const unsigned char* b) { SHA256_Transform(c, b); }
  // The next compression reads these 32 bytes with 16-byte loads. Written as two 16-byte
  // stores they come straight from the store buffer; written word by word each load waits
  // for the stores to reach the cache, which made an iteration half as slow again.
  static void state(const Ctx& c, unsigned char* out) {
#if defined(__SSE2__)
    auto be = [](__m128i x) {
      x = _mm_shufflehi_epi16(_mm_shufflelo_epi16(x, 0xB1), 0xB1);
      return _mm_or_si128(_mm_slli_epi16(x, 8), _mm_srli_epi16(x, 8));
    };
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), be(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c.h))));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16),
                     be(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c.h + 4))));
#elif defined(__ARM_NEON)
    vst1q_u8(out, vrev32q_u8(vreinterpretq_u8_u32(vld1q_u32(c.h))));
    vst1q_u8(out + 16, vrev32q_u8(vreinterpretq_u8_u32(vld1q_u32(c.h + 4))));
#else
    for (int i = 0; i < 8; ++i) store_be32(out + 4 * i, c.h[i]);
#endif
  }
};

struct Sha1 {
  using Ctx = SHA_CTX;
  static constexpr std::size_t OUT = SHA_DIGEST_LENGTH, BLOCK = SHA_CBLOCK;
  static void init(Ctx* c) { SHA1_Init(c); }
  static void update(Ctx* c, const void* p, std::size_t n) { SHA1_Update(c, p, n); }
  static void final(Ctx* c, unsigned char* out) { SHA1_Final(out, c); }
  static void block(Ctx* c, const unsigned char* b) { SHA1_Transform(c, b); }
  static void state(const Ctx& c, unsigned char* out) {
    store_be32(out, c.h0);
    store_be32(out + 4, c.h1);
    store_be32(out + 8, c.h2);
    store_be32(out + 12, c.h3);
    store_be32(out + 16, c.h4);
  }
};

template <class H>
std::string pbkdf2(std::string_view password, std::string_view salt, std::uint32_t iterations, std::size_t length) {
  if (iterations == 0) throw std::invalid_argument("key derivation needs at least one iteration");
  using Ctx = typename H::Ctx;
  constexpr std::size_t OUT = H::OUT, BLOCK = H::BLOCK;

  // The HMAC key: the password, or its hash when it is longer than a block.
  std::array<unsigned char, BLOCK> key{};
  if (password.size() > BLOCK) {
    Ctx c;
    H::init(&c);
    H::update(&c, password.data(), password.size());
    H::final(&c, key.data());
    OPENSSL_cleanse(&c, sizeof c);
  } else {
    std::memcpy(key.data(), password.data(), password.size());
  }
  std::array<unsigned char, BLOCK> pad;
  Ctx inner, outer;
  for (std::size_t i = 0; i < BLOCK; ++i) pad[i] = key[i] ^ 0x36;
  H::init(&inner);
  H::update(&inner, pad.data(), BLOCK);
  for (std::size_t i = 0; i < BLOCK; ++i) pad[i] = key[i] ^ 0x5c;
  H::init(&outer);
  H::update(&outer, pad.data(), BLOCK);

  // Every later iteration hashes one value of OUT bytes behind a block of padded key, so
  // inner and outer hash share one padded block: the value, 0x80, zeros, the bit length.
  std::array<unsigned char, BLOCK> work{};
  work[OUT] = 0x80;
  const std::uint64_t bits = (BLOCK + OUT) * 8;
  for (int k = 0; k < 8; ++k) work[BLOCK - 1 - k] = static_cast<unsigned char>(bits >> (8 * k));

  std::string out(length, '\0');
  std::array<unsigned char, OUT> u, t;
  Ctx c;
  for (std::uint32_t index = 1, done = 0; done < length; ++index) {
    unsigned char counter[4];
    store_be32(counter, index);
    c = inner;
    H::update(&c, salt.data(), salt.size());
    H::update(&c, counter, 4);
    H::final(&c, u.data());
    c = outer;
    H::update(&c, u.data(), OUT);
    H::final(&c, u.data());
    t = u;
    for (std::uint32_t j = 1; j < iterations; ++j) {
      std::memcpy(work.data(), u.data(), OUT);
      c = inner;
      H::block(&c, work.data());
      H::state(c, work.data());
      c = outer;
      H::block(&c, work.data());
      H::state(c, u.data());
      for (std::size_t b = 0; b < OUT; ++b) t[b] ^= u[b];
    }
    std::size_t n = std::min(OUT, length - done);
    std::memcpy(out.data() + done, t.data(), n);
    done += n;
  }
  OPENSSL_cleanse(key.data(), key.size());
  OPENSSL_cleanse(pad.data(), pad.size());
  OPENSSL_cleanse(work.data(), work.size());
  OPENSSL_cleanse(u.data(), u.size());
  OPENSSL_cleanse(t.data(), t.size());
  OPENSSL_cleanse(&inner, sizeof inner);
  OPENSSL_cleanse(&outer, sizeof outer);
  OPENSSL_cleanse(&c, sizeof c);
  return out;
}

}  // namespace

std::string pbkdf2_sha256(std::string_view password, std::string_view salt, std::uint32_t iterations,
                          std::size_t length) {
  return pbkdf2<Sha256>(password, salt, iterations, length);
}

std::string pbkdf2_sha1(std::string_view password, std::string_view salt, std::uint32_t iterations,
                        std::size_t length) {
  return pbkdf2<Sha1>(password, salt, iterations, length);
}

}  // namespace kelvarn::backup

// OpenSSL-backed primitives of the backup format (see backup-crypto.h).
#include "backupdata/backup-crypto.h"

#include "core/text.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace kelvarn::backup {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

Ctx new_ctx() {
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw std::runtime_error("out of memory for a cipher context");
  return ctx;
}

const unsigned char* u(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

void check_key(std::string_view key) {
  if (key.size() != 32) throw std::invalid_argument("an AES-256 key must be 32 bytes");
}

std::string pbkdf2(std::string_view password, std::string_view salt, std::uint32_t iterations, std::size_t length,
                   const EVP_MD* md) {
  if (iterations == 0) throw std::invalid_argument("key derivation needs at least one iteration");
  std::string out(length, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), u(salt), static_cast<int>(salt.size()),
                        static_cast<int>(iterations), md, static_cast<int>(length),
                        reinterpret_cast<unsigned char*>(out.data())) != 1)
    throw std::runtime_error("key derivation failed");
  return out;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File open_file(const std::filesystem::path& p, const char* mode) {
  File f(std::fopen(p.c_str(), mode));
  if (!f) throw std::system_error(errno, std::generic_category(), "cannot open " + p.string());
  return f;
}

}  // namespace

std::string pbkdf2_sha256(std::string_view password, std::string_view salt, std::uint32_t iterations,
                          std::size_t length) {
  return pbkdf2(password, salt, iterations, length, EVP_sha256());
}

std::string pbkdf2_sha1(std::string_view password, std::string_view salt, std::uint32_t iterations,
                        std::size_t length) {
  return pbkdf2(password, salt, iterations, length, EVP_sha1());
}

std::string derive_keybag_key(std::string_view password, std::string_view salt, std::uint32_t iterations,
                              std::string_view dp_salt, std::uint32_t dp_iterations) {
  if (dp_salt.empty() || dp_iterations == 0) return pbkdf2_sha1(password, salt, iterations);
  return pbkdf2_sha1(pbkdf2_sha256(password, dp_salt, dp_iterations), salt, iterations);
}

std::optional<std::string> aes_unwrap(std::string_view kek, std::string_view wrapped) {
  check_key(kek);
  if (wrapped.size() < 24 || wrapped.size() % 8 != 0) return std::nullopt;
  Ctx ctx = new_ctx();
  EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_wrap(), nullptr, u(kek), nullptr) != 1) return std::nullopt;
  std::string out(wrapped.size(), '\0');
  int n = 0;
  if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, u(wrapped),
                        static_cast<int>(wrapped.size())) != 1 || n <= 0)
    return std::nullopt;
  int tail = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) != 1) return std::nullopt;
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

std::string aes_wrap(std::string_view kek, std::string_view key) {
  check_key(kek);
  if (key.size() < 16 || key.size() % 8 != 0) throw std::invalid_argument("a wrapped key must be a multiple of 8 bytes");
  Ctx ctx = new_ctx();
  EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_wrap(), nullptr, u(kek), nullptr) != 1)
    throw std::runtime_error("key wrap set-up failed");
  std::string out(key.size() + 8, '\0');
  int n = 0;
  if (EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, u(key),
                        static_cast<int>(key.size())) != 1)
    throw std::runtime_error("key wrap failed");
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) != 1)
    throw std::runtime_error("key wrap failed");
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("the system's random source failed");
  return out;
}

std::string encrypt_cbc(std::string_view key, std::string_view plain) {
  check_key(key);
  Ctx ctx = new_ctx();
  const unsigned char iv[16] = {};
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, u(key), iv) != 1)
    throw std::runtime_error("cipher set-up failed");
  std::string out(plain.size() + 16, '\0');
  int n = 0, tail = 0;
  if (EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, u(plain),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) != 1)
    throw std::runtime_error("encryption failed");
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

std::uint64_t decrypt_cbc_file(const std::filesystem::path& input, std::string_view key,
                               std::optional<std::uint64_t> plain_size,
                               const std::function<void(std::string_view)>& sink, bool strip_padding) {
  check_key(key);
  File in = open_file(input, "rb");
  Ctx ctx = new_ctx();
  const unsigned char iv[16] = {};
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, u(key), iv) != 1)
    throw std::runtime_error("cipher set-up failed");
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);  // padding is judged here, not by OpenSSL

  std::vector<unsigned char> cipher(DECRYPT_PIECE);
  std::vector<unsigned char> plain(DECRYPT_PIECE + 16);
  // The last plain block is held back until the end, where its padding is judged.
  unsigned char held[16];
  bool have_held = false;
  std::uint64_t handed = 0;
  for (;;) {
    std::size_t got = std::fread(cipher.data(), 1, cipher.size(), in.get());
    if (got == 0) {
      if (std::ferror(in.get())) throw std::runtime_error("read failed: " + input.string());
      break;
    }
    // Fill up to a whole block when a short read split one.
    while (got % 16 != 0) {
      std::size_t more = std::fread(cipher.data() + got, 1, 16 - got % 16, in.get());
      if (more == 0) break;
      got += more;
    }
    if (got % 16 != 0)
      throw std::runtime_error("stored file is not a whole number of cipher blocks: " + input.string());
    int n = 0;
    if (EVP_DecryptUpdate(ctx.get(), plain.data(), &n, cipher.data(), static_cast<int>(got)) != 1)
      throw std::runtime_error("decryption failed: " + input.string());
    std::size_t len = static_cast<std::size_t>(n);
    if (len < 16) continue;  // cannot happen for block-aligned input of 16 or more
    // Emit the held block, then everything of this piece except its last block.
    auto emit = [&](const unsigned char* p, std::size_t k) {
      if (k == 0) return;
      sink(std::string_view(reinterpret_cast<const char*>(p), k));
      handed += k;
    };
    if (have_held) emit(held, 16);
    emit(plain.data(), len - 16);
    std::copy(plain.data() + len - 16, plain.data() + len, held);
    have_held = true;
  }
  if (!have_held) return 0;
  unsigned pad = held[15];
  bool valid = strip_padding && pad >= 1 && pad <= 16;
  for (unsigned i = 16 - pad; valid && i < 16; ++i) valid = held[i] == pad;
  std::size_t keep = valid ? 16 - pad : 16;
  if (!valid && strip_padding && plain_size && *plain_size < handed + keep)
    keep = *plain_size > handed ? static_cast<std::size_t>(*plain_size - handed) : 0;
  if (keep) sink(std::string_view(reinterpret_cast<const char*>(held), keep));
  return handed + keep;
}

std::uint64_t encrypt_cbc_file(const std::filesystem::path& input, const std::filesystem::path& output,
                               std::string_view key, const std::function<void(std::uint64_t)>& progress) {
  check_key(key);
  File in = open_file(input, "rb");
  File out = open_file(output, "wb");
  Ctx ctx = new_ctx();
  const unsigned char iv[16] = {};
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, u(key), iv) != 1)
    throw std::runtime_error("cipher set-up failed");
  std::vector<unsigned char> plain(DECRYPT_PIECE);
  std::vector<unsigned char> cipher(DECRYPT_PIECE + 16);
  std::uint64_t total = 0;
  auto put = [&](const unsigned char* p, int n) {
    if (n > 0 && std::fwrite(p, 1, static_cast<std::size_t>(n), out.get()) != static_cast<std::size_t>(n))
      throw std::system_error(errno, std::generic_category(), "write failed: " + output.string());
  };
  for (;;) {
    std::size_t got = std::fread(plain.data(), 1, plain.size(), in.get());
    if (got == 0) {
      if (std::ferror(in.get())) throw std::runtime_error("read failed: " + input.string());
      break;
    }
    total += got;
    int n = 0;
    if (EVP_EncryptUpdate(ctx.get(), cipher.data(), &n, plain.data(), static_cast<int>(got)) != 1)
      throw std::runtime_error("encryption failed");
    put(cipher.data(), n);
    if (progress) progress(total);
  }
  int n = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), cipher.data(), &n) != 1) throw std::runtime_error("encryption failed");
  put(cipher.data(), n);
  if (std::fflush(out.get()) != 0)
    throw std::system_error(errno, std::generic_category(), "write failed: " + output.string());
  return total;
}

std::string sha1_hex(std::string_view text) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(u(text), text.size(), d);
  return to_hex(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

}  // namespace kelvarn::backup

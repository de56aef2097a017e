// OpenSSL-backed primitives of the backup format (see backup-crypto.h).
#include "backupdata/backup-crypto.h"

#include "core/text.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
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

// OpenSSL 3 looks an algorithm up in its provider tables, under a lock, every time it is
// named by its old constant; a backup names three of them for every file, on several
// threads. Each is looked up once (the old constant stays the answer should that fail).
template <class T>
const T* looked_up(T* fetched, const T* old_constant) {
  return fetched ? fetched : old_constant;
}

const EVP_CIPHER* aes_cbc() {
  static const EVP_CIPHER* c = looked_up(EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr), EVP_aes_256_cbc());
  return c;
}

const EVP_CIPHER* aes_wrap_cipher() {
  static const EVP_CIPHER* c = looked_up(EVP_CIPHER_fetch(nullptr, "AES-256-WRAP", nullptr), EVP_aes_256_wrap());
  return c;
}

const EVP_MD* sha1_md() {
  static const EVP_MD* m = looked_up(EVP_MD_fetch(nullptr, "SHA1", nullptr), EVP_sha1());
  return m;
}

const unsigned char* u(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

void check_key(std::string_view key) {
  if (key.size() != 32) throw std::invalid_argument("an AES-256 key must be 32 bytes");
}

// One reusable piece buffer per thread, sized to the largest piece this thread has
// needed and never zeroed: a fresh zero-filled 4 MiB allocation per file made every
// small attachment page-fault megabytes (the allocator hands such blocks back to the
// system on free). Page-aligned: the kernel copies a read into a buffer that starts 16
// bytes into a page several times slower than into one that starts on the page.
unsigned char* scratch(std::size_t n) {
  constexpr std::size_t PAGE = 4096;
  thread_local std::unique_ptr<unsigned char, decltype(&std::free)> buf(nullptr, &std::free);
  thread_local std::size_t have = 0;
  if (n > have) {
    std::size_t rounded = (n + PAGE - 1) / PAGE * PAGE;
    buf.reset(static_cast<unsigned char*>(std::aligned_alloc(PAGE, rounded)));  // not zeroed
    if (!buf) throw std::bad_alloc();
    have = rounded;
  }
  return buf.get();
}

std::size_t piece_for(std::uint64_t size) {
  std::uint64_t rounded = (size + 15) / 16 * 16;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(rounded, 16, DECRYPT_PIECE));
}

// Reads up to `want` bytes, retrying short reads; fewer only at the end of the file.
std::size_t read_full(int fd, unsigned char* p, std::size_t want) {
  std::size_t got = 0;
  while (got < want) {
    ssize_t n = ::read(fd, p + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "read failed");
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

}  // namespace

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    size_ = other.size_;
    other.fd_ = -1;
  }
  return *this;
}

RegularFile open_regular_at(int dir_fd, const std::filesystem::path& name, const std::string& what) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; O_NOFOLLOW: a link is refused.
  int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP) throw std::runtime_error(what + " is a link, not a regular file");
    throw std::system_error(err, std::generic_category(), "cannot open " + what);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw std::runtime_error(what + " is not a regular file");
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return RegularFile(fd, static_cast<std::uint64_t>(st.st_size));
}

std::string read_regular(const RegularFile& file, std::size_t limit, const std::string& what) {
  if (file.size() > limit) throw std::runtime_error(what + " is too large (" + std::to_string(file.size()) + " bytes)");
  std::string out(static_cast<std::size_t>(file.size()), '\0');
  std::size_t got = read_full(file.fd(), reinterpret_cast<unsigned char*>(out.data()), out.size());
  out.resize(got);
  return out;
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
  if (EVP_DecryptInit_ex(ctx.get(), aes_wrap_cipher(), nullptr, u(kek), nullptr) != 1) return std::nullopt;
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
  if (EVP_EncryptInit_ex(ctx.get(), aes_wrap_cipher(), nullptr, u(kek), nullptr) != 1)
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
  if (EVP_EncryptInit_ex(ctx.get(), aes_cbc(), nullptr, u(key), iv) != 1)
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

std::uint64_t decrypt_cbc(const RegularFile& file, std::string_view key, std::optional<std::uint64_t> plain_size,
                          const std::function<void(std::string_view)>& sink, bool strip_padding,
                          const std::string& what) {
  check_key(key);
  if (file.size() % 16 != 0) throw std::runtime_error(what + " is not a whole number of cipher blocks");
  Ctx ctx = new_ctx();
  const unsigned char iv[16] = {};
  if (EVP_DecryptInit_ex(ctx.get(), aes_cbc(), nullptr, u(key), iv) != 1)
    throw std::runtime_error("cipher set-up failed");
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);  // padding is judged here, not by OpenSSL

  // Decrypted in place: without padding CBC gives exactly as many bytes as it takes.
  std::size_t piece = piece_for(file.size());
  unsigned char* buf = scratch(piece);
  // The last plain block is held back until the end, where its padding is judged.
  unsigned char held[16];
  bool have_held = false;
  std::uint64_t handed = 0;
  std::uint64_t left = file.size();
  while (left > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece));
    std::size_t got = read_full(file.fd(), buf, want);
    if (got != want) throw std::runtime_error(what + " became shorter while it was read");
    left -= got;
    int n = 0;
    if (EVP_DecryptUpdate(ctx.get(), buf, &n, buf, static_cast<int>(got)) != 1 || static_cast<std::size_t>(n) != got)
      throw std::runtime_error("decryption failed: " + what);
    auto emit = [&](const unsigned char* p, std::size_t k) {
      if (k == 0) return;
      sink(std::string_view(reinterpret_cast<const char*>(p), k));
      handed += k;
    };
    if (have_held) emit(held, 16);
    emit(buf, got - 16);
    std::memcpy(held, buf + got - 16, 16);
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

std::uint64_t read_pieces(const RegularFile& file, const std::function<void(std::string_view)>& sink,
                          const std::string& what) {
  std::size_t piece = piece_for(file.size());
  unsigned char* buf = scratch(piece);
  std::uint64_t left = file.size(), done = 0;
  while (left > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece));
    std::size_t got = read_full(file.fd(), buf, want);
    if (got != want) throw std::runtime_error(what + " became shorter while it was read");
    left -= got;
    done += got;
    sink(std::string_view(reinterpret_cast<const char*>(buf), got));
  }
  return done;
}

std::uint64_t decrypt_cbc_file(const std::filesystem::path& input, std::string_view key,
                               std::optional<std::uint64_t> plain_size,
                               const std::function<void(std::string_view)>& sink, bool strip_padding) {
  return decrypt_cbc(open_regular(input), key, plain_size, sink, strip_padding, input.string());
}

std::uint64_t encrypt_cbc_file(const std::filesystem::path& input, const std::filesystem::path& output,
                               std::string_view key, const std::function<void(std::uint64_t)>& progress) {
  check_key(key);
  // Plain descriptors and as few calls as the file allows (one stat, a read that finds the
  // end, one write): a backup does this for every file of the phone, on several threads,
  // and the calls into the kernel are most of its cost.
  struct Fd {
    int fd;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  };
  Fd in{::open(input.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + input.string());
  struct stat st {};
  const bool sized = ::fstat(in.fd, &st) == 0 && S_ISREG(st.st_mode);
  Fd out{::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
  if (out.fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + output.string());
  Ctx ctx = new_ctx();
  const unsigned char iv[16] = {};
  if (EVP_EncryptInit_ex(ctx.get(), aes_cbc(), nullptr, u(key), iv) != 1)
    throw std::runtime_error("cipher set-up failed");
  // Sized to the file and a block more, so that one read sees the file's end; reused (see
  // scratch()); encrypted in place, with room behind for the padding block.
  const std::size_t piece = piece_for(sized ? static_cast<std::uint64_t>(st.st_size) + 16 : DECRYPT_PIECE);
  unsigned char* buf = scratch(piece + 32);
  std::uint64_t total = 0;
  auto put = [&](const unsigned char* p, std::size_t n) {
    while (n > 0) {
      ssize_t w = ::write(out.fd, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) throw std::system_error(errno ? errno : EIO, std::generic_category(), "write failed: " + output.string());
      p += w;
      n -= static_cast<std::size_t>(w);
    }
  };
  for (;;) {
    const std::size_t got = read_full(in.fd, buf, piece);
    total += got;
    // Whole blocks only, so the output fits in place; a ragged end goes through the
    // cipher's own buffer on the next call or at the end.
    int n = 0;
    if (got > 0 && EVP_EncryptUpdate(ctx.get(), buf, &n, buf, static_cast<int>(got)) != 1)
      throw std::runtime_error("encryption failed");
    if (got < piece) {  // the end of the file: the padding block goes out with the rest
      int tail = 0;
      if (EVP_EncryptFinal_ex(ctx.get(), buf + n, &tail) != 1) throw std::runtime_error("encryption failed");
      put(buf, static_cast<std::size_t>(n + tail));
      if (progress && got > 0) progress(total);
      break;
    }
    put(buf, static_cast<std::size_t>(n));
    if (progress) progress(total);
  }
  const int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "write failed: " + output.string());
  return total;
}

std::string sha1_hex(std::string_view text) {
  unsigned char d[SHA_DIGEST_LENGTH];
  unsigned int n = 0;
  if (EVP_Digest(text.data(), text.size(), d, &n, sha1_md(), nullptr) != 1 || n != sizeof d)
    throw std::runtime_error("SHA-1 failed");
  return to_hex(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

}  // namespace kelvarn::backup

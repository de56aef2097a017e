// The cryptography of iPhone backups on OpenSSL: the two-stage password key derivation,
// RFC 3394 key wrap and unwrap, and AES-256-CBC with a zero IV for stored files and the
// manifest, streamed in pieces so a multi-gigabyte file never sits in memory.
#pragma once

#include "core/text.h"  // to_hex, from_hex
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelvarn::backup {

inline constexpr std::size_t DECRYPT_PIECE = 4u << 20;  // 4 MiB

// PBKDF2-HMAC with SHA-256 or SHA-1, `length` bytes.
std::string pbkdf2_sha256(std::string_view password, std::string_view salt, std::uint32_t iterations,
                          std::size_t length = 32);
std::string pbkdf2_sha1(std::string_view password, std::string_view salt, std::uint32_t iterations,
                        std::size_t length = 32);

// The key-encryption key of a keybag: PBKDF2-SHA256(password, DPSL, DPIC) and then
// PBKDF2-SHA1 of that with SALT/ITER. Without DPSL (backups of iOS before 10.2) the
// first stage is skipped.
std::string derive_keybag_key(std::string_view password, std::string_view salt, std::uint32_t iterations,
                              std::string_view dp_salt, std::uint32_t dp_iterations);

// RFC 3394 with the default integrity value. Unwrap gives nullopt when the integrity
// check fails (the wrong-key signal) or the input has a bad length.
std::optional<std::string> aes_unwrap(std::string_view kek, std::string_view wrapped);
std::string aes_wrap(std::string_view kek, std::string_view key);

std::string random_bytes(std::size_t n);

// AES-256-CBC, zero IV, PKCS#7 padding, of a whole (small) buffer.
std::string encrypt_cbc(std::string_view key, std::string_view plain);

// Decrypts `input` (a stored file, length a multiple of 16) and hands the plain bytes to
// `sink` in pieces of at most DECRYPT_PIECE. The plain length is the ciphertext length
// less valid PKCS#7 padding; when the last block carries no valid padding the bytes are
// kept as they are and `plain_size` (the record's size), when given and shorter, cuts
// them. Returns the number of plain bytes handed over. Throws std::runtime_error on a
// read failure or a length that is not a multiple of 16.
// With `strip_padding` false every decrypted byte is handed over (the manifest, whose
// padding is judged against its page size by the reader).
std::uint64_t decrypt_cbc_file(const std::filesystem::path& input, std::string_view key,
                               std::optional<std::uint64_t> plain_size,
                               const std::function<void(std::string_view)>& sink, bool strip_padding = true);

// A file opened for reading that was checked to be a regular file: never a link at its
// last name, a FIFO (which would block the tool for ever), a device such as /dev/zero
// (which never ends) or a folder. `size` is its length when it was opened; readers take
// no more than that.
class RegularFile {
 public:
  RegularFile() = default;
  RegularFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~RegularFile();
  RegularFile(RegularFile&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }
  RegularFile& operator=(RegularFile&& other) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] std::uint64_t size() const { return size_; }
  [[nodiscard]] bool is_open() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Opens `name` inside the open folder `dir_fd` (AT_FDCWD for a plain path) with the
// checks above. Throws std::runtime_error: "<what> is not a regular file" and the like.
RegularFile open_regular_at(int dir_fd, const std::filesystem::path& name, const std::string& what);
inline RegularFile open_regular(const std::filesystem::path& path) {
  return open_regular_at(-100 /* AT_FDCWD */, path, path.string());
}
// The whole of a small regular file; throws when it is larger than `limit`.
std::string read_regular(const RegularFile& file, std::size_t limit, const std::string& what);

// decrypt_cbc_file over an opened file: at most file.size() bytes are read.
std::uint64_t decrypt_cbc(const RegularFile& file, std::string_view key, std::optional<std::uint64_t> plain_size,
                          const std::function<void(std::string_view)>& sink, bool strip_padding = true,
                          const std::string& what = "stored file");
// The bytes of an opened file in pieces of at most DECRYPT_PIECE, at most file.size().
std::uint64_t read_pieces(const RegularFile& file, const std::function<void(std::string_view)>& sink,
                          const std::string& what = "stored file");

// Encrypts a file into another, streamed, with PKCS#7 padding. Returns the plain size.
// `progress`, when given, hears the plain bytes done after every piece.
std::uint64_t encrypt_cbc_file(const std::filesystem::path& input, const std::filesystem::path& output,
                               std::string_view key,
                               const std::function<void(std::uint64_t)>& progress = {});

// Lower-case hex of the SHA-1 of `text`.
std::string sha1_hex(std::string_view text);

}  // namespace kelvarn::backup

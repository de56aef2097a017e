// The backup keybag (Manifest.plist BackupKeyBag): a flat list of tag/length/value
// records, a header and then one entry per protection class with its wrapped key.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarn::backup {

// iOS's own counts; lower ones only where a test asks for speed.
inline constexpr std::uint32_t IOS_DPIC = 10'000'000;
inline constexpr std::uint32_t IOS_ITER = 10'000;
// The most a keybag may ask for. iOS writes the counts above; a keybag asking for more
// would keep a tool deriving for minutes (2,000,000,000 rounds take about 7 minutes) and
// is treated as not valid.
inline constexpr std::uint32_t MAX_DPIC = IOS_DPIC;
inline constexpr std::uint32_t MAX_ITER = 100 * IOS_ITER;

struct ClassKeyEntry {
  std::string uuid;
  int protection_class = 0;
  std::uint32_t wrap = 0;  // bit 2: wrapped with the password-derived key
  std::uint32_t key_type = 0;
  std::string wrapped_key;  // WPKY
};

struct Keybag {
  std::uint32_t version = 5;
  std::uint32_t type = 1;
  std::string uuid;
  std::string hmck;
  std::uint32_t wrap = 0;
  std::string salt;
  std::uint32_t iterations = 0;
  std::optional<std::uint32_t> dp_wrap_type;
  std::uint32_t dp_iterations = 0;
  std::string dp_salt;
  std::vector<ClassKeyEntry> classes;

  // Throws std::runtime_error on a malformed keybag.
  static Keybag parse(std::string_view bytes);
  [[nodiscard]] std::string serialise() const;

  // Throws std::runtime_error naming what is wrong when the keybag cannot be a backup
  // keybag: no password salt, iteration counts of 0 or beyond MAX_ITER/MAX_DPIC, no class
  // key wrapped with the password, or a wrapped key that is not 40 bytes. Checked before
  // any key derivation, so a damaged keybag is never taken for a wrong password.
  void validate() const;
  // Throws as validate() does.
  [[nodiscard]] std::string derive_key(std::string_view password) const;
  // Class keys unwrapped with the key-encryption key; nullopt when it does not unwrap
  // them (the wrong-password signal). Throws std::runtime_error when some class keys
  // unwrap and others do not: the password is right and the keybag is damaged.
  [[nodiscard]] std::optional<std::map<int, std::string>> unlock(std::string_view kek) const;

  // A fresh backup keybag for `password`: random salts, UUIDs and class keys 1 to 11,
  // the keys in `class_keys`.
  // The same from the first derivation stage already done: `stage1` is
  // PBKDF2-SHA256(password, dp_salt, dp_iterations). A phone keeps only that value, never
  // the clear password, and still writes backups the password opens.
  static Keybag create_from_stage1(std::string_view stage1, std::string_view dp_salt, std::uint32_t dp_iterations,
                                   std::map<int, std::string>& class_keys, std::uint32_t iterations = IOS_ITER);
  static Keybag create(std::string_view password, std::map<int, std::string>& class_keys,
                       std::uint32_t dp_iterations = IOS_DPIC, std::uint32_t iterations = IOS_ITER);
};

}  // namespace kelvarn::backup

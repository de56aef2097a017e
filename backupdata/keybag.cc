// Keybag parsing, key derivation, class-key unwrap and creation.
#include "backupdata/keybag.h"

#include <stdexcept>

#include "backupdata/backup-crypto.h"

namespace kelvarn::backup {
namespace {

// Reads the first four bytes as a big-endian unsigned value, for example 00 00 27 10 gives 10000.
// The caller must pass at least four bytes.
std::uint32_t be32(std::string_view b) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[3]));
}

void put_be32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// Writes one record: the 4-character tag, the value length as big-endian 32 bits, then the value.
// The tag must have at least four characters.
void record(std::string& out, const char* tag, std::string_view value) {
  out.append(tag, 4);
  put_be32(out, static_cast<std::uint32_t>(value.size()));
  out.append(value);
}

// A numeric record always has a 4-byte value, which is what parse's num() demands.
void record(std::string& out, const char* tag, std::uint32_t value) {
  std::string v;
  put_be32(v, value);
  record(out, tag, v);
}

}  // namespace

// The first UUID belongs to the keybag. Each later UUID opens a new class entry, and from then on
// only CLAS, WRAP, KTYP and WPKY are read, into that entry. Header tags that come after the first
// class entry are ignored, and so are unknown tags anywhere.
Keybag Keybag::parse(std::string_view bytes) {
  Keybag kb;
  ClassKeyEntry* current = nullptr;
  bool header_uuid = false, header_wrap = false;
  std::size_t at = 0;
  // Each record needs 8 bytes for its tag and length. A tail of 1 to 7 bytes leaves the loop and
  // fails the check after it.
  while (at + 8 <= bytes.size()) {
    std::string tag(bytes.substr(at, 4));
    std::uint32_t len = be32(bytes.substr(at + 4, 4));
    at += 8;
    // Comparing against the remaining size, rather than computing at + len, cannot overflow for a
    // huge length.
    if (len > bytes.size() - at) throw std::runtime_error("keybag record " + tag + " runs past the end");
    std::string_view value = bytes.substr(at, len);
    at += len;
    auto num = [&]() -> std::uint32_t {
      if (value.size() != 4) throw std::runtime_error("keybag record " + tag + " is not a number");
      return be32(value);
    };
    if (tag == "UUID") {
      if (!header_uuid) {
        kb.uuid = value;
        header_uuid = true;
      } else {
        kb.classes.emplace_back();
        current = &kb.classes.back();
        current->uuid = value;
      }
    } else if (current) {
      if (tag == "CLAS") current->protection_class = static_cast<int>(num());
      else if (tag == "WRAP") current->wrap = num();
      else if (tag == "KTYP") current->key_type = num();
      else if (tag == "WPKY") current->wrapped_key = value;
    } else if (tag == "VERS") kb.version = num();
    else if (tag == "TYPE") kb.type = num();
    else if (tag == "HMCK") kb.hmck = value;
    else if (tag == "WRAP" && !header_wrap) { kb.wrap = num(); header_wrap = true; }
    else if (tag == "SALT") kb.salt = value;
    else if (tag == "ITER") kb.iterations = num();
    else if (tag == "DPWT") kb.dp_wrap_type = num();
    else if (tag == "DPIC") kb.dp_iterations = num();
    else if (tag == "DPSL") kb.dp_salt = value;
  }
  if (at != bytes.size()) throw std::runtime_error("keybag ends inside a record");
  return kb;
}

// Writes the header and then each class entry. Tags that parse skipped are not written back, so a
// parse followed by serialise keeps only known tags. DPIC and DPSL are written only with a
// non-empty dp_salt.
std::string Keybag::serialise() const {
  std::string out;
  record(out, "VERS", version);
  record(out, "TYPE", type);
  record(out, "UUID", uuid);
  record(out, "HMCK", hmck);
  record(out, "WRAP", wrap);
  record(out, "SALT", salt);
  record(out, "ITER", iterations);
  if (dp_wrap_type) record(out, "DPWT", *dp_wrap_type);
  if (!dp_salt.empty()) {
    record(out, "DPIC", dp_iterations);
    record(out, "DPSL", dp_salt);
  }
  for (const auto& c : classes) {
    record(out, "UUID", c.uuid);
    record(out, "CLAS", static_cast<std::uint32_t>(c.protection_class));
    record(out, "WRAP", c.wrap);
    record(out, "KTYP", c.key_type);
    record(out, "WPKY", c.wrapped_key);
  }
  return out;
}

void Keybag::validate() const {
  // The salt must be 1 to 64 bytes. The same 64-byte limit applies to dp_salt further down.
  if (salt.empty() || salt.size() > 64) throw std::runtime_error("it has no password salt");
  if (iterations == 0 || iterations > MAX_ITER)
    throw std::runtime_error("its iteration count " + std::to_string(iterations) + " is not one iOS writes");
  if (!dp_salt.empty() && (dp_iterations == 0 || dp_iterations > MAX_DPIC))
    throw std::runtime_error("its iteration count " + std::to_string(dp_iterations) + " is not one iOS writes");
  if (dp_salt.size() > 64) throw std::runtime_error("its password salt is too long");
  std::size_t wrapped = 0;
  for (const auto& c : classes) {
    // Entries without bit 2 are not password-wrapped, so they are neither size-checked nor
    // counted.
    if (!(c.wrap & 2)) continue;
    // A 32-byte key wrapped with RFC 3394 is always 40 bytes.
    if (c.wrapped_key.size() != 40)
      throw std::runtime_error("the key of protection class " + std::to_string(c.protection_class) + " is " +
                               std::to_string(c.wrapped_key.size()) + " bytes, not 40");
    ++wrapped;
  }
  if (wrapped == 0) throw std::runtime_error("it holds no class keys");
}

// Validating first means a damaged keybag throws before the costly derivation runs.
std::string Keybag::derive_key(std::string_view password) const {
  validate();
  return derive_keybag_key(password, salt, iterations, dp_salt, dp_iterations);
}

// Entries without bit 2, or with an empty key, are skipped. If nothing unwraps, the result is
// nullopt (the wrong password). A mix of successes and failures throws. If two entries share a
// protection class, the later key replaces the earlier one in the map.
std::optional<std::map<int, std::string>> Keybag::unlock(std::string_view kek) const {
  std::map<int, std::string> keys;
  std::size_t failed = 0;
  for (const auto& c : classes) {
    if (!(c.wrap & 2) || c.wrapped_key.empty()) continue;
    auto key = aes_unwrap(kek, c.wrapped_key);
    if (!key) {
      ++failed;
      continue;
    }
    keys[c.protection_class] = *key;
  }
  if (keys.empty()) return std::nullopt;
  // Reached only when at least one key unwrapped, so the password was right.
  if (failed) throw std::runtime_error(std::to_string(failed) + " of its class keys do not unwrap");
  return keys;
}

Keybag Keybag::create(std::string_view password, std::map<int, std::string>& class_keys,
                      std::uint32_t dp_iterations, std::uint32_t iterations) {
  // A fresh 20-byte dp_salt feeds the first stage, PBKDF2-SHA256. The second stage runs in
  // create_from_stage1.
  std::string dp_salt = random_bytes(20);
  return create_from_stage1(pbkdf2_sha256(password, dp_salt, dp_iterations), dp_salt, dp_iterations, class_keys,
                            iterations);
}

Keybag Keybag::create_from_stage1(std::string_view stage1, std::string_view dp_salt, std::uint32_t dp_iterations,
                                  std::map<int, std::string>& class_keys, std::uint32_t iterations) {
  Keybag kb;
  kb.version = 5;
  kb.type = 1;
  kb.uuid = random_bytes(16);
  kb.hmck = std::string(40, '\0');
  kb.wrap = 0;
  kb.salt = random_bytes(20);
  kb.iterations = iterations;
  kb.dp_wrap_type = 1;
  kb.dp_iterations = dp_iterations;
  kb.dp_salt = dp_salt;
  // The key-encryption key is PBKDF2-SHA1 over stage1 with the second salt. This matches what
  // derive_key reproduces from the password.
  std::string kek = pbkdf2_sha1(stage1, kb.salt, kb.iterations);
  // `class_keys` is cleared and then refilled, so the caller receives exactly the 11 new clear
  // keys.
  class_keys.clear();
  // File classes and the keychain classes that leave the device carry the password
  // layer only; the ThisDeviceOnly ones (5, 9-11) are marked device-bound as on a phone.
  for (int cls = 1; cls <= 11; ++cls) {
    ClassKeyEntry e;
    e.uuid = random_bytes(16);
    e.protection_class = cls;
    // Both 2 and 3 have bit 2 set, so unlock unwraps all 11 classes. Classes 5, 9, 10 and 11 get
    // 3.
    e.wrap = (cls == 5 || cls >= 9) ? 3 : 2;
    e.key_type = 0;
    std::string key = random_bytes(32);
    // A 32-byte key wraps to 40 bytes, which is the size validate() requires.
    e.wrapped_key = aes_wrap(kek, key);
    class_keys[cls] = key;
    kb.classes.push_back(std::move(e));
  }
  return kb;
}

}  // namespace kelvarn::backup

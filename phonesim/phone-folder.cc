// Reading and changing one simulated phone folder (format in phone-folder.h).
#include "phonesim/phone-folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "backupdata/backup-crypto.h"
#include "core/text.h"
#include "core/time-stamps.h"

namespace kelvarn::device::sim {
namespace fs = std::filesystem;

namespace {

constexpr int PASSWORD_ITERATIONS = 100000;

// The phone keeps only this first stage of the backup password's derivation.
std::string pbkdf2(std::string_view password, const std::string& salt, int iterations) {
  return to_hex(backup::pbkdf2_sha256(password, salt, static_cast<std::uint32_t>(iterations)));
}

// Appends one line in a single write so lines of concurrent processes never interleave.
void append_line(const fs::path& path, const std::string& line) {
  fs::create_directories(path.parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
  std::string text = line + "\n";
  ssize_t n = ::write(fd, text.data(), text.size());
  // errno is saved before close, which could overwrite it, so the thrown error reports the write's
  // own failure.
  int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(text.size()))
    throw std::system_error(err, std::generic_category(), "cannot write " + path.string());
}

std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  // A missing or unreadable file gives an empty list, not an error.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

PhoneFolder::PhoneFolder(fs::path dir) : dir_(std::move(dir)) {}

Json PhoneFolder::read_json(const std::string& name, const Json& fallback) const {
  fs::path p = dir_ / name;
  std::error_code ec;
  // Only a missing file yields the fallback. An error while checking is treated as missing too,
  // but an existing file that fails to parse still throws.
  if (!fs::exists(p, ec)) return fallback;
  return read_json_file(p);
}

void PhoneFolder::write_json(const std::string& name, const Json& value) const {
  write_json_file(dir_ / name, value);
}

void PhoneFolder::locked(const std::function<void()>& work) const {
  // The folder must exist before its lock file can be created inside it.
  fs::create_directories(dir_);
  fs::path lock_path = dir_ / ".lock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot lock " + dir_.string());
  // Blocks until the exclusive lock is held, retrying when a signal interrupts the wait. The lock
  // is advisory, so it only orders callers that also go through locked. work must not call locked
  // on the same folder again, because a second open of .lock would wait for this one.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category(), "cannot lock " + dir_.string());
    }
  }
  try {
    work();
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);  // closing drops the lock
}

void PhoneFolder::update_json(const std::string& name, const std::function<void(Json&)>& change) const {
  locked([&] {
    // Read, change and write all happen under one lock, so two concurrent updates cannot both
    // start from the same old contents.
    Json value = read_json(name);
    change(value);
    write_json(name, value);
  });
}

// Falls back in order: the device record's "udid", then lockdown's "UniqueDeviceID", then the
// folder's own name.
std::string PhoneFolder::udid() const {
  Json d = device();
  if (d.contains("udid") && d["udid"].is_string()) return d["udid"].get<std::string>();
  Json l = lockdown();
  if (l.contains("UniqueDeviceID") && l["UniqueDeviceID"].is_string()) return l["UniqueDeviceID"].get<std::string>();
  return dir_.filename().string();
}

std::string PhoneFolder::mode() const {
  Json d = device();
  if (d.contains("mode") && d["mode"].is_string()) return d["mode"].get<std::string>();
  return "Normal";
}

void PhoneFolder::set_mode(const std::string& mode) const {
  update_json("device.json", [&](Json& d) { d["mode"] = mode; });
}

bool PhoneFolder::trusted() const {
  Json d = device();
  // True unless "trusted" is exactly the boolean false. A missing key or a non-boolean value such
  // as the string "no" counts as trusted.
  return !(d.contains("trusted") && d["trusted"].is_boolean() && !d["trusted"].get<bool>());
}

void PhoneFolder::set_trusted(bool trusted) const {
  update_json("device.json", [&](Json& d) { d["trusted"] = trusted; });
}

void PhoneFolder::adjust_free_space(std::int64_t delta) const {
  update_json("lockdown-domains.json", [&](Json& all) {
    Json& disk = all["com.apple.disk_usage"];
    if (!disk.is_object()) disk = Json::object();
    // A missing section or key counts as 0. The result is clamped to at least 0 and, when a
    // positive capacity is known, to at most that capacity. For example, free 900 plus 300 with
    // capacity 1000 gives 1000, and free 500 minus 800 gives 0.
    std::int64_t free = disk.value("TotalDataAvailable", std::int64_t{0});
    std::int64_t cap = disk.value("TotalDataCapacity", std::int64_t{0});
    free += delta;
    if (free < 0) free = 0;
    if (cap > 0 && free > cap) free = cap;
    disk["TotalDataAvailable"] = free;
    // The second free-space key is only kept in step, never added.
    if (disk.contains("AmountDataAvailable")) disk["AmountDataAvailable"] = free;
  });
}

std::optional<BackupPasswordRecord> PhoneFolder::backup_password_record() const {
  Json j = read_json("backup-password.json", nullptr);
  // A missing file, or one without "hash", means no password is set. A missing salt reads as
  // empty, and missing iterations read as 100000.
  if (!j.is_object() || !j.contains("hash")) return std::nullopt;
  BackupPasswordRecord r;
  r.salt_hex = j.value("salt", "");
  r.iterations = j.value("iterations", PASSWORD_ITERATIONS);
  r.hash_hex = j.value("hash", "");
  return r;
}

bool PhoneFolder::backup_password_set() const { return backup_password_record().has_value(); }

bool PhoneFolder::check_backup_password(std::string_view password) const {
  auto r = backup_password_record();
  if (!r || r->iterations <= 0) return false;
  std::string salt;
  try {
    salt = from_hex(r->salt_hex);
  } catch (const std::invalid_argument&) {
    throw std::runtime_error("bad hex text in backup-password.json");
  }
  std::string got = pbkdf2(password, salt, r->iterations);
  // The derived hex text is compared in constant time, after a length check. Because the
  // comparison is on text, the stored hash must use the same hex letter case that to_hex produces.
  return got.size() == r->hash_hex.size() && CRYPTO_memcmp(got.data(), r->hash_hex.data(), got.size()) == 0;
}

void PhoneFolder::set_backup_password(std::string_view password) const {
  if (password.empty()) throw std::invalid_argument("a backup password cannot be empty");
  unsigned char salt[16];
  // Each password gets 16 fresh random salt bytes. Without a working random source, nothing is
  // written.
  if (RAND_bytes(salt, sizeof salt) != 1) throw std::runtime_error("no random source for the password salt");
  std::string salt_bin(reinterpret_cast<const char*>(salt), sizeof salt);
  Json j = Json::object();
  j["salt"] = to_hex(std::string_view(reinterpret_cast<const char*>(salt), sizeof salt));
  j["iterations"] = PASSWORD_ITERATIONS;
  // The slow derivation runs before taking the lock, so the lock is held only for the write.
  j["hash"] = pbkdf2(password, salt_bin, PASSWORD_ITERATIONS);
  locked([&] { write_json("backup-password.json", j); });
}

void PhoneFolder::clear_backup_password() const {
  // Removing a file that is not there is not an error, so clearing twice is harmless.
  locked([&] { fs::remove(dir_ / "backup-password.json"); });
}

void PhoneFolder::log_file_read(std::string_view service, std::string_view path) const {
  append_line(dir_ / "log" / "file-reads.log", std::string(service) + " " + std::string(path));
}

std::vector<std::string> PhoneFolder::file_reads() const { return read_lines(dir_ / "log" / "file-reads.log"); }

void PhoneFolder::log_event(std::string_view event) const {
  // Each line is a local time stamp, a space, then the event. events() relies on that first space
  // to strip the stamp.
  append_line(dir_ / "log" / "events.log", iso_local(std::chrono::system_clock::now()) + " " + std::string(event));
}

std::vector<std::string> PhoneFolder::events() const {
  std::vector<std::string> out;
  for (auto& line : read_lines(dir_ / "log" / "events.log")) {
    auto sp = line.find(' ');
    // A line with no space is returned whole.
    out.push_back(sp == std::string::npos ? line : line.substr(sp + 1));
  }
  return out;
}

std::vector<PhoneFolder> phone_folders(const fs::path& root) {
  std::vector<fs::path> dirs;
  std::error_code ec;
  // A missing or unreadable root gives an empty list. An error partway through stops the scan and
  // keeps the folders found so far.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    // Hidden folders are phones still being made.
    if (it->path().filename().string().starts_with(".")) continue;
    if (it->is_directory(ec) && fs::exists(it->path() / "device.json", ec)) dirs.push_back(it->path());
  }
  // Sorting by path gives a stable order, so the first match in find_phone_folder does not depend
  // on directory listing order.
  std::sort(dirs.begin(), dirs.end());
  std::vector<PhoneFolder> out;
  for (auto& d : dirs) out.emplace_back(d);
  return out;
}

std::optional<fs::path> sim_phones_root() {
  const char* v = std::getenv("KELVARN_SIM_PHONES");
  if (!v) return std::nullopt;
  return fs::path(v);
}

std::optional<PhoneFolder> find_phone_folder(const fs::path& root, std::string_view udid) {
  for (auto& f : phone_folders(root)) {
    // UDIDs match regardless of letter case, and the first folder in sorted order wins.
    if (upper(f.udid()) == upper(udid)) return f;
  }
  return std::nullopt;
}

}  // namespace kelvarn::device::sim

// The backup reader: Manifest.plist and its keybag, the manifest database (decrypted
// into a private temporary copy for encrypted backups) and streamed file contents.
#include "backupdata/backup-reader.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>
#include <system_error>

#include "backupdata/backup-crypto.h"
#include "backupdata/file-record.h"
#include "backupdata/keybag.h"
#include "backupdata/plist-util.h"
#include "backupdata/private-temp.h"

namespace kelvarn::backup {

namespace fs = std::filesystem;

// Manifest database handles shared by every query on this backup, together with the unwrapped
// protection-class keys.
struct Backup::State {
  // Kept so open() can check the file and close it on failure. It is pushed into `idle`, so it
  // also serves the first query.
  sqlite3* db = nullptr;  // the first connection, checked at opening
  std::string uri;        // for the further ones
  int flags = 0;
  // Connections not in use. A query takes one or opens another, so that the threads of a
  // Manage load do not queue behind one long listing; the file is only ever read.
  mutable std::mutex lock;
  // Connections currently returned to the pool. Each one is either here or lent to a running
  // query.
  std::vector<sqlite3*> idle;
  // Protection class to unwrapped class key. It stays empty for a backup that is not encrypted.
  std::map<int, std::string> class_keys;

  // The lock is held only to pop an idle connection. Opening a new one with the same uri and flags
  // happens outside it.
  sqlite3* take() {
    {
      std::lock_guard l(lock);
      if (!idle.empty()) {
        sqlite3* c = idle.back();
        idle.pop_back();
        return c;
      }
    }
    sqlite3* c = nullptr;
    if (sqlite3_open_v2(uri.c_str(), &c, flags, nullptr) != SQLITE_OK) {
      // sqlite3_open_v2 leaves the handle null only when it could not allocate one.
      std::string msg = c ? sqlite3_errmsg(c) : "out of memory";
      sqlite3_close(c);
      throw BackupError("Manifest.db could not be opened: " + msg);
    }
    return c;
  }
  void give_back(sqlite3* c) {
    std::lock_guard l(lock);
    idle.push_back(c);
  }
  // Closes only connections currently in `idle`. The first connection is closed here because
  // open() put it there.
  void close_all() {
    std::lock_guard l(lock);
    for (sqlite3* c : idle) sqlite3_close(c);
    idle.clear();
    db = nullptr;
  }
  ~State() { close_all(); }
};

namespace {

// Little-endian: bytes 03 00 00 00 give 3. The caller must supply at least four bytes.
std::uint32_t le32(std::string_view b) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[0])) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[1])) << 8) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[2])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[3])) << 24);
}

// Empty when the key is absent or as_string yields nothing.
std::string str_or(plist_t dict, const char* key) { return as_string(dict_item(dict, key)).value_or(""); }

// Writes pieces to a file and turns write failures into errors that name it.
class FileSink {
 public:
  // Opens for binary writing and truncates any existing file. Failing to open throws WriteFailed
  // with the errno reason.
  explicit FileSink(const fs::path& p) : path_(p), f_(std::fopen(p.c_str(), "wb")) {
    if (!f_) throw WriteFailed("cannot write " + p.string() + ": " + std::strerror(errno));
  }
  ~FileSink() {
    if (f_) std::fclose(f_);
  }
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  // A short write throws at once, naming the file and the errno reason (a full drive, for
  // example).
  void operator()(std::string_view piece) {
    if (std::fwrite(piece.data(), 1, piece.size(), f_) != piece.size())
      throw WriteFailed("cannot write " + path_.string() + ": " + std::strerror(errno));
  }
  // f_ is cleared first so the destructor never closes the stream a second time, even when this
  // throws. Flushing before closing brings out delayed write errors.
  void close() {
    std::FILE* f = f_;
    f_ = nullptr;
    if (std::fflush(f) != 0 || std::ferror(f)) {
      int err = errno;
      std::fclose(f);
      throw WriteFailed("cannot write " + path_.string() + ": " + std::strerror(err));
    }
    if (std::fclose(f) != 0) throw WriteFailed("cannot write " + path_.string() + ": " + std::strerror(errno));
  }

 private:
  fs::path path_;
  std::FILE* f_;
};

// A decrypted manifest may carry PKCS#7 padding after its last page (Apple pads);
// SQLite would accept the extra bytes, but the copy should be the database itself.
void trim_manifest_padding(const fs::path& p) {
  // The SQLite header is 100 bytes starting with "SQLite format 3"; anything else is left
  // untouched.
  std::ifstream in(p, std::ios::binary);
  std::string head(100, '\0');
  in.read(head.data(), 100);
  if (in.gcount() < 100 || head.compare(0, 15, "SQLite format 3") != 0) return;
  // The page size is the big-endian 16-bit value at offset 16, where 1 stands for 65536.
  unsigned page = (static_cast<unsigned char>(head[16]) << 8) | static_cast<unsigned char>(head[17]);
  if (page == 1) page = 65536;
  if (page < 512) return;
  std::uintmax_t size = fs::file_size(p);
  // A size that is already a whole number of pages needs no trimming.
  if (size < 16 || size % page == 0) return;
  in.seekg(static_cast<std::streamoff>(size - 16));
  char tail[16];
  in.read(tail, 16);
  unsigned pad = static_cast<unsigned char>(tail[15]);
  // For example, with 4096-byte pages and 40976 bytes, a last byte of 16 passes because 40960 is
  // 10 pages. All 16 tail bytes must equal 16, and the file is cut to 40960.
  if (pad < 1 || pad > 16 || (size - pad) % page != 0) return;
  for (unsigned i = 16 - pad; i < 16; ++i)
    if (static_cast<unsigned char>(tail[i]) != pad) return;
  in.close();
  fs::resize_file(p, size - pad);
}

// Exactly 40 lowercase hex digits; uppercase is rejected.
bool is_file_id(std::string_view id) {
  if (id.size() != 40) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The backup's own files (Manifest.plist, Info.plist) are small; anything larger is not
// one of them.
constexpr std::size_t PLIST_LIMIT = 64u << 20;

// Only a missing plist that is not required yields an empty Plist. Every other open or read
// failure, and a file above PLIST_LIMIT, becomes BackupError.
Plist read_backup_plist(const fs::path& path, bool required) {
  RegularFile f;
  try {
    f = open_regular(path);
  } catch (const std::system_error& e) {
    if (!required && e.code() == std::errc::no_such_file_or_directory) return Plist();
    throw BackupError(std::string("No readable ") + path.filename().string() + " in " + path.parent_path().string() +
                      ": " + e.what());
  } catch (const std::exception& e) {
    throw BackupError(std::string("No readable ") + path.filename().string() + ": " + e.what());
  }
  std::string bytes;
  try {
    bytes = read_regular(f, PLIST_LIMIT, path.filename().string());
  } catch (const std::exception& e) {
    throw BackupError(std::string("No readable ") + path.filename().string() + ": " + e.what());
  }
  return parse_plist(bytes);
}

// Key-encryption keys already derived in this process, by keybag and password: a tool
// that opens the same backup twice (the full backup checks its new backup) pays for the
// derivation once. Keyed by a hash of the password with the keybag's salts and counts,
// so the clear password is not kept.
std::string derive_once(const Keybag& bag, std::string_view password) {
  // Process-wide cache, guarded by `lock`, for the lifetime of the process.
  static std::mutex lock;
  static std::map<std::string, std::string> known;
  std::string material;
  // Each part is length-prefixed so that different splits cannot collide: password "ab" with salt
  // "c" gives "2:ab1:c...", while "a" with "bc" gives "1:a2:bc...".
  for (std::string_view v : {password, std::string_view(bag.salt), std::string_view(bag.dp_salt)}) {
    material += std::to_string(v.size()) + ":";
    material.append(v);
  }
  material += std::to_string(bag.iterations) + "/" + std::to_string(bag.dp_iterations);
  std::string id(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(material.data()), material.size(),
         reinterpret_cast<unsigned char*>(id.data()));
  // The clear password is wiped from `material` once hashed.
  OPENSSL_cleanse(material.data(), material.size());
  {
    std::lock_guard g(lock);
    auto it = known.find(id);
    if (it != known.end()) return it->second;
  }
  // The slow derivation runs outside the lock. Two threads deriving the same key at once both
  // store the same value.
  std::string kek = bag.derive_key(password);
  std::lock_guard g(lock);
  known[id] = kek;
  return kek;
}

// SQLite parameters are numbered from 1. Strings are bound with SQLITE_TRANSIENT, so SQLite copies
// them before `params` can go away.
void bind_params(sqlite3_stmt* st, const std::vector<SqlParam>& params) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    int idx = static_cast<int>(i + 1);
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) sqlite3_bind_null(st, idx);
          else if constexpr (std::is_same_v<T, std::int64_t>) sqlite3_bind_int64(st, idx, v);
          else if constexpr (std::is_same_v<T, double>) sqlite3_bind_double(st, idx, v);
          else sqlite3_bind_text(st, idx, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        },
        params[i]);
  }
}

}  // namespace

// Linear search; the first column with that name wins, and nullptr means no such column.
const SqlValue* ManifestRow::get(std::string_view column) const {
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (columns[i] == column) return &values[i];
  return nullptr;
}

// Strings and integers give text; a double, a NULL or a missing column gives "".
std::string ManifestRow::text(std::string_view column) const {
  const SqlValue* v = get(column);
  if (!v) return {};
  if (auto s = std::get_if<std::string>(v)) return *s;
  if (auto n = std::get_if<std::int64_t>(v)) return std::to_string(*n);
  return {};
}

// Doubles are truncated toward zero. Text goes through strtoll, so non-numeric text gives 0.
std::int64_t ManifestRow::integer(std::string_view column) const {
  const SqlValue* v = get(column);
  if (!v) return 0;
  if (auto n = std::get_if<std::int64_t>(v)) return *n;
  if (auto d = std::get_if<double>(v)) return static_cast<std::int64_t>(*d);
  if (auto s = std::get_if<std::string>(v)) return std::strtoll(s->c_str(), nullptr, 10);
  return 0;
}

// Always UTC; last_modified 0 gives "1970-01-01T00:00:00+00:00".
std::string Entry::last_modified_iso() const {
  std::time_t t = static_cast<std::time_t>(last_modified);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return buf;
}

fs::path Entry::stored_file() const {
  if (!backup || !is_file_id(file_id)) return {};
  return backup->folder() / file_id.substr(0, 2) / file_id;
}

void Entry::read_stream(const std::function<void(std::string_view)>& sink) const {
  if (!backup) throw BackupError("entry has no backup");
  const std::string name = domain + "/" + relative_path;
  if (!is_file()) throw EntryMissing(name + " is not a regular file in this backup");
  // The stored copy is <backup>/<first two hex>/<40 hex> and nothing else: an id such as
  // "../../etc/passwd" or "/etc/passwd" must not reach a file of this computer.
  if (!is_file_id(file_id)) throw EntryDamaged("the backup's record of " + name + " is damaged (file id not valid)");
  RegularFile stored;
  {
    // The subfolder is opened relative to the backup folder with O_NOFOLLOW, so a symlinked
    // subfolder fails and is reported as damage rather than followed.
    int dir = ::open(backup->folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) throw BackupError("cannot read the backup folder " + backup->folder().string() + ": " + std::strerror(errno));
    int sub = ::openat(dir, file_id.substr(0, 2).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int sub_err = errno;
    ::close(dir);
    if (sub < 0) {
      if (sub_err == ENOENT) {
        // The sink is never called, so the caller ends up with an empty file.
        if (size == 0) return;  // empty files may have no stored copy at all
        throw EntryMissing("the backup's copy of " + name + " is missing");
      }
      throw EntryDamaged("the backup's copy of " + name + " is damaged (its folder is not a plain folder)");
    }
    try {
      stored = open_regular_at(sub, file_id, "the backup's copy of " + name);
    } catch (const std::system_error& e) {
      ::close(sub);
      if (e.code() == std::errc::no_such_file_or_directory) {
        if (size == 0) return;
        throw EntryMissing("the backup's copy of " + name + " is missing");
      }
      throw EntryDamaged(std::string("the backup's copy of ") + name + " cannot be read: " + e.what());
    } catch (const std::exception& e) {
      ::close(sub);
      throw EntryDamaged(std::string(e.what()) + " (the backup is damaged)");
    }
    ::close(sub);
  }
  auto wrong_length = [&](std::uint64_t got) {
    return EntryDamaged("the backup's copy of " + name + " is damaged: " + std::to_string(got) +
                        " bytes where the backup records " + std::to_string(size));
  };
  // A negative recorded size counts as 0.
  const std::uint64_t want = static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0));
  // A sink's own exception (a full drive) must reach the caller as it is, not as damage.
  bool in_sink = false;
  auto guarded = [&](std::string_view piece) {
    in_sink = true;
    sink(piece);
    in_sink = false;
  };
  try {
    if (backup->encrypted()) {
      // The copy is the plain bytes padded to whole cipher blocks: 1 to 16 bytes longer.
      if (size_recorded && (stored.size() < want || stored.size() > want + 16)) throw wrong_length(stored.size());
      std::string key = backup->file_key(*this);
      // Decryption strips the padding and yields at most `want` bytes, each piece passing through
      // `guarded`.
      std::uint64_t got = decrypt_cbc(stored, key, want, guarded, true, "the backup's copy of " + name);
      if (size_recorded && got != want) throw wrong_length(got);
      return;
    }
    if (size_recorded && stored.size() != want) throw wrong_length(stored.size());
    read_pieces(stored, guarded, "the backup's copy of " + name);
  } catch (const BackupError&) {
    throw;
  } catch (const std::exception& e) {
    // If the sink threw, `in_sink` is still true, so a full drive stays a write error.
    if (in_sink) throw;
    throw EntryDamaged(std::string("cannot read ") + name + ": " + e.what());
  }
}

std::string Entry::read_all() const {
  std::string out;
  read_stream([&](std::string_view piece) { out.append(piece); });
  return out;
}

Backup::Backup() : state_(std::make_unique<State>()) {}

// The decrypted manifest copy is released here, so a failure anywhere in open() after it was made
// still removes it when the shared_ptr drops.
Backup::~Backup() {
  if (state_) state_->close_all();
  if (manifest_is_copy_) release_private_temp(manifest_path_);
}

std::shared_ptr<Backup> Backup::open(const fs::path& folder, const std::string& password) {
  std::shared_ptr<Backup> b(new Backup());
  b->folder_ = folder;
  std::error_code ec;
  // Only a directory is accepted as the backup folder.
  if (!fs::is_directory(folder, ec)) throw BackupError("No backup folder at " + folder.string());
  Plist manifest = read_backup_plist(folder / "Manifest.plist", true);
  if (!manifest) throw BackupError("No readable Manifest.plist in " + folder.string());
  // Manifest.db is opened only as a regular file: a FIFO would block the tool for ever
  // and a link to a device such as /dev/zero would never end.
  RegularFile manifest_db;
  try {
    manifest_db = open_regular(folder / "Manifest.db");
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory) throw BackupError("No Manifest.db in " + folder.string());
    throw BackupError(std::string("Manifest.db cannot be read: ") + e.what());
  } catch (const std::exception& e) {
    throw BackupError(std::string("Manifest.db in ") + folder.string() + " is not a regular file: the backup is damaged");
  }
  plist_t lockdown = dict_item(manifest.get(), "Lockdown");
  // A missing IsEncrypted means the backup is treated as not encrypted.
  b->encrypted_ = as_bool(dict_item(manifest.get(), "IsEncrypted")).value_or(false);

  Plist info;
  try {
    // Info.plist is optional; a missing one gives an empty Plist.
    info = read_backup_plist(folder / "Info.plist", false);
  } catch (const BackupError&) {
    // Info.plist only names the phone; a damaged one leaves the names to Manifest.plist.
  }
  b->info_.device_name = str_or(info.get(), "Device Name");
  if (b->info_.device_name.empty()) b->info_.device_name = str_or(lockdown, "DeviceName");
  b->info_.product_type = str_or(info.get(), "Product Type");
  if (b->info_.product_type.empty()) b->info_.product_type = str_or(lockdown, "ProductType");
  b->info_.product_version = str_or(info.get(), "Product Version");
  if (b->info_.product_version.empty()) b->info_.product_version = str_or(lockdown, "ProductVersion");
  b->info_.last_backup_date = as_unix_date(dict_item(info.get(), "Last Backup Date"));
  // The UDID sources are tried in order: Info.plist's two keys, Manifest.plist's lockdown
  // UniqueDeviceID, then the folder name.
  for (const char* key : {"Target Identifier", "Unique Identifier"}) {
    if (b->udid_.empty()) b->udid_ = str_or(info.get(), key);
  }
  if (b->udid_.empty()) b->udid_ = str_or(lockdown, "UniqueDeviceID");
  if (b->udid_.empty()) b->udid_ = fs::absolute(folder).lexically_normal().filename().string();
  // For "/backups/abc/", the normalised path keeps an empty last name, so the parent's name "abc"
  // is used.
  if (b->udid_.empty()) b->udid_ = fs::absolute(folder).lexically_normal().parent_path().filename().string();

  // Read-only, URI filenames, and serialized threading for each connection.
  int open_flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;
  std::string uri;
  if (b->encrypted_) {
    // A missing password fails before any keybag work.
    if (password.empty()) throw PasswordRequired();
    auto bag_bytes = as_data(dict_item(manifest.get(), "BackupKeyBag"));
    if (!bag_bytes) throw BackupError("Manifest.plist has no keybag");
    Keybag bag;
    std::string kek;
    try {
      bag = Keybag::parse(*bag_bytes);
      bag.validate();
      // The keybag and the key derivation both count as invalid-keybag errors; only unlock's empty
      // answer means a wrong password.
      kek = derive_once(bag, password);
    } catch (const std::exception& e) {
      throw BackupError(std::string("This backup's keybag is not valid: ") + e.what() + ".");
    }
    std::optional<std::map<int, std::string>> keys;
    try {
      keys = bag.unlock(kek);
    } catch (const std::exception& e) {
      throw BackupError(std::string("This backup's keybag is not valid: ") + e.what() + ".");
    }
    // unlock yields nothing when the password does not open the keybag.
    if (!keys) throw WrongPassword();
    b->state_->class_keys = std::move(*keys);

    auto mkey = as_data(dict_item(manifest.get(), "ManifestKey"));
    // The manifest key is a 4-byte little-endian protection class followed by the wrapped key.
    if (!mkey || mkey->size() < 4 + 40) throw BackupError("Manifest.plist has no manifest key");
    int cls = static_cast<int>(le32(*mkey));
    auto ck = b->state_->class_keys.find(cls);
    if (ck == b->state_->class_keys.end()) throw BackupError("The manifest key's protection class has no key");
    auto manifest_key = aes_unwrap(ck->second, std::string_view(*mkey).substr(4));
    if (!manifest_key) throw BackupError("The manifest key does not unwrap: the backup is damaged");

    // The copy is flagged at once so the destructor removes it even if decryption fails.
    b->manifest_path_ = create_private_temp(".db");
    b->manifest_is_copy_ = true;
    try {
      FileSink out(b->manifest_path_);
      // Padding is kept here and trimmed by trim_manifest_padding only when it matches the page
      // layout.
      decrypt_cbc(manifest_db, *manifest_key, std::nullopt, [&](std::string_view p) { out(p); },
                  /*strip_padding=*/false, "Manifest.db");
      out.close();
      trim_manifest_padding(b->manifest_path_);
    } catch (const BackupError&) {
      throw;
    } catch (const std::exception& e) {
      throw BackupError(std::string("Manifest.db could not be decrypted: ") + e.what());
    }
    uri = "file:" + b->manifest_path_.string() + "?mode=ro";
  } else {
    b->manifest_path_ = folder / "Manifest.db";
    // immutable: the backup folder may be read-only, and nothing writes it meanwhile.
    uri = "file:" + fs::absolute(b->manifest_path_).string() + "?mode=ro&immutable=1";
  }
  // Percent-encode the characters that mean something in a URI path.
  std::string encoded;
  for (std::size_t i = 0; i < uri.size(); ++i) {
    char c = uri[i];
    // Characters from the first '?' on are left as they are.
    bool in_query = uri.find('?') != std::string::npos && i >= uri.find('?');
    if (!in_query && (c == '%' || c == '#' || c == '?')) {
      char buf[4];
      // '#' becomes "%23".
      std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
      encoded += buf;
    } else {
      encoded += c;
    }
  }
  b->state_->uri = encoded;
  b->state_->flags = open_flags;
  if (sqlite3_open_v2(encoded.c_str(), &b->state_->db, open_flags, nullptr) != SQLITE_OK) {
    std::string msg = sqlite3_errmsg(b->state_->db);
    sqlite3_close(b->state_->db);
    b->state_->db = nullptr;
    throw BackupError("Manifest.db could not be opened: " + msg);
  }
  // The checked first connection becomes the pool's first idle connection.
  b->state_->idle.push_back(b->state_->db);
  char* err = nullptr;
  // Counting Files rejects a file that is not a database or has no Files table.
  if (sqlite3_exec(b->state_->db, "SELECT count(*) FROM Files", nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "unknown error";
    sqlite3_free(err);
    throw BackupError("Manifest.db is not a readable catalogue: " + msg);
  }
  return b;
}

// `Lent` returns the connection to the pool on every exit, including a throw during prepare or
// step.
std::vector<ManifestRow> Backup::query(std::string_view sql, const std::vector<SqlParam>& params) const {
  struct Lent {
    State& state;
    sqlite3* db;
    ~Lent() { state.give_back(db); }
  } lent{*state_, state_->take()};
  sqlite3* db = lent.db;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK)
    throw BackupError("manifest query failed: " + std::string(sqlite3_errmsg(db)));
  // The statement is finalized on every exit before the connection goes back.
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(st, sqlite3_finalize);
  bind_params(st, params);
  std::vector<std::string> columns;
  int ncol = sqlite3_column_count(st);
  // Column names are read once and copied into every row.
  for (int i = 0; i < ncol; ++i) columns.emplace_back(sqlite3_column_name(st, i));
  std::vector<ManifestRow> rows;
  for (;;) {
    int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) throw BackupError("manifest query failed: " + std::string(sqlite3_errmsg(db)));
    ManifestRow row;
    row.columns = columns;
    for (int i = 0; i < ncol; ++i) {
      switch (sqlite3_column_type(st, i)) {
        case SQLITE_INTEGER: row.values.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(st, i))); break;
        case SQLITE_FLOAT: row.values.emplace_back(sqlite3_column_double(st, i)); break;
        case SQLITE_NULL: row.values.emplace_back(nullptr); break;
        // TEXT and BLOB both come back as raw bytes; a null blob pointer (empty value) gives "".
        default: {
          const void* p = sqlite3_column_blob(st, i);
          int n = sqlite3_column_bytes(st, i);
          row.values.emplace_back(std::string(static_cast<const char*>(p ? p : ""), static_cast<std::size_t>(n)));
        }
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// The entry holds a shared_ptr to this backup, so it can still be read after the caller drops its
// own handle.
Entry Backup::row_to_entry(const ManifestRow& row) const {
  Entry e;
  e.backup = shared_from_this();
  e.file_id = row.text("fileID");
  e.domain = row.text("domain");
  e.relative_path = row.text("relativePath");
  e.flags = static_cast<int>(row.integer("flags"));
  // The "file" column is the serialized record; an empty one leaves size, mode, key and the other
  // record fields at their defaults.
  std::string blob = row.text("file");
  if (!blob.empty()) {
    try {
      FileRecord r = parse_file_record(blob);
      e.size = r.size;
      e.size_recorded = true;
      e.mode = r.mode;
      e.last_modified = r.last_modified;
      e.target = r.target;
      e.protection_class = r.protection_class;
      // A key record is a 4-byte little-endian class followed by the wrapped key, at least 28
      // bytes in all; shorter ones are ignored.
      if (r.encryption_key && r.encryption_key->size() >= 4 + 24) {
        KeyRecord k;
        k.protection_class = static_cast<int>(le32(*r.encryption_key));
        k.wrapped_key = r.encryption_key->substr(4);
        e.key = std::move(k);
      }
      // Some writers leave flags 0; the recorded file type then tells what it is.
      if (e.flags != FLAG_FILE && e.flags != FLAG_DIRECTORY && e.flags != FLAG_SYMLINK) {
        // The POSIX file-type bits: 0100000 regular file, 0040000 directory, 0120000 symlink.
        switch (r.mode & 0170000) {
          case 0100000: e.flags = FLAG_FILE; break;
          case 0040000: e.flags = FLAG_DIRECTORY; break;
          case 0120000: e.flags = FLAG_SYMLINK; break;
          default: break;
        }
      }
    } catch (const std::exception&) {
      // An unreadable record leaves the catalogue fields only; reading the file then
      // fails with its own message.
    }
  }
  return e;
}

namespace {
// The trailing space lets a WHERE or ORDER BY clause follow directly.
constexpr const char* SELECT_ENTRY = "SELECT fileID, domain, relativePath, flags, file FROM Files ";
}

// When ids repeat, only the first row returned is used.
Entry Backup::entry_by_id(std::string_view file_id) const {
  auto rows = query(std::string(SELECT_ENTRY) + "WHERE fileID = ?", {std::string(file_id)});
  if (rows.empty()) throw BackupError("No file with id " + std::string(file_id) + " in this backup");
  return row_to_entry(rows.front());
}

// No match is not an error here; the caller gets nullopt.
std::optional<Entry> Backup::find(std::string_view domain, std::string_view relative_path) const {
  auto rows = query(std::string(SELECT_ENTRY) + "WHERE domain = ? AND relativePath = ?",
                    {std::string(domain), std::string(relative_path)});
  if (rows.empty()) return std::nullopt;
  return row_to_entry(rows.front());
}

// An empty domain lists every domain. files_only filters after the query, so directories are still
// fetched and parsed.
std::vector<Entry> Backup::entries(std::string_view domain, bool files_only) const {
  std::string sql = SELECT_ENTRY;
  std::vector<SqlParam> params;
  std::string where;
  if (!domain.empty()) {
    where = "domain = ?";
    params.emplace_back(std::string(domain));
  }
  if (!where.empty()) sql += "WHERE " + where;
  sql += " ORDER BY domain, relativePath";
  std::vector<Entry> out;
  for (const auto& row : query(sql, params)) {
    Entry e = row_to_entry(row);
    if (!files_only || e.is_file()) out.push_back(std::move(e));
  }
  return out;
}

std::string Backup::class_key(int protection_class) const {
  auto it = state_->class_keys.find(protection_class);
  if (it == state_->class_keys.end())
    throw BackupError("No key for protection class " + std::to_string(protection_class) + " in this backup");
  return it->second;
}

// Not encrypted gives an empty key. Otherwise the key record's own class is tried first, then the
// entry's protection_class.
std::string Backup::file_key(const Entry& entry) const {
  if (!encrypted_) return {};
  if (!entry.key) throw EntryDamaged(entry.domain + "/" + entry.relative_path + " has no key record: the backup is damaged");
  int cls = entry.key->protection_class;
  if (!state_->class_keys.count(cls)) cls = entry.protection_class;
  if (!state_->class_keys.count(cls))
    throw EntryDamaged(entry.domain + "/" + entry.relative_path + " names a protection class without a key: the backup is damaged");
  auto key = aes_unwrap(class_key(cls), entry.key->wrapped_key);
  if (!key) throw EntryDamaged("The key of " + entry.domain + "/" + entry.relative_path + " does not unwrap: the backup is damaged");
  return *key;
}

// The file is written as "<destination>.part" and renamed into place only after a clean close, so
// a failed read or write never leaves a partial file under the final name.
void Backup::extract(const Entry& entry, const fs::path& destination) const {
  if (!entry.is_file()) throw EntryMissing(entry.domain + "/" + entry.relative_path + " is not a regular file");
  std::error_code ec;
  // A failure to create the folder is ignored here; opening the .part file then reports it as
  // WriteFailed.
  if (destination.has_parent_path()) fs::create_directories(destination.parent_path(), ec);
  fs::path part = destination;
  part += ".part";
  try {
    FileSink out(part);
    entry.read_stream([&](std::string_view p) { out(p); });
    out.close();
    fs::rename(part, destination, ec);
    if (ec) throw WriteFailed("cannot write " + destination.string() + ": " + ec.message());
  } catch (...) {
    // Any failure removes the .part file before propagating.
    fs::remove(part, ec);
    throw;
  }
}

// A missing path, a directory or a symlink all give EntryMissing.
void Backup::extract(std::string_view domain, std::string_view relative_path, const fs::path& destination) const {
  auto e = find(domain, relative_path);
  if (!e || !e->is_file())
    throw EntryMissing("The backup has no file " + std::string(domain) + "/" + std::string(relative_path));
  extract(*e, destination);
}

}  // namespace kelvarn::backup

// The backup writer: keybag, catalogue and stored files of an iPhone backup.
#include "backupdata/backup-writer.h"

#include <sqlite3.h>

#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <stdexcept>

#include "backupdata/backup-crypto.h"
#include "backupdata/file-record.h"
#include "backupdata/plist-util.h"
#include "backupdata/private-temp.h"
#include "core/parallel.h"

namespace kelvarn::backup {

namespace fs = std::filesystem;

namespace {

// Whole seconds since the Unix epoch from the system clock; it stamps the Date and Last Backup
// Date values of the plists.
std::int64_t now_unix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Four bytes, lowest first: 4 becomes the bytes 04 00 00 00. It prefixes a wrapped key with its
// protection class.
std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Sixteen random bytes as 32 upper-case hex digits, split 8-4-4-4-12 with dashes, as the UUID of
// Status.plist.
std::string uuid_text() {
  std::string hex = upper(to_hex(random_bytes(16)));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// SQLite reports success as OK, DONE or ROW depending on the call, so all three pass. Any other
// code throws, with `what` and the connection's own message.
void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

}  // namespace

// Per-writer state kept out of the header: the open scratch catalogue, its prepared insert, the
// class keys and keybag, and what has been listed or created so far.
struct BackupWriter::State {
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  fs::path db_path;
  std::map<int, std::string> class_keys;
  Keybag keybag;
  // Every id passed to add_row, plus folder ids reserved by a batch. ensure_parents uses it to
  // list each folder once.
  std::set<std::string> rows;  // file ids already written
  // Domain and folder of the last file whose folders were listed: files come folder by
  // folder, so most need no look-up of their folders at all.
  std::string last_parent;
  // Which of the 256 folders of stored files exist already.
  std::array<std::atomic<bool>, 256> made{};
  // The statement is finalised before the connection is closed, because SQLite will not close a
  // connection that still has an open statement. The scratch file is released here only if finish
  // has not already released it and cleared db_path.
  ~State() {
    if (insert) sqlite3_finalize(insert);
    if (db) sqlite3_close(db);
    if (!db_path.empty()) release_private_temp(db_path);
  }
};

// BackupState is always "new", while SnapshotState comes from the caller. The constructor writes
// this with "new", and finish writes it again with the caller's final state.
void write_status_plist(const fs::path& folder, std::string_view snapshot_state, bool full) {
  Plist st(plist_new_dict());
  plist_dict_set_item(st.get(), "BackupState", plist_new_string("new"));
  plist_dict_set_item(st.get(), "Date", new_unix_date(now_unix()));
  plist_dict_set_item(st.get(), "IsFullBackup", plist_new_bool(full ? 1 : 0));
  plist_dict_set_item(st.get(), "SnapshotState", plist_new_string(std::string(snapshot_state).c_str()));
  plist_dict_set_item(st.get(), "UUID", plist_new_string(uuid_text().c_str()));
  plist_dict_set_item(st.get(), "Version", plist_new_string("3.3"));
  write_plist_file(folder / "Status.plist", st.get());
}

BackupWriter::BackupWriter(fs::path folder, BackupDevice device, WriterOptions options)
    : folder_(std::move(folder)), device_(std::move(device)), options_(std::move(options)),
      state_(std::make_unique<State>()) {
  // Without a UDID the folder name stands in for it, since a backup folder is named after the
  // device.
  if (device_.udid.empty()) device_.udid = folder_.filename().string();
  fs::create_directories(folder_);
  // An earlier backup's stored files and catalogue give way to this one.
  for (const auto& e : fs::directory_iterator(folder_)) {
    std::string name = e.path().filename().string();
    // Only two-hex-digit folders count as stored-file folders. Any other folder or file
    // (Info.plist, Status.plist) stays and is overwritten below if it is one of those.
    bool hashed = name.size() == 2 && std::isxdigit(static_cast<unsigned char>(name[0])) &&
                  std::isxdigit(static_cast<unsigned char>(name[1])) && e.is_directory();
    if (hashed || name == "Manifest.db" || name == "Manifest.plist" || name == "Snapshot") fs::remove_all(e.path());
  }
  write_status_plist(folder_, "new", options_.full);

  // Info.plist is the host's part and comes first.
  Plist info(plist_new_dict());
  auto s = [&](const char* k, const std::string& v) { plist_dict_set_item(info.get(), k, plist_new_string(v.c_str())); };
  plist_dict_set_item(info.get(), "Applications", plist_new_dict());
  s("Build Version", device_.build_version);
  s("Device Name", device_.device_name);
  s("Display Name", device_.device_name);
  s("GUID", upper(to_hex(random_bytes(16))));
  if (!device_.imei.empty()) s("IMEI", device_.imei);
  plist_dict_set_item(info.get(), "Installed Applications", plist_new_array());
  plist_dict_set_item(info.get(), "Last Backup Date", new_unix_date(now_unix()));
  s("Product Type", device_.product_type);
  s("Product Version", device_.product_version);
  s("Serial Number", device_.serial_number);
  s("Target Identifier", device_.udid);
  s("Target Type", "Device");
  s("Unique Identifier", upper(device_.udid));
  plist_dict_set_item(info.get(), "iTunes Files", plist_new_dict());
  plist_dict_set_item(info.get(), "iTunes Settings", plist_new_dict());
  s("iTunes Version", "10.0.1");
  write_plist_file(folder_ / "Info.plist", info.get(), /*binary=*/false);

  // A password or a stage1 key both make the backup encrypted. With stage1 the keybag is built
  // from the already-derived key, together with its salt and iteration count.
  encrypted_ = !options_.password.empty() || options_.stage1.has_value();
  if (options_.stage1) {
    state_->keybag = Keybag::create_from_stage1(options_.stage1->stage1, options_.stage1->dp_salt,
                                                options_.stage1->dp_iterations, state_->class_keys, options_.iterations);
  } else if (encrypted_) {
    state_->keybag = Keybag::create(options_.password, state_->class_keys, options_.dp_iterations, options_.iterations);
  } else {
    // Unencrypted backups carry a keybag too, without the password stage.
    std::map<int, std::string> unused;
    // The plain keybag has the same shape as an encrypted one, with classes 1 to 11 (wrap 2 for
    // classes 1-4, else 3). Their keys are wrapped with a random KEK that is then dropped, and
    // class_keys stays empty. key_record is only reached when the backup is encrypted.
    Keybag kb;
    kb.uuid = random_bytes(16);
    kb.hmck = std::string(40, '\0');
    kb.salt = random_bytes(20);
    kb.iterations = options_.iterations;
    std::string kek = random_bytes(32);
    for (int cls = 1; cls <= 11; ++cls) {
      ClassKeyEntry e;
      e.uuid = random_bytes(16);
      e.protection_class = cls;
      e.wrap = cls <= 4 ? 2 : 3;
      e.wrapped_key = aes_wrap(kek, random_bytes(32));
      kb.classes.push_back(std::move(e));
    }
    state_->keybag = std::move(kb);
  }

  // The catalogue is built in a private temporary file: in an encrypted backup its
  // plain form must never land in the backup folder.
  state_->db_path = create_private_temp(".db");
  sqlite3* db = nullptr;
  // sqlite3_open can leave db null when out of memory, hence the fallback message. Closing a null
  // handle does nothing.
  if (sqlite3_open(state_->db_path.c_str(), &db) != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    throw std::runtime_error("cannot create the catalogue: " + msg);
  }
  state_->db = db;
  // BEGIN opens one transaction for every insert of the whole backup. finish commits it.
  check(sqlite3_exec(db,
                     // A private scratch copy, encrypted into the backup when it is done:
                     // a crash loses the unfinished backup with it, so waiting for the disk
                     // at every statement buys nothing.
                     "PRAGMA journal_mode=DELETE;"
                     "PRAGMA synchronous=OFF;"
                     "BEGIN;"
                     "CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT, flags INTEGER, file BLOB);"
                     "CREATE TABLE Properties (key TEXT PRIMARY KEY, value BLOB);",
                     nullptr, nullptr, nullptr),
        db, "cannot create the catalogue");
  // INSERT OR REPLACE means a second file with the same domain and path replaces the earlier row
  // instead of failing on the primary key.
  check(sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO Files VALUES (?, ?, ?, ?, ?)", -1, &state_->insert, nullptr), db,
        "cannot create the catalogue");
}

BackupWriter::~BackupWriter() = default;

void BackupWriter::add_row(std::string_view domain, std::string_view relative_path, int flags, const std::string& record) {
  // The id is sha1 of "<domain>-<path>"; the domain root uses the empty path, for example
  // "HomeDomain-". SQLITE_TRANSIENT makes SQLite copy each value, so the views may go away after
  // the step.
  std::string id = sha1_hex(std::string(domain) + "-" + std::string(relative_path));
  sqlite3_stmt* st = state_->insert;
  sqlite3_reset(st);
  sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, domain.data(), static_cast<int>(domain.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 3, relative_path.data(), static_cast<int>(relative_path.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int(st, 4, flags);
  sqlite3_bind_blob(st, 5, record.data(), static_cast<int>(record.size()), SQLITE_TRANSIENT);
  check(sqlite3_step(st), state_->db, "cannot write the catalogue");
  state_->rows.insert(id);
}

// Lists every folder above a path, from the domain root down. For "Library/Prefs/a.plist" these
// are "", "Library" and "Library/Prefs". A call whose domain and parent match the previous call
// returns at once.
void BackupWriter::ensure_parents(std::string_view domain, std::string_view relative_path, std::int64_t when,
                                  std::vector<Row>* later) {
  std::string path(relative_path);
  const std::size_t slash = path.rfind('/');
  std::string parent_key = std::string(domain) + '\0' + (slash == std::string::npos ? "" : path.substr(0, slash));
  if (parent_key == state_->last_parent) return;
  std::vector<std::string> parents{""};
  for (std::size_t at = path.find('/'); at != std::string::npos; at = path.find('/', at + 1))
    parents.push_back(path.substr(0, at));
  for (const auto& p : parents) {
    std::string id = sha1_hex(std::string(domain) + "-" + p);
    // Folders already written, or reserved by a batch, are skipped, so each folder gets a single
    // row with a single inode number.
    if (state_->rows.count(id)) continue;
    FileRecord r;
    r.relative_path = p;
    r.mode = 040755;
    r.last_modified = when;
    r.inode = ++inode_;
    // In a batch the folder row waits in `later` but its id is reserved at once. Later files of
    // the same batch then do not list it again.
    if (later) {
      later->push_back({std::string(domain), p, 2, build_file_record(r)});
      state_->rows.insert(id);  // listed with the batch
    } else {
      add_row(domain, p, 2, build_file_record(r));
    }
  }
  state_->last_parent = std::move(parent_key);
}

// Makes a fresh 32-byte file key, returned through `file_key`. The record is the class as four
// little-endian bytes followed by the key wrapped with that class's key. An unknown class throws
// before anything is written.
std::string BackupWriter::key_record(int protection_class, std::string& file_key) const {
  file_key = random_bytes(32);
  auto it = state_->class_keys.find(protection_class);
  if (it == state_->class_keys.end()) throw std::invalid_argument("no such protection class");
  return le32(static_cast<std::uint32_t>(protection_class)) + aes_wrap(it->second, file_key);
}

// Stored copies go in a folder named by the id's first two hex digits, for example
// <folder>/ab/ab12….
fs::path BackupWriter::stored_path(std::string_view domain, std::string_view relative_path) const {
  const std::string id = sha1_hex(std::string(domain) + "-" + std::string(relative_path));
  return folder_ / id.substr(0, 2) / id;
}

// Each new record takes the next inode number. Mode 0100644 is a regular file.
FileRecord BackupWriter::new_file_record(std::string_view relative_path, std::int64_t last_modified,
                                         int protection_class) {
  FileRecord r;
  r.relative_path = relative_path;
  r.mode = 0100644;
  r.last_modified = last_modified;
  r.inode = ++inode_;
  r.protection_class = protection_class;
  return r;
}

void BackupWriter::store_file(const fs::path& source, const fs::path& stored, bool store, FileRecord& r,
                              const std::function<void(std::uint64_t)>& tick) const {
  // The record first gets the source's size. In an encrypted backup that stores the copy, it is
  // then replaced by what encrypt_cbc_file returns.
  r.size = static_cast<std::int64_t>(fs::file_size(source));
  if (store) {
    // The folder is named by the first two hex digits of the file's id (stored_path).
    std::atomic<bool>& made = state_->made[std::stoul(stored.parent_path().filename().string(), nullptr, 16) & 0xFF];
    if (!made.load(std::memory_order_acquire)) {
      fs::create_directories(stored.parent_path());
      made.store(true, std::memory_order_release);
    }
  }
  if (encrypted_) {
    std::string file_key;
    // A record is given a key even when `store` is false, so the catalogue entry matches an
    // encrypted backup although no copy is written.
    r.encryption_key = key_record(r.protection_class, file_key);
    if (store) r.size = static_cast<std::int64_t>(encrypt_cbc_file(source, stored, file_key, tick));
  } else if (store) {
    fs::copy_file(source, stored, fs::copy_options::overwrite_existing);
  }
}

void BackupWriter::add_file(std::string_view domain, std::string_view relative_path, const fs::path& source,
                            std::int64_t last_modified, int protection_class, bool store) {
  if (finished_) throw std::logic_error("backup already finished");
  ensure_parents(domain, relative_path, last_modified);
  FileRecord r = new_file_record(relative_path, last_modified, protection_class);
  const std::uint64_t before = bytes_written_;
  // Progress is reported as the running total: the bytes of earlier files plus this file's bytes
  // so far.
  store_file(source, stored_path(domain, relative_path), store, r, [&](std::uint64_t done) {
    if (progress_) progress_(before + done);
  });
  // Only stored copies count toward bytes_written_.
  if (store) bytes_written_ += static_cast<std::uint64_t>(r.size);
  add_row(domain, relative_path, 1, build_file_record(r));
}

void BackupWriter::add_files(const std::vector<NewFile>& files, const std::function<void(std::size_t)>& stored) {
  if (finished_) throw std::logic_error("backup already finished");
  // In order: the folders' rows and the inode numbers, as add_file gives them.
  struct Pending {
    std::vector<Row> parents;
    FileRecord record;
    std::string row;
  };
  // The first pass runs on one thread, so folder rows and inode numbers come in the same order as
  // a series of add_file calls.
  std::vector<Pending> pending(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const NewFile& f = files[i];
    ensure_parents(f.domain, f.relative_path, f.last_modified, &pending[i].parents);
    pending[i].record = new_file_record(f.relative_path, f.last_modified, f.protection_class);
  }
  // The files themselves on several threads, each into its own place. A failure leaves
  // the folders above them unlisted again, as if the batch had not been given.
  try {
    // Each index writes only its own stored file and its own pending slot, so the threads share
    // only `made`.
    for_each_index(files.size(), share_count(files.size(), 8), [&](std::size_t i) {
      const NewFile& f = files[i];
      store_file(f.source, stored_path(f.domain, f.relative_path), f.store, pending[i].record, {});
      pending[i].row = build_file_record(pending[i].record);
    });
  } catch (...) {
    // On failure the folder ids reserved by this batch are freed, and last_parent is cleared so
    // the next call lists its folders afresh.
    for (const auto& p : pending)
      for (const Row& row : p.parents) state_->rows.erase(sha1_hex(row.domain + "-" + row.relative_path));
    state_->last_parent.clear();
    throw;
  }
  // Rows are inserted in file order, each file after its folders. `stored` is told the index once
  // the file's row is written.
  for (std::size_t i = 0; i < files.size(); ++i) {
    for (const Row& row : pending[i].parents) add_row(row.domain, row.relative_path, row.flags, row.record);
    if (files[i].store) bytes_written_ += static_cast<std::uint64_t>(pending[i].record.size);
    add_row(files[i].domain, files[i].relative_path, 1, pending[i].row);
    if (stored) stored(i);
  }
}

void BackupWriter::add_bytes(std::string_view domain, std::string_view relative_path, std::string_view content,
                             std::int64_t last_modified, int protection_class) {
  if (finished_) throw std::logic_error("backup already finished");
  ensure_parents(domain, relative_path, last_modified);
  const fs::path stored = stored_path(domain, relative_path);
  FileRecord r = new_file_record(relative_path, last_modified, protection_class);
  // The record keeps the plain length, and bytes_written_ grows by it too, even when the encrypted
  // copy is longer.
  r.size = static_cast<std::int64_t>(content.size());
  fs::create_directories(stored.parent_path());
  std::string bytes(content);
  if (encrypted_) {
    std::string file_key;
    r.encryption_key = key_record(protection_class, file_key);
    bytes = encrypt_cbc(file_key, content);
  }
  // The write fails as a whole if the open, the write or the close fails. A failed close can mean
  // buffered bytes never reached the disk.
  std::FILE* f = std::fopen(stored.c_str(), "wb");
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0)
    throw std::runtime_error("cannot write " + stored.string());
  bytes_written_ += content.size();
  add_row(domain, relative_path, 1, build_file_record(r));
}

void BackupWriter::add_directory(std::string_view domain, std::string_view relative_path, std::int64_t last_modified) {
  // Adding a dummy child makes the folder itself one of the listed parents: "Media/DCIM" becomes
  // "Media/DCIM/x", which lists "", "Media" and "Media/DCIM".
  ensure_parents(domain, std::string(relative_path) + "/x", last_modified);
}

void BackupWriter::add_symlink(std::string_view domain, std::string_view relative_path, std::string_view target,
                               std::int64_t last_modified) {
  ensure_parents(domain, relative_path, last_modified);
  FileRecord r;
  r.relative_path = relative_path;
  // Mode 0120755 carries the symlink type bits, and the row uses flag 4. The link gets a catalogue
  // row only, with no stored copy.
  r.mode = 0120755;
  r.last_modified = last_modified;
  r.inode = ++inode_;
  r.target = target;
  add_row(domain, relative_path, 4, build_file_record(r));
}

void BackupWriter::finish(std::string_view snapshot_state) {
  if (finished_) throw std::logic_error("backup already finished");
  // The flag is set before any work, so a second call throws even when the first one failed
  // partway.
  finished_ = true;
  // The insert is finalised before COMMIT and close, and the connection is closed so that the
  // scratch file is complete before it is copied.
  sqlite3_finalize(state_->insert);
  state_->insert = nullptr;
  // The look-up indexes are made once over all rows, which is cheaper than keeping them
  // up to date through every insert.
  check(sqlite3_exec(state_->db,
                     "CREATE INDEX FilesDomainIdx ON Files(domain);"
                     "CREATE INDEX FilesRelativePathIdx ON Files(relativePath);"
                     "CREATE INDEX FilesFlagsIdx ON Files(flags);"
                     "COMMIT;",
                     nullptr, nullptr, nullptr),
        state_->db, "cannot write the catalogue");
  sqlite3_close(state_->db);
  state_->db = nullptr;

  Plist manifest(plist_new_dict());
  plist_dict_set_item(manifest.get(), "BackupKeyBag", new_data(state_->keybag.serialise()));
  bool encrypted = encrypted_;
  fs::path db_out = folder_ / "Manifest.db";
  fs::path db_part = folder_ / "Manifest.db.part";
  if (encrypted) {
    std::string manifest_key = random_bytes(32);
    // A random manifest key wrapped with class 4's key, prefixed by le32(4). at() throws if the
    // keybag has no class 4.
    std::string wrapped = le32(4) + aes_wrap(state_->class_keys.at(4), manifest_key);
    plist_dict_set_item(manifest.get(), "ManifestKey", new_data(wrapped));
    // The catalogue is first written as Manifest.db.part and renamed at the end. A Manifest.db in
    // the folder is therefore never half-written.
    encrypt_cbc_file(state_->db_path, db_part, manifest_key);
  } else {
    fs::copy_file(state_->db_path, db_part, fs::copy_options::overwrite_existing);
  }
  fs::rename(db_part, db_out);
  // db_path is cleared so the State destructor does not release the scratch file a second time.
  release_private_temp(state_->db_path);
  state_->db_path.clear();

  plist_dict_set_item(manifest.get(), "IsEncrypted", plist_new_bool(encrypted ? 1 : 0));
  plist_dict_set_item(manifest.get(), "Version", plist_new_string("10.0"));
  plist_dict_set_item(manifest.get(), "Date", new_unix_date(now_unix()));
  plist_dict_set_item(manifest.get(), "SystemDomainsVersion", plist_new_string("24.0"));
  plist_dict_set_item(manifest.get(), "WasPasscodeSet", plist_new_bool(device_.passcode_set ? 1 : 0));
  plist_t lockdown = plist_new_dict();
  auto s = [&](const char* k, const std::string& v) { plist_dict_set_item(lockdown, k, plist_new_string(v.c_str())); };
  s("BuildVersion", device_.build_version);
  s("DeviceName", device_.device_name);
  s("ProductType", device_.product_type);
  s("ProductVersion", device_.product_version);
  s("SerialNumber", device_.serial_number);
  s("UniqueDeviceID", device_.udid);
  plist_dict_set_item(manifest.get(), "Lockdown", lockdown);
  plist_dict_set_item(manifest.get(), "Applications", plist_new_dict());
  write_plist_file(folder_ / "Manifest.plist", manifest.get());
  // Status.plist is written last, with the caller's snapshot state.
  write_status_plist(folder_, snapshot_state, options_.full);
}

}  // namespace kelvarn::backup

// SQLite writer for the demo databases (see demo-sqlite.h).
#include "phonesim/demo-phone/demo-sqlite.h"

#include <sqlite3.h>

#include <cstring>
#include <stdexcept>
#include <system_error>

namespace kelvarn::demo {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(sqlite3* db, std::string_view what) {
  throw std::runtime_error(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

fs::path with_suffix(const fs::path& p, const char* suffix) { return fs::path(p.string() + suffix); }

}  // namespace

SqliteSeed::SqliteSeed(std::uint64_t seed) {
  sqlite3_initialize();
  // A non-zero seed makes SQLite fill its generator from the seed instead of the
  // system's random source, also when it refills after a fork check; 0 undoes it.
  const int value = static_cast<int>((seed * 2654435761ULL) & 0x7FFFFFFF) | 1;
  sqlite3_test_control(SQLITE_TESTCTRL_PRNG_SEED, value, nullptr);
}

SqliteSeed::~SqliteSeed() { sqlite3_test_control(SQLITE_TESTCTRL_PRNG_SEED, 0, nullptr); }

Stmt::Stmt(sqlite3* db, std::string_view sql) : db_(db) {
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st_, nullptr) != SQLITE_OK)
    fail(db, "prepare " + std::string(sql.substr(0, 80)));
}
Stmt::~Stmt() { sqlite3_finalize(st_); }
Stmt::Stmt(Stmt&& other) noexcept : db_(other.db_), st_(other.st_) { other.st_ = nullptr; }

void Stmt::bind(int i, Null) { sqlite3_bind_null(st_, i); }
void Stmt::bind(int i, long long v) { sqlite3_bind_int64(st_, i, v); }
void Stmt::bind(int i, double v) { sqlite3_bind_double(st_, i, v); }
void Stmt::bind(int i, std::string_view v) {
  sqlite3_bind_text64(st_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}
void Stmt::bind(int i, const Bytes& v) {
  if (v.empty()) sqlite3_bind_zeroblob(st_, i, 0);
  else sqlite3_bind_blob64(st_, i, v.data(), v.size(), SQLITE_TRANSIENT);
}

bool Stmt::step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  std::string msg = sqlite3_errmsg(db_);
  sqlite3_reset(st_);
  throw std::runtime_error("SQL step failed: " + msg + " in " + sqlite3_sql(st_));
}
void Stmt::reset() {
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
}
void Stmt::step_all() {
  while (step()) {
  }
  reset();
}
std::int64_t Stmt::column_int(int i) { return sqlite3_column_int64(st_, i); }
std::string Stmt::column_text(int i) {
  const auto* t = sqlite3_column_text(st_, i);
  return t ? std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(st_, i)) : std::string();
}

Db::Db(const fs::path& path) : path_(path) {
  fs::create_directories(path.parent_path());
  for (const char* s : {"", "-wal", "-shm", "-journal"}) remove_quietly(with_suffix(path, s));
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw std::runtime_error("cannot create " + path.string() + ": " + msg);
  }
  // Deleted rows must leave their bytes in the file, as on the phone; the rest only
  // makes bulk writing fast (a half-written demo phone is simply written again).
  exec("PRAGMA secure_delete=OFF");
  exec("PRAGMA synchronous=OFF");
  exec("PRAGMA cache_size=-32000");
}

Db::~Db() { close(); }

void Db::close() {
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

void Db::exec(std::string_view sql) {
  std::string s(sql);
  char* err = nullptr;
  if (sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "unknown error";
    sqlite3_free(err);
    throw std::runtime_error("SQL failed in " + path_.filename().string() + ": " + msg + " [" + s.substr(0, 120) + "]");
  }
}

std::int64_t Db::last_rowid() const { return sqlite3_last_insert_rowid(db_); }

void Db::start_wal() {
  exec("PRAGMA journal_mode=WAL");
  exec("PRAGMA wal_autocheckpoint=0");
}

void Db::keep_wal_and_close() {
  // A statement still open would keep the connection alive past close(), and its late
  // close would remove the -wal copy by name.
  if (sqlite3_next_stmt(db_, nullptr) != nullptr)
    throw std::logic_error("statements still open on " + path_.filename().string());
  const fs::path main_copy = with_suffix(path_, ".keep");
  const fs::path wal_copy = with_suffix(path_, "-wal.keep");
  fs::copy_file(path_, main_copy, fs::copy_options::overwrite_existing);
  fs::copy_file(with_suffix(path_, "-wal"), wal_copy, fs::copy_options::overwrite_existing);
  close();
  for (const char* s : {"", "-wal", "-shm"}) remove_quietly(with_suffix(path_, s));
  fs::rename(main_copy, path_);
  fs::rename(wal_copy, with_suffix(path_, "-wal"));
}

}  // namespace kelvarn::demo

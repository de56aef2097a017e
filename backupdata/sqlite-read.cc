// SQLite access of the readers.
#include "backupdata/sqlite-read.h"

#include <sqlite3.h>

#include <cstdlib>

namespace kelvarn::exports {

// Opens the copy for reading and writing with no per-connection mutex. The connection is then made
// query-only and probed, so a file that is not a database throws here.
SqliteDb::SqliteDb(const std::filesystem::path& path) {
  int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // sqlite3_open_v2 can hand back a handle even when it fails. Its message is then more specific
    // than the generic text for the code, and the handle must still be closed before throwing.
    std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    throw SqlError(path.filename().string() + ": " + msg);
  }
  // Waits up to 2000 ms on a lock held by another connection before a step gives up with
  // SQLITE_BUSY.
  sqlite3_busy_timeout(db_, 2000);
  sqlite3_exec(db_, "PRAGMA query_only=1", nullptr, nullptr, nullptr);
  // Fails here, not in the first reader, when the file is not a database.
  Statement probe(*this, "SELECT count(*) FROM sqlite_master");
  probe.step();
}

// sqlite3_close_v2 accepts a null handle.
SqliteDb::~SqliteDb() { sqlite3_close_v2(db_); }

Statement::Statement(const SqliteDb& db, std::string_view sql) : db_(db) {
  // The length is passed, so `sql` need not be NUL-terminated.
  if (sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK)
    throw SqlError(sqlite3_errmsg(db.handle()));
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::bind(int index, std::int64_t value) { sqlite3_bind_int64(stmt_, index, value); }

// After this, every parameter reads as NULL until bound again.
void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw SqlError(sqlite3_errmsg(db_.handle()));
}

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
bool Statement::is_text(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_TEXT; }
bool Statement::is_integer(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_INTEGER; }
bool Statement::is_real(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_FLOAT; }
int Statement::column_count() const { return sqlite3_column_count(stmt_); }
std::int64_t Statement::integer(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::real(int col) const { return sqlite3_column_double(stmt_, col); }

// NULL is checked first, so an empty text gives "" and not nullopt. The text is fetched before its
// length, so the length is that of the UTF-8 form.
std::optional<std::string> Statement::text(int col) const {
  if (is_null(col)) return std::nullopt;
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

std::string_view Statement::bytes(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  // A zero-length blob may come back as a null pointer; both cases give an empty view.
  if (!p || n <= 0) return {};
  return {static_cast<const char*>(p), static_cast<std::size_t>(n)};
}

// Text is parsed with strtod, which skips leading white space; only trailing spaces or tabs may
// follow the number. For example "12.5 " gives 12.5, while "12abc" and "" give nullopt.
std::optional<double> Statement::number(int col) const {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER:
      return static_cast<double>(sqlite3_column_int64(stmt_, col));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt_, col);
    case SQLITE_TEXT: {
      std::string t = *text(col);
      char* end = nullptr;
      double v = std::strtod(t.c_str(), &end);
      while (end && (*end == ' ' || *end == '\t')) ++end;
      if (t.empty() || !end || *end) return std::nullopt;
      return v;
    }
    default:
      return std::nullopt;
  }
}

// Embedded double quotes are doubled: a"b becomes "a""b".
std::string quote_ident(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += "\"\"";
    else out.push_back(c);
  }
  return out + "\"";
}

// Column 1 of table_info is the column name. A missing table yields no rows, so the set is empty.
std::set<std::string> cols(const SqliteDb& db, std::string_view table) {
  std::set<std::string> out;
  Statement st(db, "PRAGMA table_info(" + quote_ident(table) + ")");
  while (st.step()) out.insert(st.text(1).value_or(""));
  return out;
}

// With prefix "m." and column ZTEXT present, this gives m."ZTEXT"; a missing column gives the
// literal NULL.
std::string col_or_null(const std::set<std::string>& have, std::string_view column, std::string_view prefix) {
  if (!have.count(std::string(column))) return "NULL";
  return std::string(prefix) + quote_ident(column);
}

}  // namespace kelvarn::exports

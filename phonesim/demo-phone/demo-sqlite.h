// A small SQLite writer for the demo databases: prepared statements with typed binding,
// one transaction per bulk load, and output that is byte-identical for the same input
// (SQLite's own random numbers, such as the journal salts, come from a fixed seed).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace kelvarn::demo {

using Bytes = std::vector<std::uint8_t>;

// SQL NULL as an argument of Stmt::run.
struct Null {};
inline constexpr Null NUL{};

class Stmt {
 public:
  Stmt(sqlite3* db, std::string_view sql);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&&) = delete;

  void bind(int i, Null);
  void bind(int i, int v) { bind(i, static_cast<long long>(v)); }
  void bind(int i, long v) { bind(i, static_cast<long long>(v)); }
  void bind(int i, long long v);
  void bind(int i, unsigned v) { bind(i, static_cast<long long>(v)); }
  void bind(int i, unsigned long v) { bind(i, static_cast<long long>(v)); }
  void bind(int i, bool v) { bind(i, static_cast<long long>(v ? 1 : 0)); }
  void bind(int i, double v);
  void bind(int i, std::string_view v);
  void bind(int i, const char* v) { bind(i, std::string_view(v)); }
  void bind(int i, const std::string& v) { bind(i, std::string_view(v)); }
  void bind(int i, const Bytes& v);
  template <class T>
  void bind(int i, const std::optional<T>& v) {
    if (v) bind(i, *v); else bind(i, NUL);
  }

  // Binds the arguments to ?1, ?2, ... , runs the statement to its end and resets it.
  template <class... A>
  void run(const A&... args) {
    int i = 0;
    (bind(++i, args), ...);
    step_all();
  }
  // Steps once; true while a row is ready.
  bool step();
  void reset();
  std::int64_t column_int(int i);
  std::string column_text(int i);

 private:
  void step_all();
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

class Db {
 public:
  // Creates the database afresh (an existing file and its journals are removed).
  explicit Db(const std::filesystem::path& path);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  void exec(std::string_view sql);
  template <std::size_t N>
  void exec_all(const char* const (&stmts)[N]) {
    for (const char* s : stmts) exec(s);
  }
  Stmt prepare(std::string_view sql) { return Stmt(db_, sql); }
  std::int64_t last_rowid() const;
  void begin() { exec("BEGIN"); }
  void commit() { exec("COMMIT"); }

  // Switches to write-ahead logging with automatic checkpoints off, so what is written
  // from now on lives only in <path>-wal until keep_wal_and_close.
  void start_wal();
  // Leaves the database as a phone does between checkpoints: the main file and its
  // -wal are copied out while the connection is still open (closing would fold the
  // journal back into the main file), then the copies take the real names.
  void keep_wal_and_close();
  void close();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  sqlite3* db_ = nullptr;
};

// While it lives, SQLite's random numbers (journal salts and nonces) repeat for the
// same seed; afterwards SQLite draws from the system again.
class SqliteSeed {
 public:
  explicit SqliteSeed(std::uint64_t seed);
  ~SqliteSeed();
  SqliteSeed(const SqliteSeed&) = delete;
  SqliteSeed& operator=(const SqliteSeed&) = delete;
};

}  // namespace kelvarn::demo

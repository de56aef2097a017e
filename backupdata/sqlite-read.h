// Reading the phone's SQLite databases after they were copied out of a backup: a small
// connection and statement pair over the SQLite C interface, and `cols`, the column set
// that lets every reader take only the columns a given iOS version has.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace kelvarn::exports {

// An error of the SQL engine (bad file, missing table in a query).
struct SqlError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class SqliteDb {
 public:
  // Opens a copied database. The copy is opened for writing so that SQLite can apply the
  // `-wal` journal beside it (newer rows often live only there), but the connection is
  // query-only: nothing is ever changed. Throws SqlError.
  explicit SqliteDb(const std::filesystem::path& path);
  ~SqliteDb();
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;

  [[nodiscard]] sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(const SqliteDb& db, std::string_view sql);  // throws SqlError
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void bind(int index, std::int64_t value);
  // Ready to run again with new bindings.
  void reset();
  // True while there is a row; throws SqlError on failure.
  bool step();

  [[nodiscard]] bool is_null(int col) const;
  [[nodiscard]] bool is_text(int col) const;
  [[nodiscard]] bool is_integer(int col) const;
  [[nodiscard]] bool is_real(int col) const;
  [[nodiscard]] int column_count() const;
  [[nodiscard]] std::int64_t integer(int col) const;
  [[nodiscard]] double real(int col) const;
  // Text form (numbers as SQLite writes them); nullopt for NULL.
  [[nodiscard]] std::optional<std::string> text(int col) const;
  // Raw bytes of a blob or text column.
  [[nodiscard]] std::string_view bytes(int col) const;
  // A number column's value; nullopt for NULL and for text that is not a number.
  [[nodiscard]] std::optional<double> number(int col) const;

 private:
  const SqliteDb& db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// The column names of `table`, empty when the table does not exist.
[[nodiscard]] std::set<std::string> cols(const SqliteDb& db, std::string_view table);

// "name" as an SQL identifier.
[[nodiscard]] std::string quote_ident(std::string_view name);

// `column` when the table has it, else NULL: selects stay valid on every schema.
[[nodiscard]] std::string col_or_null(const std::set<std::string>& have, std::string_view column,
                                      std::string_view prefix = {});

}  // namespace kelvarn::exports

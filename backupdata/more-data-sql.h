// What the further-data readers share inside backupdata: opening a copied database so
// that an unreadable file is reported as damaged, picking the first column a schema has,
// and the text of a column value.
#pragma once

#include <initializer_list>
#include <set>
#include <string>
#include <string_view>

#include "backupdata/more-data.h"
#include "backupdata/sqlite-read.h"

namespace kelvarn::exports::more {

// Throws DamagedDatabase naming the file when SQLite cannot read it.
class OpenDb {
 public:
  explicit OpenDb(const std::filesystem::path& path);
  [[nodiscard]] const SqliteDb& db() const { return *db_; }
  // The column set; empty when the table is missing (or unreadable).
  [[nodiscard]] std::set<std::string> cols(std::string_view table) const;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::unique_ptr<SqliteDb> db_;
};

// The first of `names` present in `have`; "" when none is.
[[nodiscard]] std::string pick(const std::set<std::string>& have, std::initializer_list<std::string_view> names);
// "<prefix>"<column>"" when `column` is not empty, else NULL.
[[nodiscard]] std::string sel(std::string_view column, std::string_view prefix = {});
// A column's value as text: "" for NULL, bytes as UTF-8 with replacement.
[[nodiscard]] std::string text_of(const Statement& st, int col);
// Null for a NULL column, else the text.
[[nodiscard]] Record text_or_null(const Statement& st, int col);
// The first `n` code points of `s`.
[[nodiscard]] std::string cut(std::string_view s, std::size_t n);
// Halves to the even neighbour; 0 for none.
[[nodiscard]] std::int64_t round_seconds(std::optional<double> v);
// True when set and not zero.
[[nodiscard]] bool flag(const Statement& st, int col);
// Runs `body`, turning an SQL failure into DamagedDatabase naming the file.
template <class F>
auto guarded(const OpenDb& db, F&& body) {
  try {
    return body();
  } catch (const SqlError& e) {
    throw DamagedDatabase(db.path().filename().string() + ": damaged database (" + e.what() + ")");
  }
}

}  // namespace kelvarn::exports::more

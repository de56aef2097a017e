// Fixture helpers of the export tests.
#include "tests/exports/export-fixtures.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/process.h"
#include "tests/support/test-support.h"

namespace kelvarn::testing {
namespace fs = std::filesystem;

// The whole script runs in one sqlite3_exec call, so several statements can go in one string. On
// an existing file the statements add to what is already there.
void make_db(const fs::path& path, const std::string& sql) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot create " + path.string());
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  // The error text is copied before sqlite3_free releases it, and the handle is closed before the
  // throw.
  std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error("fixture SQL failed: " + msg);
}

// Each companion is copied only if it exists next to `file`, and an older copy is overwritten. A
// -wal file must go with its database, or committed pages still in the WAL are missing from the
// copy.
fs::path copy_with_journal(const fs::path& file, const fs::path& dir) {
  fs::create_directories(dir);
  fs::path copy = dir / file.filename();
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path from = file.string() + suffix;
    if (!fs::exists(from)) continue;
    fs::path to = copy.string() + suffix;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    // The copy is made owner read-write, so tests can open it for writing even when the sample is
    // read-only.
    fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write);
  }
  return copy;
}

// The sqlite3 shell prints the query's value without a header, and std::stoll reads the leading
// number of that output. Output that is not a number makes stoll throw.
long long sqlite3_count(const fs::path& db, const std::string& sql) {
  RunResult r = run_capture({"sqlite3", "-batch", "-noheader", db.string(), sql});
  if (r.status != 0) throw std::runtime_error("sqlite3 failed: " + r.output);
  return std::stoll(r.output);
}

// The file is read in binary mode, so CRLF pairs and the byte order mark reach the caller
// unchanged.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

RunResult chromium(const fs::path& page, const std::string& mode) {
  TempDir profile("chromium");
  return run_capture({CHROMIUM.string(), "--headless", "--no-sandbox", "--disable-gpu",
                      "--disable-background-networking", "--no-first-run", "--user-data-dir=" + profile.path().string(),
                      mode, "--window-size=1200,900", "file://" + fs::absolute(page).string()});
}

void screenshot(const fs::path& page, const std::string& name) {
  fs::path png = artifact_dir() / name;
  // An older PNG of the same name is removed first, so the existence check below can only pass for
  // a file written by this run.
  fs::remove(png);
  auto r = chromium(page, "--screenshot=" + png.string());
  ASSERT_TRUE(fs::exists(png)) << r.output;
  // A blank page compresses to a few hundred bytes; a rendered conversation does not.
  EXPECT_GT(fs::file_size(png), 8000u) << name;
}

// The source path is <root>/<domain>/<rel>. A missing entry throws before anything is created at
// `dest`. Otherwise dest's parent folders are made and any earlier file there is overwritten.
void FolderFiles::extract(std::string_view domain, std::string_view rel, const fs::path& dest) const {
  fs::path from = root_ / std::string(domain) / std::string(rel);
  if (!fs::is_regular_file(from)) throw std::runtime_error("not in backup: " + from.string());
  fs::create_directories(dest.parent_path());
  fs::copy_file(from, dest, fs::copy_options::overwrite_existing);
}

// Files are put at the same <root>/<domain>/<rel> path that extract reads from.
void FolderFiles::put(const std::string& domain, const std::string& rel, const std::string& bytes) const {
  write_text(root_ / domain / rel, bytes);
}

}  // namespace kelvarn::testing

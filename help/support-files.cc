/*
 * Manages files in the support folder. unique_support_file reserves a fresh name by creating the
 * file empty, and ZipWriter then opens that path. Each add or add_file writes one entry's header
 * and then its data, and close() finishes the archive. last_component and file_in reduce names
 * that come from outside to a single path component, so a file name can never reach another
 * folder.
 */
#include "help/support-files.h"

#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace kelvarn::help {
namespace fs = std::filesystem;

// O_EXCL makes each try atomic, so two callers in the same second end up with different files. For
// base "log" and ext ".zip" it tries log.zip, then log_2.zip, and so on up to log_999.zip. Any
// error other than "exists", such as a permission error, ends the search at once.
fs::path unique_support_file(const fs::path& dir, const std::string& base, const std::string& ext) {
  fs::create_directories(dir);
  for (int n = 1; n < 1000; ++n) {
    fs::path p = dir / (n == 1 ? base + ext : base + "_" + std::to_string(n) + ext);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return p;
    }
    if (errno != EEXIST) throw std::system_error(errno, std::generic_category(), "cannot create " + p.string());
  }
  throw std::runtime_error("no free file name for " + base + ext + " in " + dir.string());
}

// A constructor that throws never runs the destructor, so a half-opened archive is freed here
// before throwing.
ZipWriter::ZipWriter(const fs::path& file) : a_(archive_write_new()) {
  if (!a_) throw std::runtime_error("cannot start a ZIP archive");
  if (archive_write_set_format_zip(a_) != ARCHIVE_OK || archive_write_zip_set_compression_deflate(a_) != ARCHIVE_OK ||
      archive_write_open_filename(a_, file.c_str()) != ARCHIVE_OK) {
    std::string why = archive_error_string(a_) ? archive_error_string(a_) : "unknown error";
    archive_write_free(a_);
    a_ = nullptr;
    throw std::runtime_error("cannot write " + file.string() + ": " + why);
  }
}

// An unclosed archive is closed here with its result ignored, because a destructor must not throw;
// call close() to learn whether the archive was finished.
ZipWriter::~ZipWriter() {
  if (a_) {
    if (!closed_) archive_write_close(a_);
    archive_write_free(a_);
  }
}

// Every entry is a regular file with mode 0644 and the current time; the size is given up front in
// the header, before any data is written.
void ZipWriter::header(const std::string& name, std::int64_t size) {
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname_utf8(e, name.c_str());
  archive_entry_set_size(e, size);
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_entry_set_mtime(e, ::time(nullptr), 0);
  int rc = archive_write_header(a_, e);
  archive_entry_free(e);
  if (rc != ARCHIVE_OK) throw std::runtime_error(std::string("ZIP: ") + archive_error_string(a_));
}

void ZipWriter::add(const std::string& name, std::string_view bytes) {
  header(name, static_cast<std::int64_t>(bytes.size()));
  size_t done = 0;
  // archive_write_data may take fewer bytes than offered, so writing continues from where the last
  // call stopped.
  while (done < bytes.size()) {
    la_ssize_t n = archive_write_data(a_, bytes.data() + done, bytes.size() - done);
    if (n < 0) throw std::runtime_error(std::string("ZIP: ") + archive_error_string(a_));
    done += static_cast<size_t>(n);
  }
}

void ZipWriter::add_file(const std::string& name, const fs::path& source) {
  std::ifstream in(source, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + source.string());
  // Copies in 64 KiB pieces; the last short read still writes its gcount bytes, and the loop ends
  // once a read hits end of file.
  header(name, static_cast<std::int64_t>(fs::file_size(source)));
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    std::streamsize got = in.gcount();
    if (got > 0 && archive_write_data(a_, buf.data(), static_cast<size_t>(got)) < 0)
      throw std::runtime_error(std::string("ZIP: ") + archive_error_string(a_));
  }
}

void ZipWriter::close() {
  if (closed_) return;
  // The flag is set before closing, so a close that throws is not attempted again by the
  // destructor.
  closed_ = true;
  if (archive_write_close(a_) != ARCHIVE_OK) throw std::runtime_error(std::string("ZIP: ") + archive_error_string(a_));
}

// For example, "a/b\\c.txt" gives "c.txt", while "dir/" leaves nothing and gives the fallback.
// Control characters are dropped before the "."/".." check, so "..\x01" also gives the fallback.
std::string last_component(std::string_view name, std::string_view fallback) {
  auto cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  std::string out;
  for (unsigned char c : name)
    if (c >= 0x20 && c != 0x7f) out += static_cast<char>(c);
  if (out.empty() || out == "." || out == "..") return std::string(fallback);
  return out;
}

// Unlike last_component, a name with a control character is refused, not cleaned. symlink_status
// does not follow links, so a link, a folder or a missing file all give nothing.
std::optional<fs::path> file_in(const fs::path& dir, std::string_view name) {
  auto cut = name.find_last_of("/\\");
  std::string_view base = cut == std::string_view::npos ? name : name.substr(cut + 1);
  if (base.empty() || base == "." || base == "..") return std::nullopt;
  for (unsigned char c : base)
    if (c < 0x20 || c == 0x7f) return std::nullopt;  // a NUL would name a different file
  fs::path p = dir / std::string(base);
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  if (ec || st.type() != fs::file_type::regular) return std::nullopt;
  return p;
}

}  // namespace kelvarn::help

// Streaming CSV writer of the exports.
#include "backupdata/csv-writer.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "backupdata/backup-reader.h"

#include "core/text.h"

namespace kelvarn::exports {

// Invalid UTF-8 is replaced before the check. Example: a field a"b holds a quote, so it is written
// as "a""b"; plain text is written unquoted.
std::string csv_field(const std::string& raw) {
  std::string value = utf8_replace_invalid(raw);
  if (value.find_first_of(",\"\r\n") == std::string::npos) return value;
  std::string out = "\"";
  for (char c : value) {
    if (c == '"') out += "\"\"";
    else out.push_back(c);
  }
  out.push_back('"');
  return out;
}

CsvWriter::CsvWriter(const std::filesystem::path& path, const std::vector<std::string>& header) : path_(path) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  out_.open(path, std::ios::binary | std::ios::trunc);
  if (!out_) throw backup::WriteFailed("cannot create " + path.string() + ": " + std::strerror(errno));
  // The byte-order mark comes before the header, so it is written once at the very start of the
  // file.
  out_ << "\xEF\xBB\xBF";
  row(header);
}

// No trailing comma is written; an empty field list gives a bare CR LF.
void append_row(std::string& out, const std::vector<std::string>& fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out.push_back(',');
    out += csv_field(fields[i]);
  }
  out += "\r\n";
}

// `line_` is reused between rows to avoid a new buffer per row.
void CsvWriter::row(const std::vector<std::string>& fields) {
  line_.clear();
  append_row(line_, fields);
  out_.write(line_.data(), static_cast<std::streamsize>(line_.size()));
}

// The text must already end each row in CR LF, as append_row does, because nothing is checked or
// added.
void CsvWriter::rows(std::string_view formatted) {
  out_.write(formatted.data(), static_cast<std::streamsize>(formatted.size()));
}

void CsvWriter::close() {
  if (!out_.is_open()) return;
  out_.flush();
  bool ok = static_cast<bool>(out_);
  // errno is taken right after the flush, before close can change it. EIO is used when errno is 0.
  int err = errno;
  out_.close();
  if (!ok || !out_) throw backup::WriteFailed("cannot write " + path_.string() + ": " + std::strerror(err ? err : EIO));
  // A folder removed while the file was open takes the file with it, silently.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path_, ec))
    throw backup::WriteFailed("cannot write " + path_.string() + ": its folder was removed");
}

// Closes without checking, so a write error is reported only when close() is called first.
CsvWriter::~CsvWriter() {
  if (out_.is_open()) out_.close();
}

}  // namespace kelvarn::exports

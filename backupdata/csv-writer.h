// CSV files for spreadsheets: UTF-8 with a byte-order mark (so Excel reads the accents),
// comma-separated, a field quoted only when it holds a comma, a quote or a line break
// (quotes doubled), every row ended by CR LF. Rows go straight to the file.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarn::exports {

class CsvWriter {
 public:
  // Creates the file (and its folder) and writes the byte-order mark and the header row.
  // Throws std::runtime_error naming the file when it cannot be created.
  CsvWriter(const std::filesystem::path& path, const std::vector<std::string>& header);
  CsvWriter(const CsvWriter&) = delete;
  CsvWriter& operator=(const CsvWriter&) = delete;

  void row(const std::vector<std::string>& fields);
  // Rows formatted by append_row, written as they are.
  void rows(std::string_view formatted);
  // Flushes and closes; throws when the data could not be written (disk full).
  void close();
  ~CsvWriter();

 private:
  std::filesystem::path path_;
  std::ofstream out_;
  std::string line_;
};

// One field as it is written.
[[nodiscard]] std::string csv_field(const std::string& value);
// One row as it is written, added to `out`: for rows made on several threads.
void append_row(std::string& out, const std::vector<std::string>& fields);

}  // namespace kelvarn::exports

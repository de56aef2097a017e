// The files of the support folder: fresh names that never overwrite an earlier file,
// ZIP archives (deflate, through libarchive), and finding a named file without ever
// leaving the folder.
#pragma once

#include <archive.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvarn::help {

// `<dir>/<base><ext>`, or `<base>_2<ext>`, `<base>_3<ext>`, ... when that exists
// (two requests in the same second). The file is created empty, so no other request
// takes the same name; `dir` is created when missing.
[[nodiscard]] std::filesystem::path unique_support_file(const std::filesystem::path& dir, const std::string& base,
                                                        const std::string& ext);

// A ZIP written into a file made by unique_support_file. Throws std::runtime_error with
// libarchive's message on failure.
class ZipWriter {
 public:
  explicit ZipWriter(const std::filesystem::path& file);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  void add(const std::string& name, std::string_view bytes);
  // Copies a file in pieces, so a big attachment is never held twice.
  void add_file(const std::string& name, const std::filesystem::path& source);
  void close();

 private:
  void header(const std::string& name, std::int64_t size);
  struct archive* a_ = nullptr;
  bool closed_ = false;
};

// A file name from outside (an upload, a name the page sends): its last path component
// ("/" and "\" both separate), control characters and NUL removed; "." and ".." and an
// empty result give `fallback`.
[[nodiscard]] std::string last_component(std::string_view name, std::string_view fallback = "file");

// The regular file `name` (reduced to its last component) directly inside `dir`; not a
// link, not a folder. Nothing when there is none.
[[nodiscard]] std::optional<std::filesystem::path> file_in(const std::filesystem::path& dir, std::string_view name);

}  // namespace kelvarn::help

// Shared by every test program: a private data folder (KELVARN_HOME) made before any
// test runs, temporary folders, and running the built Kelvarn executable.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/process.h"

namespace kelvarn::testing {

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
 public:
  explicit TempDir(const std::string& tag = "t");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(const std::string& sub) const { return path_ / sub; }

 private:
  std::filesystem::path path_;
};

// The data folder every test of this program shares (KELVARN_HOME).
[[nodiscard]] const std::filesystem::path& test_home();

[[nodiscard]] std::filesystem::path kelvarn_exe();
[[nodiscard]] std::filesystem::path source_dir();
[[nodiscard]] std::filesystem::path build_dir();
// ../shared/realdata beside the checkout.
[[nodiscard]] std::filesystem::path realdata_dir();
// Where tests leave screenshots and pages for people to look at.
[[nodiscard]] std::filesystem::path artifact_dir();

// Runs Kelvarn with `args`, this test's KELVARN_HOME, and `env` on top.
RunResult run_kelvarn(const std::vector<std::string>& args,
                      const std::map<std::string, std::optional<std::string>>& env = {});

// Runs `argv` in a process group of its own, as the service runs a tool, and cancels it
// as the service does (a terminate request to the group) once `ready()` holds, or after a
// minute; `cancelled` says whether the request was sent because `ready()` held.
RunResult run_cancelled_when(const std::vector<std::string>& argv, ChildOptions options,
                             const std::function<bool()>& ready, bool* cancelled = nullptr);

void write_text(const std::filesystem::path& path, const std::string& text);

}  // namespace kelvarn::testing

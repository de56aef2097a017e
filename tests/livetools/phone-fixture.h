// Simulated phones for the live-tool tests: a generated phone (kelvarn-sim make) or a
// small phone folder a test writes itself when it needs one special case, and the
// environment that attaches them (through the back-end of this run, see
// tests/support/phone-backend.h) for in-process calls and for Kelvarn runs.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json-io.h"
#include "core/process.h"
#include "tests/support/phone-backend.h"
#include "tests/support/test-support.h"

namespace kelvarn::testing {

class SimPhones {
 public:
  SimPhones();
  ~SimPhones();
  SimPhones(const SimPhones&) = delete;
  SimPhones& operator=(const SimPhones&) = delete;

  [[nodiscard]] const std::filesystem::path& root() const { return dir_.path(); }
  [[nodiscard]] std::filesystem::path phone() const { return root() / "phone"; }

  // A realistic phone from the generator, small sizes.
  void generate(int seed = 7, int photos = 6);
  // A minimal trusted phone: identity, storage, battery and nothing else; tests add
  // the files they need.
  void minimal();

  void write_json(const std::string& name, const Json& value) const;
  [[nodiscard]] Json read_json(const std::string& name) const;
  void write_file(const std::string& name, const std::string& bytes) const;
  void set_device(const std::string& key, const Json& value) const;

  // The lines of log/file-reads.log ("afc /DCIM/...", "crash /panic-...").
  [[nodiscard]] std::vector<std::string> file_reads() const;

  // Runs `Kelvarn --run <tool> args` with a ticket and these phones attached.
  RunResult run_tool(const std::string& tool, const std::vector<std::string>& args = {}) const;

 private:
  TempDir dir_;
  std::optional<AttachedPhones> attached_;
};

// Files below `dir` whose name matches the glob-free `prefix` and `suffix`.
[[nodiscard]] std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir,
                                                          const std::string& prefix = "",
                                                          const std::string& suffix = "");

// Opens a page in headless Chromium and keeps its screenshot as a test artifact.
// Returns the screenshot's path (empty when Chromium failed).
std::filesystem::path screenshot(const std::filesystem::path& page, const std::string& name);

}  // namespace kelvarn::testing

// Shared by the report and transfer tests: generated phones in their own attach folder,
// runs of Kelvarn with them, and reading PDFs back with Poppler's programs.
#pragma once

#include <cairo.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json-io.h"
#include "core/process.h"
#include "tests/support/test-support.h"

namespace kelvarn::testing {

// A folder of attached phones (KELVARN_SIM_PHONES) holding one generated phone.
struct Phones {
  std::filesystem::path root;
  std::filesystem::path phone;
};

// `kelvarn-sim make` into <dir>/<name>/phone, small sizes.
Phones make_phone(const std::filesystem::path& dir, const std::string& name, int seed, int chats = 6);

// A copy of `from` that is another iPhone: its own UDID, serial and name.
Phones other_phone(const Phones& from, const std::filesystem::path& dir, const std::string& name,
                   const std::string& udid, const std::string& serial);

// Changes one lockdown value of the phone.
void set_lockdown(const Phones& phones, const std::string& key, const Json& value);

// Kelvarn --run <tool> with these phones and a ticket.
RunResult run_tool(const Phones& phones, const std::string& tool, const std::vector<std::string>& args,
                   std::map<std::string, std::optional<std::string>> env = {});

// Output of a program of poppler-utils (or any program), failing the test on a non-zero exit.
std::string program_output(const std::vector<std::string>& argv);

// Writes a JSON record below the test's data folder.
void put_record(const std::string& relative, const Json& record);

// The one new report PDF below the data folder's reports/ whose name begins with `prefix`.
std::filesystem::path report_file(const std::string& prefix);

// A PNG as pixels (ARGB32), through cairo; null surface when not readable.
struct Picture {
  cairo_surface_t* surface = nullptr;
  explicit Picture(const std::filesystem::path& png);
  ~Picture();
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;
  [[nodiscard]] int width() const;
  [[nodiscard]] int height() const;
  // 0xRRGGBB of one pixel.
  [[nodiscard]] unsigned rgb(int x, int y) const;
};

}  // namespace kelvarn::testing

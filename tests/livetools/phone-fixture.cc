/*
 * Builds simulated phones as folders under a temporary directory and runs tools against them. The
 * constructor creates the directory and attaches it for the object's lifetime. generate or minimal
 * then fills the phone subfolder, and the JSON and file helpers edit it in place. run_tool starts
 * a Kelvarn run whose environment points at the same root, and file_reads reports what that run
 * read, from a log kept inside the phone folder. files_in and screenshot are free helpers for
 * checking output folders and keeping rendered pages as test artifacts.
 */
#include "tests/livetools/phone-fixture.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "core/files.h"

namespace kelvarn::testing {
namespace fs = std::filesystem;

// attached_ is filled in the body, after dir_ exists, so it attaches a real folder. Because
// attached_ is declared after dir_, it is destroyed before the folder is removed.
SimPhones::SimPhones() : dir_("phones") { attached_.emplace(root()); }

SimPhones::~SimPhones() = default;

void SimPhones::generate(int seed, int photos) {
  // The generator writes straight into phone(). Message, contact and chat counts are fixed, so
  // only the seed and the photo count vary between tests.
  RunResult r = run_capture({(build_dir() / "kelvarn-sim").string(), "make", phone().string(), "--seed",
                             std::to_string(seed), "--photos", std::to_string(photos), "--messages", "10",
                             "--contacts", "12", "--chats", "2"});
  // In gtest, an ASSERT inside a void helper returns only from this helper; the calling test goes
  // on running after a failed generation.
  ASSERT_EQ(r.status, 0) << r.output;
}

void SimPhones::minimal() {
  // Creates the phone folder itself, so a minimal phone exists even before tests add their own
  // files.
  fs::create_directories(phone());
  // Tests flip "trusted" to false through set_device to get not_trusted refusals.
  write_json("device.json", Json{{"udid", "00008110-000A1B2C3D4E5F60"}, {"connection", "USB"}, {"mode", "Normal"},
                                 {"trusted", true}});
  write_json("lockdown.json", Json{{"UniqueDeviceID", "00008110-000A1B2C3D4E5F60"},
                                   {"SerialNumber", "F2LXK0TEST"},
                                   {"ProductType", "iPhone14,5"},
                                   {"ProductVersion", "17.4"},
                                   {"BuildVersion", "21E219"},
                                   {"DeviceName", "Test iPhone"},
                                   {"PasswordProtected", true}});
  // TotalDataAvailable of 40000000000 bytes is what the clean-up tool prints as "40.00 GB" free
  // before any removal.
  write_json("lockdown-domains.json",
             Json{{"com.apple.disk_usage",
                   {{"TotalDiskCapacity", 128035676160LL},
                    {"TotalDataCapacity", 110000000000LL},
                    {"TotalDataAvailable", 40000000000LL}}}});
  write_json("battery.json", Json{{"CycleCount", 12},
                                  {"CurrentCapacity", 80},
                                  {"IsCharging", false},
                                  {"BatteryData", {{"DesignCapacity", 3200}, {"NominalChargeCapacity", 3300}}}});
}

void SimPhones::write_json(const std::string& name, const Json& value) const {
  write_json_file(phone() / name, value);
}

Json SimPhones::read_json(const std::string& name) const { return read_json_file(phone() / name); }

void SimPhones::write_file(const std::string& name, const std::string& bytes) const {
  write_text(phone() / name, bytes);
}

// Read-modify-write keeps every other key in device.json. It needs minimal or generate to have
// written that file first.
void SimPhones::set_device(const std::string& key, const Json& value) const {
  Json d = read_json("device.json");
  d[key] = value;
  write_json("device.json", d);
}

std::vector<std::string> SimPhones::file_reads() const {
  std::vector<std::string> lines;
  // When the tool read nothing and the log does not exist, the stream fails, the loop never runs
  // and the result is empty.
  std::ifstream in(phone() / "log" / "file-reads.log");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

RunResult SimPhones::run_tool(const std::string& tool, const std::vector<std::string>& args) const {
  std::vector<std::string> all{"--run", tool};
  all.insert(all.end(), args.begin(), args.end());
  // The child process gets the same phones through this environment, so what it changes shows up
  // in phone() afterwards.
  auto env = phones_env(root());
  env["BRV_TICKET"] = "0123456789";
  return run_kelvarn(all, env);
}

std::vector<fs::path> files_in(const fs::path& dir, const std::string& prefix, const std::string& suffix) {
  std::vector<fs::path> out;
  std::error_code ec;
  // With the error_code overload, a missing or unreadable dir yields no entries instead of
  // throwing, so the result is just empty.
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string n = e.path().filename().string();
    if (n.starts_with(prefix) && n.size() >= suffix.size() && n.ends_with(suffix)) out.push_back(e.path());
  }
  // Sorting by full path makes the order repeatable, so tests can compare whole lists or take
  // back().
  std::sort(out.begin(), out.end());
  return out;
}

fs::path screenshot(const fs::path& page, const std::string& name) {
  // A fresh profile for each call keeps runs from sharing browser state.
  TempDir profile("chromium");
  fs::path png = artifact_dir() / (name + ".png");
  // Removing any older picture first means the exists check below only passes for a file made by
  // this run.
  fs::remove(png);
  RunResult r = run_capture({"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu",
                             "--disable-background-networking", "--no-first-run",
                             "--user-data-dir=" + profile.path().string(), "--screenshot=" + png.string(),
                             "--window-size=1200,900", "file://" + fs::absolute(page).string()});
  if (r.status != 0 || !fs::exists(png)) {
    ADD_FAILURE() << "chromium failed: " << r.output;
    // ADD_FAILURE does not stop the test, and the empty path tells the caller no picture was made.
    return {};
  }
  // The page itself beside its picture, for a person to open.
  fs::copy_file(page, artifact_dir() / (name + ".html"), fs::copy_options::overwrite_existing);
  return png;
}

}  // namespace kelvarn::testing

// Generated phone folders for the backup tests.
#include "tests/backup-tools/phone-template.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "phonesim/phone-folder.h"
#include "tests/support/phone-backend.h"

namespace kelvarn::testing {

namespace fs = std::filesystem;

namespace {

// One generated phone per reported usage, made once per test program.
const fs::path& template_phone(const std::string& used) {
  // Both statics live until the test program exits and are shared by every test in it, so each
  // distinct `used` value is generated only once and later calls just look it up.
  static TempDir dir("phone-template");
  static std::map<std::string, fs::path> made;
  auto it = made.find(used);
  if (it != made.end()) return it->second;
  // Each usage gets its own folder, e.g. used "folder" gives "phone-folder", so templates for
  // different usages never overwrite each other.
  fs::path p = dir / ("phone-" + used);
  // Every usage gets the same seed and counts, so the templates differ only in the --used
  // argument.
  RunResult r = run_capture({(build_dir() / "kelvarn-sim").string(), "make", p.string(), "--seed", "11", "--photos",
                             "6", "--messages", "30", "--contacts", "12", "--chats", "3", "--used", used});
  // A failed generation throws before the path is recorded, so a later call with the same `used`
  // tries again instead of returning a half-made folder.
  if (r.status != 0) throw std::runtime_error("kelvarn-sim make failed: " + r.output);
  // The returned reference stays valid after later inserts, because std::map never moves its
  // nodes.
  return made.emplace(used, p).first->second;
}

}  // namespace

SimPhone copy_phone(const TempDir& dir, const std::string& used) {
  SimPhone s;
  s.root = dir / "phones";
  s.phone = s.root / "phone1";
  fs::create_directories(s.root);
  // Each test works on its own copy, so its json edits or removed folders never reach the shared
  // template or other tests.
  fs::copy(template_phone(used), s.phone, fs::copy_options::recursive);
  device::sim::PhoneFolder folder(s.phone);
  // udid and serial are read from the copy at this point; edits a test makes to its phone
  // afterwards do not update the returned struct.
  s.udid = folder.udid();
  // A phone without SerialNumber gets an empty serial rather than an error.
  s.serial = folder.lockdown().value("SerialNumber", "");
  return s;
}

RunResult run_with_phone(const SimPhone& phone, const std::vector<std::string>& args,
                         std::map<std::string, std::optional<std::string>> env) {
  // The phone variables replace same-named entries from the caller, while the ticket and password
  // below are only defaults the caller can override.
  for (auto& [k, v] : phones_env(phone.root)) env[k] = v;
  if (!env.count("BRV_TICKET")) env["BRV_TICKET"] = "a1b2c3d4e5";
  // Tests that need a password pass BRV_BACKUP_PASSWORD themselves and name it as
  // @BRV_BACKUP_PASSWORD in the arguments.
  if (!env.count("BRV_BACKUP_PASSWORD")) env["BRV_BACKUP_PASSWORD"] = std::nullopt;
  return run_kelvarn(args, env);
}

fs::path only_child(const fs::path& parent) {
  std::vector<fs::path> found;
  std::error_code ec;
  // With the error_code overload, a missing or unreadable parent gives an empty list instead of
  // throwing, and the size check below reports it.
  for (const auto& e : fs::directory_iterator(parent, ec)) found.push_back(e.path());
  EXPECT_EQ(found.size(), 1u) << parent;
  // An empty folder returns an empty path instead of indexing; with several children it returns
  // whichever the iteration yields first.
  return found.empty() ? fs::path() : found.front();
}

std::map<std::pair<std::string, std::string>, fs::path> phone_files(const SimPhone& phone) {
  std::map<std::pair<std::string, std::string>, fs::path> out;
  // Media files are listed under CameraRollDomain with a "Media/" prefix, e.g. media/DCIM/a.JPG
  // becomes (CameraRollDomain, Media/DCIM/a.JPG).
  for (const auto& e : fs::recursive_directory_iterator(phone.phone / "media"))
    if (e.is_regular_file())
      out[{"CameraRollDomain", "Media/" + e.path().lexically_relative(phone.phone / "media").generic_string()}] = e.path();
  // Each subfolder of domains/ is a domain named after the folder, and each of its files keeps its
  // path relative to that folder, with forward slashes.
  for (const auto& d : fs::directory_iterator(phone.phone / "domains"))
    for (const auto& e : fs::recursive_directory_iterator(d.path()))
      if (e.is_regular_file())
        out[{d.path().filename().string(), e.path().lexically_relative(d.path()).generic_string()}] = e.path();
  return out;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // Binary mode returns the bytes unchanged; a file that cannot be opened gives an empty string,
  // not an error.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace kelvarn::testing

// The device command line: `Kelvarn --pmd <group> <command> ...`. Tools start it as a
// child process and read its standard output (JSON, one path per line, progress lines)
// and its exit status: 0 done, 1 the phone failed or was missing, 2 a usage error.
// Failures print "<error kind>: <message>" on standard error.
#include "tools/device/device-cli.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string_view>

#include "core/json-io.h"
#include "core/text.h"
#include "tools/device/backup2-cli.h"
#include "tools/device/device-services.h"
#include "tools/device/restore-update.h"
#include "phonesim/phone-folder.h"
#include "phonesim/sim-ios-update.h"

namespace kelvarn::device {
namespace {
namespace fs = std::filesystem;

using Args = std::vector<std::string>;

// How long `restore exit` / `restore restart` look for a phone in Recovery mode.
constexpr std::chrono::milliseconds RECOVERY_PROBE{3000};

// Writes the usage text on standard error and returns 2, the status that tells the calling tool
// the command was misused rather than that the phone failed.
int usage_error(const std::string& text) {
  std::cerr << text << "\n";
  return 2;
}

// Erases the first copy of `flag` from `args` and reports whether one was found. Because the flag
// is removed, the caller's later count of positional arguments sees only what is left: {"-r",
// "/DCIM"} becomes {"/DCIM"}, and size 1 passes the check.
bool has_flag(Args& args, std::string_view flag) {
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (*it == flag) {
      args.erase(it);
      return true;
    }
  }
  return false;
}

// std::endl flushes, so the reading tool gets the whole JSON document at once.
void print_json(const Json& value) { std::cout << dump_json(value) << std::endl; }

// ---- lockdown -------------------------------------------------------------------------

int lockdown_cmd(const Args& args) {
  // Only the exact form "lockdown info" is accepted; an extra argument falls through to the usage
  // error.
  if (args.size() == 1 && args[0] == "info") {
    print_json(make_device_services()->open_phone()->all_values());
    return 0;
  }
  return usage_error("usage: lockdown info");
}

// ---- diagnostics ----------------------------------------------------------------------

int diagnostics_cmd(const Args& args) {
  if (args.size() == 2 && args[0] == "battery" && args[1] == "single") {
    print_json(make_device_services()->open_phone()->diagnostics()->battery());
    return 0;
  }
  if (args.size() == 1 && args[0] == "restart") {
    make_device_services()->open_phone()->diagnostics()->restart();
    std::cout << "Restart sent." << std::endl;
    return 0;
  }
  if (args.size() == 1 && args[0] == "shutdown") {
    make_device_services()->open_phone()->diagnostics()->shutdown();
    std::cout << "Shutdown sent." << std::endl;
    return 0;
  }
  return usage_error("usage: diagnostics battery single | diagnostics restart | diagnostics shutdown");
}

// ---- afc ------------------------------------------------------------------------------

std::vector<std::string> path_parts(const std::string& path) {
  // Splits on '/' and drops empty pieces, so leading, trailing and doubled slashes vanish:
  // "/DCIM//100APPLE/" gives {"DCIM","100APPLE"}, and "/" gives an empty list. The loop runs while
  // i <= size so that the piece after the last slash is taken; i = j + 1 then steps past the end
  // and stops it.
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) parts.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// The local place of a phone path below `dest`. A name from the phone never climbs out.
std::optional<fs::path> local_path(const fs::path& dest, const std::vector<std::string>& parts) {
  // Any "." or ".." piece is refused outright rather than resolved, so each returned path is
  // `dest` followed only by ordinary names.
  fs::path out = dest;
  for (const auto& p : parts) {
    if (p == "." || p == "..") return std::nullopt;
    out /= p;
  }
  return out;
}

int afc_ls(Args args) {
  // Flags are taken out before the positional count is checked, so they may stand before or after
  // PATH.
  bool recursive = has_flag(args, "-r") || has_flag(args, "--recursive");
  if (args.size() != 1) return usage_error("usage: afc ls [-r] PATH");
  auto files = make_device_services()->open_phone()->files();
  std::string base = args[0];
  if (recursive) {
    for (const auto& p : files->list_tree(base)) std::cout << p << "\n";
  } else {
    // Without -r only bare names come back, so each is joined to PATH with exactly one slash:
    // "/DCIM" and "/DCIM/" both print "/DCIM/100APPLE", and an empty PATH prints "/100APPLE".
    std::string prefix = base.empty() || base.back() != '/' ? base + "/" : base;
    for (const auto& name : files->list_directory(base)) std::cout << prefix << name << "\n";
  }
  // Lines use "\n" rather than std::endl, so this single flush pushes them all out.
  std::cout << std::flush;
  return 0;
}

// Copies the phone's `src` (a folder, at any depth, or one file) into `dest`/<its name>.
// With -i a file that cannot be copied is reported and skipped; the status is still 1. A
// lost phone ends the copy whatever the options.
int afc_pull(Args args) {
  bool ignore_errors = has_flag(args, "-i") || has_flag(args, "--ignore-errors");
  bool skip_hidden = has_flag(args, "--skip-hidden");
  if (args.size() != 2) return usage_error("usage: afc pull [-i] [--skip-hidden] SRC DEST");
  const std::string& src = args[0];
  fs::path dest = args[1];
  auto files = make_device_services()->open_phone()->files();

  // `top` is the name SRC's copy takes under DEST. For SRC "/" it is empty, and the phone's root
  // contents land directly in DEST.
  std::vector<std::string> src_parts = path_parts(src);
  std::string top = src_parts.empty() ? "" : src_parts.back();
  // SRC is stat'ed before any local folder is made, so a missing SRC throws and nothing is
  // created.
  FileInfo root = files->stat(src);
  std::vector<std::pair<std::string, bool>> entries;  // phone path, is folder
  // A folder's own entry comes first, with its FileInfo already known, so DEST/<top> is created
  // even when it is empty. Entries from the tree carry false and are stat'ed one by one in the
  // loop.
  if (root.is_dir()) {
    entries.emplace_back(src, true);
    for (const auto& p : files->list_tree(src)) entries.emplace_back(p, false);
  } else {
    entries.emplace_back(src, false);
  }

  size_t copied = 0, failed = 0;
  std::uint64_t bytes = 0;
  auto last_report = std::chrono::steady_clock::now();
  for (auto& [phone_path, known_dir] : entries) {
    std::vector<std::string> parts = path_parts(phone_path);
    // The part of each phone path below SRC. With SRC "/DCIM" (one piece) and the entry
    // "/DCIM/100APPLE/IMG_1.JPG", rel is {"100APPLE","IMG_1.JPG"}; adding top gives
    // {"DCIM","100APPLE","IMG_1.JPG"}, which is copied to DEST/DCIM/100APPLE/IMG_1.JPG.
    std::vector<std::string> rel(parts.begin() + static_cast<std::ptrdiff_t>(src_parts.size()), parts.end());
    if (!top.empty()) rel.insert(rel.begin(), top);
    // Any piece starting with '.' skips the entry. A hidden folder therefore hides everything
    // below it, and a hidden SRC name skips the whole copy.
    if (skip_hidden && std::any_of(rel.begin(), rel.end(), [](const std::string& p) { return p.starts_with("."); }))
      continue;
    auto local = local_path(dest, rel);
    try {
      // An unsafe name is raised as a failed DeviceError, so with -i it is counted and skipped
      // like any other file that cannot be copied.
      if (!local) throw DeviceError(ErrorKind::failed, "Refused a file name from the phone: " + phone_path);
      // Only the SRC entry reuses `root`; every tree entry costs its own stat call.
      FileInfo info = known_dir ? root : files->stat(phone_path);
      if (info.is_dir()) {
        fs::create_directories(*local);
        continue;
      }
      if (!info.is_file()) continue;  // links and devices are not copied
      files->read_file_to(phone_path, *local);
      ++copied;
      // The total adds the size reported by stat, not a count of the bytes actually written.
      bytes += info.st_size;
    } catch (const DeviceError& e) {
      // -i skips a file, not a phone that has gone: every file after it would fail too.
      if (!ignore_errors || e.kind() == ErrorKind::no_phone) throw;
      ++failed;
      std::cout << "  could not copy " << phone_path << ": " << e.describe() << std::endl;
    } catch (const std::filesystem::filesystem_error& e) {
      if (!ignore_errors) throw;
      ++failed;
      std::cout << "  could not copy " << phone_path << ": " << e.what() << std::endl;
    }
    // The progress check runs after each entry and prints at most one line per 5 seconds; no line
    // appears while a single large file is being copied.
    auto now = std::chrono::steady_clock::now();
    if (now - last_report > std::chrono::seconds(5)) {
      last_report = now;
      std::cout << "  Copied " << group_thousands(static_cast<std::int64_t>(copied)) << " files ("
                << gb(static_cast<std::int64_t>(bytes)) << ")" << std::endl;
    }
  }
  // The summary prints even when some files failed; the failure count and status 1 follow it.
  std::cout << "Copied " << group_thousands(static_cast<std::int64_t>(copied)) << " files ("
            << gb(static_cast<std::int64_t>(bytes)) << ") into " << dest.string() << std::endl;
  if (failed) {
    std::cout << group_thousands(static_cast<std::int64_t>(failed)) << " file(s) could not be copied." << std::endl;
    return 1;
  }
  return 0;
}

int afc_cmd(const Args& args) {
  // The subcommand word is stripped, and afc_ls and afc_pull take their own copy because has_flag
  // edits it.
  if (!args.empty() && args[0] == "ls") return afc_ls(Args(args.begin() + 1, args.end()));
  if (!args.empty() && args[0] == "pull") return afc_pull(Args(args.begin() + 1, args.end()));
  return usage_error("usage: afc ls [-r] PATH | afc pull [-i] [--skip-hidden] SRC DEST");
}

// ---- apps -----------------------------------------------------------------------------

int apps_cmd(const Args& args) {
  if (args.size() == 2 && args[0] == "uninstall") {
    make_device_services()->open_phone()->apps()->uninstall(args[1]);
    std::cout << "Removed " << args[1] << std::endl;
    return 0;
  }
  // With no option the listing covers user apps; any option other than --system or --all is a
  // usage error.
  if (!args.empty() && args[0] == "list" && args.size() <= 2) {
    AppType type = AppType::user;
    if (args.size() == 2) {
      if (args[1] == "--system") type = AppType::system;
      else if (args[1] == "--all") type = AppType::any;
      else return usage_error("usage: apps list [--system|--all]");
    }
    print_json(make_device_services()->open_phone()->apps()->browse(type, true));
    return 0;
  }
  return usage_error("usage: apps uninstall BUNDLE | apps list [--system|--all]");
}

// ---- restore --------------------------------------------------------------------------

int restore_cmd(const Args& args) {
  if (args.size() == 1 && args[0] == "enter") {
    make_device_services()->open_phone()->enter_recovery();
    std::cout << "The iPhone is restarting into Recovery mode." << std::endl;
    return 0;
  }
  if (args.size() == 1 && args[0] == "exit") {
    // Waits up to RECOVERY_PROBE for a phone in Recovery mode; whatever open_recovery throws is
    // reported by device_cli_main.
    auto client = make_device_services()->open_recovery(RECOVERY_PROBE);
    client->leave_recovery();
    std::cout << "The iPhone is leaving Recovery mode and starting iOS." << std::endl;
    return 0;
  }
  if (args.size() == 1 && args[0] == "restart") {
    // Tries Recovery mode first. Only no_phone (no phone in Recovery) is swallowed and leads to
    // the normal restart through diagnostics; any other error propagates.
    auto services = make_device_services();
    std::unique_ptr<RecoveryClient> client;
    try {
      client = services->open_recovery(RECOVERY_PROBE);
    } catch (const DeviceError& e) {
      if (e.kind() != ErrorKind::no_phone) throw;
    }
    if (client) {
      client->reboot();
    } else {
      services->open_phone()->diagnostics()->restart();
    }
    std::cout << "Restart sent." << std::endl;
    return 0;
  }
  if (!args.empty() && args[0] == "update") {
    UpdateRequest request;
    try {
      // Parse problems arrive as std::invalid_argument and become status 2, showing the reason
      // followed by the usage line.
      request = parse_update_args(Args(args.begin() + 1, args.end()));
    } catch (const std::invalid_argument& e) {
      return usage_error(std::string("restore update: ") + e.what() + "\nusage: restore update --ipsw FILE [--erase] [--ecid N]");
    }
    // Real phones: idevicerestore does the install and moves the phone between modes.
    auto root = sim::sim_phones_root();
    // Without a simulated phone folder, the status of run_idevicerestore is the command's exit
    // status.
    if (!root) return run_idevicerestore(request);
    // The simulated update streams each line to standard output as it is produced.
    sim::update_ios(*root, {request.ipsw, request.erase, request.ecid},
                    [](const std::string& line) { std::cout << line << std::endl; });
    return 0;
  }
  return usage_error("usage: restore enter | restore exit | restore restart | restore update --ipsw FILE [--erase] [--ecid N]");
}

// ---- usbmux ---------------------------------------------------------------------------

int usbmux_cmd(const Args& args) {
  if (args.size() == 1 && args[0] == "list") {
    // One object per device, with the keys UniqueDeviceID and ConnectionType; with no device the
    // output is an empty array.
    Json list = Json::array();
    for (const auto& d : make_device_services()->list_devices())
      list.push_back({{"UniqueDeviceID", d.udid}, {"ConnectionType", d.connection}});
    print_json(list);
    return 0;
  }
  return usage_error("usage: usbmux list");
}

// `name` is matched exactly against the first argument, and `usage` is that group's line in the
// overall usage text.
struct CliGroup {
  std::string_view name;
  std::string_view usage;
  std::function<int(const Args&)> run;  // arguments after the group name
};

// One row per command group.
const std::vector<CliGroup>& groups() {
  // The static table is built once, on first use, and shared by usage() and device_cli_main.
  static const std::vector<CliGroup> table = {
      {"lockdown", "lockdown info", lockdown_cmd},
      {"diagnostics", "diagnostics battery single | restart | shutdown", diagnostics_cmd},
      {"afc", "afc ls [-r] PATH | afc pull [-i] [--skip-hidden] SRC DEST", afc_cmd},
      {"apps", "apps uninstall BUNDLE | apps list [--system|--all]", apps_cmd},
      {"restore", "restore enter | exit | restart | update --ipsw FILE [--erase] [--ecid N]", restore_cmd},
      {"usbmux", "usbmux list", usbmux_cmd},
      {"backup2", "backup2 encryption [on PW|off PW] [-b DIR] | backup2 backup DIR [options] | backup2 restore DIR --source UDID [options]", backup2_cmd},
  };
  return table;
}

// Lists each group's usage line on standard error and returns 2.
int usage() {
  std::cerr << "usage: Kelvarn --pmd <command> [options]\n";
  for (const auto& g : groups()) std::cerr << "  " << g.usage << "\n";
  return 2;
}

}  // namespace

// Hands the remaining arguments to the group named by the first one. A DeviceError prints its own
// "<kind>: <message>" text, and any other std::exception is printed under the failed kind; both
// give status 1. Standard output is flushed first so lines already printed come before the error.
// Groups report their own usage errors by returning 2; an unknown group prints the full usage.
int device_cli_main(const std::vector<std::string>& args) {
  if (args.empty()) return usage();
  for (const auto& g : groups()) {
    if (g.name != args[0]) continue;
    try {
      return g.run(std::vector<std::string>(args.begin() + 1, args.end()));
    } catch (const DeviceError& e) {
      std::cout << std::flush;
      std::cerr << e.describe() << std::endl;
      return 1;
    } catch (const std::exception& e) {
      std::cout << std::flush;
      std::cerr << kind_name(ErrorKind::failed) << ": " << e.what() << std::endl;
      return 1;
    }
  }
  return usage();
}

}  // namespace kelvarn::device

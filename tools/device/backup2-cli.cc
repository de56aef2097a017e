// `Kelvarn --pmd backup2 ...`: backup-password state and backups of the connected phone.
// Output: one line per progress step or prompt on standard output as it happens;
// failures as "<error kind>: <message>" on standard error with exit status 1; usage
// errors exit 2.
#include "tools/device/backup2-cli.h"

#include <iostream>

#include "tools/device/device-services.h"
#include "phonesim/sim-backup.h"
#include "tools/device/usb-backup2.h"

namespace kelvarn::device {

namespace {

using Args = std::vector<std::string>;

// Prints the expected form to standard error and returns 2, the status that marks a usage error.
int usage(const std::string& text) {
  std::cerr << "usage: backup2 " << text << "\n";
  return 2;
}

void print_line(const std::string& line) { std::cout << line << std::endl; }

// "-b DIR" and similar: removes the option and its value from `args`.
bool take_value(Args& args, std::string_view flag, std::string& value) {
  // Only the first occurrence is taken. A flag in last place throws invalid_argument, which
  // backup2_cmd turns into a usage message.
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (*it == flag) {
      if (it + 1 == args.end()) throw std::invalid_argument(std::string(flag) + " needs a value");
      value = *(it + 1);
      args.erase(it, it + 2);
      return true;
    }
  }
  return false;
}

int encryption_cmd(Args args) {
  std::string dir;
  take_value(args, "-b", dir);  // where the phone's backups go; the phone keeps the state itself
  auto service = make_backup_service();
  // With nothing left after -b, the command only reports the phone's setting.
  if (args.empty()) {
    print_line(std::string("Backup encryption: ") + (service->encryption_on() ? "on" : "off"));
    return 0;
  }
  if (args.size() != 2 || (args[0] != "on" && args[0] != "off"))
    return usage("encryption [-b DIR] | encryption on PW -b DIR | encryption off PW");
  // An empty password is refused with status 1 before the phone is asked.
  if (args[1].empty()) {
    std::cerr << "failed: no backup password given" << std::endl;
    return 1;
  }
  // The service's progress lines print through print_line as they come; the closing line follows
  // only if enable returns without throwing.
  if (args[0] == "on") {
    service->encryption_enable(args[1], print_line);
    print_line("Backup encryption turned on.");
    return 0;
  }
  // When encryption is already off, off succeeds without the password being checked.
  if (!service->encryption_on()) {
    print_line("Backup encryption is already off.");
    return 0;
  }
  // A false result from the service is reported as a wrong password with status 1.
  if (!service->encryption_disable(args[1], print_line)) {
    std::cerr << "failed: the iPhone refused to turn backup encryption off: wrong backup password" << std::endl;
    return 1;
  }
  print_line("Backup encryption turned off.");
  return 0;
}

int backup_cmd(Args args) {
  BackupRequest req;
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // value consumes the following argument by advancing i, so "-p PW" is read as one option; with
    // no argument left it throws invalid_argument.
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) throw std::invalid_argument(a + " needs a value");
      return args[++i];
    };
    if (a == "--full") req.full = true;
    else if (a == "--patch-manifest") req.patch_manifest = true;
    else if (a == "--only") req.presets.push_back(value());
    else if (a == "--only-regex") req.regexes.push_back(value());
    else if (a == "-p") req.password = value();
    else if (!a.empty() && a[0] == '-') return usage("backup DIR [--full] [--only PRESET]... [--only-regex RE]... [--patch-manifest] [-p PW]");
    else rest.push_back(a);
  }
  // Any other argument starting with "-" has already given a usage error; the remaining ones are
  // the backup folder, and exactly one is required.
  if (rest.size() != 1) return usage("backup DIR [--full] [--only PRESET]... [--only-regex RE]... [--patch-manifest] [-p PW]");
  // Each --only name must match a preset from backup_presets; for example, --only photos gives a
  // usage error.
  for (const auto& p : req.presets) {
    bool known = false;
    for (const auto& b : backup_presets()) known = known || b.name == p;
    if (!known) return usage("unknown preset " + p + " (contacts, sms, messages, call_history, bookmarks, whatsapp)");
  }
  req.dir = rest[0];
  std::error_code ec;
  // The folder must already exist; it is not created here.
  if (!std::filesystem::is_directory(req.dir, ec)) {
    std::cerr << "failed: the backup folder " << req.dir.string() << " does not exist" << std::endl;
    return 1;
  }
  make_backup_service()->backup(req, print_line);
  return 0;
}

constexpr const char* RESTORE_USAGE =
    "restore DIR --source UDID [--system|--no-system] [--settings|--no-settings] [--reboot|--no-reboot] "
    "[--skip-apps] [--remove|--no-remove] [--udid UDID] [-p PW]";

int restore_cmd(Args args) {
  RestoreRequest req;
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) throw std::invalid_argument(a + " needs a value");
      return args[++i];
    };
    if (a == "--system") req.system = true;
    else if (a == "--no-system") req.system = false;
    else if (a == "--settings") req.settings = true;
    else if (a == "--no-settings") req.settings = false;
    else if (a == "--reboot") req.reboot = true;
    else if (a == "--no-reboot") req.reboot = false;
    else if (a == "--skip-apps") req.skip_apps = true;
    else if (a == "--remove") req.remove = true;
    else if (a == "--no-remove") req.remove = false;
    else if (a == "--source") req.source = value();
    else if (a == "--udid") req.target_udid = value();
    else if (a == "-p") req.password = value();
    else if (!a.empty() && a[0] == '-') return usage(RESTORE_USAGE);
    else rest.push_back(a);
  }
  // DIR and --source are both required; flags not given keep RestoreRequest's defaults.
  if (rest.size() != 1 || req.source.empty()) return usage(RESTORE_USAGE);
  // The source names a folder inside DIR: one plain name, never a path.
  if (req.source.find('/') != std::string::npos || req.source.find('\\') != std::string::npos || req.source == "." ||
      req.source == "..")
    return usage("restore: --source must be the backup folder's name");
  req.dir = rest[0];
  std::error_code ec;
  // The backup to restore is DIR/SOURCE, which must be a folder.
  if (!std::filesystem::is_directory(req.dir / req.source, ec)) {
    std::cerr << "failed: no backup folder " << (req.dir / req.source).string() << std::endl;
    return 1;
  }
  make_backup_service(req.target_udid)->restore(req, print_line);
  // Printed only if restore returns; a DeviceError from it skips this line and exits 1 through
  // backup2_cmd.
  print_line("Restore Successful.");
  return 0;
}

}  // namespace

// The base service refuses any restore with a failed DeviceError, which backup2_cmd prints to
// standard error and turns into status 1.
void BackupService::restore(const RestoreRequest&, const BackupOutput&) {
  throw DeviceError(ErrorKind::failed, "Restoring a backup is not supported on this connection yet");
}

// Built once, on the first call, and shared by every caller.
const std::vector<BackupPreset>& backup_presets() {
  // Searched in "<domain>-<relative path>"; each preset takes the database and its
  // -wal/-shm companions, and the attachments that belong to it.
  static const std::vector<BackupPreset> presets = {
      {"contacts", "^HomeDomain-Library/AddressBook/"},
      {"sms", "^HomeDomain-Library/SMS/sms\\.db"},
      {"messages", "^(HomeDomain|MediaDomain)-Library/SMS/"},
      {"call_history", "^(HomeDomain|WirelessDomain)-Library/CallHistory(DB)?/"},
      {"bookmarks", "^HomeDomain-Library/Safari/"},
      {"whatsapp", "^(AppDomainGroup-group\\.net\\.whatsapp\\.WhatsApp(SMB)?\\.shared|AppDomain-net\\.whatsapp\\.WhatsApp(SMB)?)-"},
  };
  return presets;
}

std::unique_ptr<BackupService> make_backup_service(const std::string& udid) {
  // When sim::sim_phones_root gives a root, the backup service works on a phone folder under it;
  // otherwise the USB service is used.
  auto root = sim::sim_phones_root();
  // Real phones: the backup service over USB opens the phone itself.
  if (!root) return usb::make_usb_backup_service(udid);
  // The phone must be there and trusted; the device services say so in their words.
  auto phone = make_device_services()->open_phone(udid);
  // The folder is found by the udid that the opened phone reports rather than by the udid
  // argument, which may be empty.
  auto folder = sim::find_phone_folder(*root, phone->udid());
  if (!folder) throw DeviceError(ErrorKind::no_phone, "The iPhone is no longer connected");
  return std::make_unique<sim::SimBackupService>(*folder);
}

// The first argument picks the subcommand and the rest go to it. Device errors give status 1; bad
// arguments give the usage text and status 2.
int backup2_cmd(const std::vector<std::string>& args) {
  const std::string help =
      "encryption [on PW|off PW] [-b DIR] | backup DIR [--full] [--only PRESET]... [--only-regex RE] "
      "[--patch-manifest] [-p PW] | " +
      std::string(RESTORE_USAGE);
  if (args.empty()) return usage(help);
  try {
    Args rest(args.begin() + 1, args.end());
    if (args[0] == "encryption") return encryption_cmd(rest);
    if (args[0] == "backup") return backup_cmd(rest);
    if (args[0] == "restore") return restore_cmd(rest);
  } catch (const DeviceError& e) {
    std::cerr << e.describe() << std::endl;
    return 1;
  } catch (const std::invalid_argument& e) {
    return usage(e.what());
  }
  // An unknown subcommand also gets the full usage text.
  return usage(help);
}

}  // namespace kelvarn::device

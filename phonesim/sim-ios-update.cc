// A simulated iOS reinstall. The phone folder records what a real one shows afterwards:
// the new ProductVersion and BuildVersion, normal mode, and after an erase no media, no
// domains, no backup password and the factory name. Find My (Activation Lock) survives
// an erase, as it does on a real phone.
//
// device.json "fail_update": true makes the install stop half-way, as a restore that
// loses the phone does: the phone stays in Recovery mode with its old iOS. "hold_update":
// true keeps the install waiting half-way (in Recovery mode) until the flag is cleared,
// a minute at most, so that a host can be stopped while its install runs.
#include "phonesim/sim-ios-update.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/regex.h"
#include "phonesim/phone-folder.h"
#include "tools/device/device-services.h"

namespace kelvarn::device::sim {

namespace fs = std::filesystem;

std::optional<IpswName> parse_ipsw_name(const std::string& file_name) {
  static const Regex form(R"(^((?:iPhone\d+,\d+,?)+)_(\d+(?:\.\d+)+)_([0-9A-Za-z]+)_Restore\.ipsw$)");
  auto m = form.find(file_name);
  if (!m) return std::nullopt;
  IpswName n;
  static const Regex type(R"(iPhone\d+,\d+)");
  const std::string types = m->group(1);
  std::size_t at = 0;
  while (auto t = type.find(types, at)) {
    n.product_types.push_back(t->group(0));
    at = t->end;
  }
  n.version = m->group(2);
  n.build = m->group(3);
  return n;
}

namespace {

std::optional<PhoneFolder> pick_phone(const fs::path& root, const std::optional<std::uint64_t>& ecid) {
  auto phones = phone_folders(root);
  if (ecid) {
    for (auto& p : phones)
      if (p.device().value("ecid", std::uint64_t{0}) == *ecid && p.mode() != "Off") return p;
    return std::nullopt;
  }
  for (auto& p : phones)
    if (p.mode() == "Normal") return p;
  for (auto& p : phones)
    if (p.mode() == "Recovery" || p.mode() == "DFU" || p.mode() == "WTF") return p;
  return std::nullopt;
}

void empty_folder(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
}

}  // namespace

void update_ios(const fs::path& root, const IosUpdate& request, const std::function<void(const std::string&)>& out) {
  std::error_code ec;
  if (!fs::is_regular_file(request.ipsw, ec))
    throw DeviceError(ErrorKind::failed, "The iOS file " + request.ipsw.string() + " does not exist");
  auto name = parse_ipsw_name(request.ipsw.filename().string());
  if (!name) throw DeviceError(ErrorKind::failed, "Not an iOS restore file: " + request.ipsw.filename().string());
  auto phone = pick_phone(root, request.ecid);
  if (!phone)
    throw DeviceError(ErrorKind::no_phone, request.ecid ? "No iPhone with ECID " + std::to_string(*request.ecid) + " found"
                                                        : "No iPhone found");
  Json ld = phone->lockdown();
  const std::string type = ld.value("ProductType", "");
  if (std::find(name->product_types.begin(), name->product_types.end(), type) == name->product_types.end())
    throw DeviceError(ErrorKind::failed, "This iOS file is not for " + (type.empty() ? std::string("this phone") : type));
  const std::string mode = phone->mode();
  if ((mode == "DFU" || mode == "WTF") && !request.erase)
    throw DeviceError(ErrorKind::failed, "A phone in " + mode + " mode can only be restored with erase");

  if (mode == "Normal") {
    out("Entering Recovery mode...");
    phone->set_mode("Recovery");
    phone->log_event("enter-recovery");
  }
  out("Extracting the iOS file and verifying it...");
  out("Sending the restore image: 0%");
  if (phone->device().value("fail_update", false)) {
    out("Sending the restore image: 50%");
    phone->set_mode("Recovery");
    phone->log_event("update-failed");
    throw DeviceError(ErrorKind::failed, "Unable to restore the iPhone: it stopped responding (error 4013)");
  }
  out("Sending the restore image: 50%");
  if (phone->device().value("hold_update", false)) {
    phone->log_event("update-held");
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (phone->device().value("hold_update", false) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  out("Sending the restore image: 100%");
  if (request.erase) {
    phone->locked([&] {
      empty_folder(phone->media_dir());
      empty_folder(phone->domains_dir());
    });
    phone->clear_backup_password();
  }
  phone->update_json("lockdown.json", [&](Json& v) {
    v["ProductVersion"] = name->version;
    v["BuildVersion"] = name->build;
    if (request.erase) v["DeviceName"] = "iPhone";
  });
  phone->update_json("device.json", [](Json& d) {
    d["mode"] = "Normal";
    d["boot_count"] = d.value("boot_count", 0) + 1;
  });
  // The event names what the restore was aimed at, so a test can tell which phone it
  // picked and how.
  phone->log_event(std::string(request.erase ? "erase-install " : "update-install ") + name->version + " " + name->build +
                   (request.ecid ? " ecid " + std::to_string(*request.ecid) : std::string()));
  out("Restore finished: iOS " + name->version + " (" + name->build + ") installed.");
}

}  // namespace kelvarn::device::sim

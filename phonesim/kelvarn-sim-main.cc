// kelvarn-sim: makes and changes simulated iPhones (phone folders) for the demo, for
// tests and for benchmarks. A development tool beside Kelvarn, not one of its modes.
//
//   kelvarn-sim make <dir> [--seed N] [--photos N] [--messages N] [--contacts N] [--chats N] [--values-only]
//   kelvarn-sim set-mode <dir> normal|recovery|dfu|wtf|off
//   kelvarn-sim trust|untrust|lock|unlock <dir>
//   kelvarn-sim icloud-contacts <dir> on|off
//   kelvarn-sim set-backup-password <dir>     (the password is read from standard input)
//   kelvarn-sim clear-backup-password <dir>
//   kelvarn-sim events <dir>
//   kelvarn-sim serve <phones dir> --socket <path> [--log <file>]
//       a usbmux daemon for the phone folders under <phones dir>; programs built on
//       libimobiledevice reach them with USBMUXD_SOCKET_ADDRESS=UNIX:<path>
#include <CLI/CLI.hpp>

#include <iostream>
#include <map>

#include "phonesim/demo-phone/demo-content.h"
#include "phonesim/demo-phone/demo-world.h"
#include "phonesim/phone-folder.h"
#include "phonesim/phone-maker.h"
#include "phonesim/wire/usbmux-daemon.h"

namespace {

namespace fs = std::filesystem;
using kelvarn::device::sim::PhoneFolder;

PhoneFolder existing_phone(const std::string& dir) {
  if (!fs::exists(fs::path(dir) / "device.json")) throw std::runtime_error(dir + " is not a phone folder (no device.json)");
  return PhoneFolder(dir);
}

int run(int argc, char** argv) {
  CLI::App app{"Makes and changes simulated iPhones (phone folders)."};
  app.require_subcommand(1);

  kelvarn::device::sim::PhoneSize size;
  std::string dir;
  bool values_only = false;
  auto* make = app.add_subcommand("make", "Write a realistic phone folder (same seed, same bytes)");
  make->add_option("dir", dir, "Phone folder to write")->required();
  make->add_option("--seed", size.seed, "Seed of the phone (default 1, the demo phone)");
  make->add_option("--photos", size.photos, "Camera-roll items")->check(CLI::NonNegativeNumber);
  make->add_option("--messages", size.messages, "Messages")->check(CLI::NonNegativeNumber);
  make->add_option("--contacts", size.contacts, "Contacts")->check(CLI::NonNegativeNumber);
  make->add_option("--chats", size.chats, "Conversations")->check(CLI::NonNegativeNumber);
  make->add_flag("--values-only", values_only, "Only the phone's values, no camera roll or databases (quick)");

  std::string mode;
  auto* set_mode = app.add_subcommand("set-mode", "Put the phone into a mode");
  set_mode->add_option("dir", dir)->required();
  set_mode->add_option("mode", mode, "normal, recovery, dfu, wtf or off")
      ->required()
      ->check(CLI::IsMember({"normal", "recovery", "dfu", "wtf", "off"}, CLI::ignore_case));

  std::map<std::string, CLI::App*> toggles;
  for (const char* name : {"trust", "untrust", "lock", "unlock", "clear-backup-password", "set-backup-password", "events"}) {
    toggles[name] = app.add_subcommand(name, std::string("Phone folder: ") + name);
    toggles[name]->add_option("dir", dir)->required();
  }
  std::string on_off;
  auto* icloud = app.add_subcommand("icloud-contacts", "Turn the phone's iCloud Contacts on or off");
  icloud->add_option("dir", dir)->required();
  icloud->add_option("state", on_off)->required()->check(CLI::IsMember({"on", "off"}));

  kelvarn::device::sim::wire::ServeOptions serve_options;
  std::string serve_log;
  auto* serve = app.add_subcommand("serve", "Serve the phone folders under a folder as USB iPhones (usbmux)");
  serve->add_option("phones", serve_options.phones, "Folder holding one phone folder per iPhone")->required();
  serve->add_option("--socket", serve_options.socket, "UNIX socket to listen on")->required();
  serve->add_option("--log", serve_log, "Log file (default: standard error)");

  CLI11_PARSE(app, argc, argv);

  if (serve->parsed()) {
    if (!serve_log.empty()) serve_options.log = serve_log;
    return kelvarn::device::sim::wire::serve(serve_options);
  }

  if (make->parsed()) {
    kelvarn::demo::DemoSize content;
    content.seed = size.seed;
    content.photos = size.photos;
    content.messages = size.messages;
    content.contacts = size.contacts;
    content.chats = size.chats;
    // A new phone is written beside its place and moved in when complete, so a run
    // that fails half-way never leaves a half phone that looks finished.
    fs::path target = dir;
    bool fresh = !fs::exists(target);
    if (fresh) {
      if (target.has_parent_path()) fs::create_directories(target.parent_path());
      dir = (target.parent_path() / (".making-" + target.filename().string())).string();
      fs::remove_all(dir);
    }
    if (values_only) {
      kelvarn::device::sim::write_phone_values(dir, size);
    } else {
      // The live contacts are the people of the address book the backup holds.
      std::vector<kelvarn::device::sim::ContactPerson> people;
      for (const auto& p : kelvarn::demo::make_people(content))
        if (p.in_contacts) people.push_back({p.first, p.last, p.organization, p.phone, p.email});
      kelvarn::device::sim::write_phone_values(dir, size, &people);
      kelvarn::demo::write_demo_content(dir, content);
    }
    if (fresh) {
      fs::rename(dir, target);
      dir = target.string();
    }
    PhoneFolder phone(dir);
    std::cout << "Made " << phone.lockdown().value("ProductType", "?") << " " << phone.udid() << " in " << dir
              << std::endl;
    return 0;
  }
  PhoneFolder phone = existing_phone(dir);
  if (set_mode->parsed()) {
    static const std::map<std::string, std::string> names = {
        {"normal", "Normal"}, {"recovery", "Recovery"}, {"dfu", "DFU"}, {"wtf", "WTF"}, {"off", "Off"}};
    std::string lower = mode;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    phone.set_mode(names.at(lower));
  } else if (toggles["trust"]->parsed() || toggles["untrust"]->parsed()) {
    phone.set_trusted(toggles["trust"]->parsed());
  } else if (toggles["lock"]->parsed() || toggles["unlock"]->parsed()) {
    bool locked = toggles["lock"]->parsed();
    phone.update_json("device.json", [&](kelvarn::Json& d) { d["locked"] = locked; });
  } else if (icloud->parsed()) {
    phone.update_json("device.json", [&](kelvarn::Json& d) { d["icloud_contacts"] = on_off == "on"; });
  } else if (toggles["set-backup-password"]->parsed()) {
    // Never on the command line, where other users and shell histories would see it.
    std::string password;
    std::getline(std::cin, password);
    if (password.empty()) {
      std::cerr << "Give the password on standard input." << std::endl;
      return 2;
    }
    phone.set_backup_password(password);
  } else if (toggles["clear-backup-password"]->parsed()) {
    phone.clear_backup_password();
  } else if (toggles["events"]->parsed()) {
    for (const auto& e : phone.events()) std::cout << e << "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "kelvarn-sim: " << e.what() << std::endl;
    return 1;
  }
}

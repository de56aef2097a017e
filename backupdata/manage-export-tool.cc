// Tool manage_export: saves what the technician ticked in Manage into one folder, the
// photos and videos as their original files under their phone names, the contacts,
// messages and WhatsApp chats through the export tools run in-process, and optionally
// adds the ticked contacts to the connected iPhone through its sync service.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <iostream>
#include <set>

#include "backupdata/backup-discovery.h"
#include "backupdata/contacts-export.h"
#include "backupdata/manage-session.h"
#include "backupdata/media.h"
#include "backupdata/more-data-export.h"
#include "backupdata/more-data.h"
#include "core/files.h"
#include "core/json-io.h"
#include "core/text.h"
#include "core/time-stamps.h"
#include "launcher/save-locations.h"
#include "launcher/tool-args.h"
#include "launcher/tool-registry.h"
#include "tools/device/device-services.h"

namespace kelvarn::manage {
namespace fs = std::filesystem;

namespace {

// Maps the phone labels of backup contacts to the types the sync records use. Any label not listed
// here becomes "other" in change_set.
const std::map<std::string, std::string> PHONE_TYPES = {
    {"Mobile", "mobile"}, {"iPhone", "iPhone"}, {"Home", "home"}, {"Work", "work"}, {"Main", "main"}};

// ASCII lowercasing. The cast to unsigned char keeps bytes above 127 out of tolower's negative,
// undefined range.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Sets the access and modification times to the same whole-second Unix time. A failure of utimes
// is ignored.
void set_times(const fs::path& p, std::int64_t unix) {
  struct timeval tv[2] = {{static_cast<time_t>(unix), 0}, {static_cast<time_t>(unix), 0}};
  ::utimes(p.c_str(), tv);
}

// Copies both times with nanosecond precision. It does nothing when the source cannot be stat'ed.
void copy_times(const fs::path& from, const fs::path& to) {
  struct stat st{};
  if (::stat(from.c_str(), &st) != 0) return;
  struct timespec ts[2] = {st.st_atim, st.st_mtim};
  ::utimensat(AT_FDCWD, to.c_str(), ts, 0);
}

// A JPG beside a HEIC photo, quality 92, its EXIF block kept; no copy on any failure.
void to_jpg(const fs::path& heic) {
  // Without loaded media functions, no JPG is made and nothing is reported.
  const media::Functions* m = media::functions();
  if (m == nullptr) return;
  fs::path jpg = heic;
  jpg += ".jpg";
  // The times are copied only after a successful conversion, so the JPG carries the photo's own
  // time.
  if (m->heic_to_jpg(heic.c_str(), jpg.c_str())) copy_times(heic, jpg);
}

// The other export tools entered directly; their exit status decides.
bool run_tool(const std::string& name, const std::vector<std::string>& args) {
  // An empty entry means the registry has no tool of that name.
  ToolEntry entry = find_tool(name);
  if (!entry) {
    std::cout << "  ✘ " << name << " is not part of this build" << std::endl;
    return false;
  }
  try {
    return entry(args) == 0;
  } catch (const exports::ToolExit& e) {
    return e.status == 0;
  } catch (const std::exception& e) {
    std::cout << "  ✘ " << exports::error_kind(e) << ": " << e.what() << std::endl;
    return false;
  }
}

// Joins ids with commas. Strings go in as they are and other JSON values through dump, e.g.
// [12,"ab"] gives "12,ab".
std::string join_ids(const Json& list) {
  std::string out;
  for (const auto& v : list) {
    if (!out.empty()) out += ",";
    out += v.is_string() ? v.get<std::string>() : v.dump();
  }
  return out;
}

// Extracts each ticked camera-roll file into folder and returns the saved, bytes and failed
// counts. ok is cleared on any failure and never set back to true.
Json save_photos(backup::Backup& bk, const Json& ids, const fs::path& folder, bool heic_jpg, bool& ok) {
  std::int64_t saved = 0, bytes = 0, failed = 0;
  std::set<std::string> used;
  const std::size_t n = ids.size();
  // i counts from 1 so the progress line shows 1-based positions and can tell when the last item
  // (i == n) is reached.
  for (std::size_t i = 1; i <= n; ++i) {
    // A non-string id becomes empty, fails valid_file_id and counts as a failure.
    std::string id = ids[i - 1].is_string() ? ids[i - 1].get<std::string>() : "";
    try {
      if (!valid_file_id(id)) throw backup::BackupError("not a file id");
      backup::Entry e = bk.entry_by_id(id);
      // An entry outside the camera roll counts neither as saved nor as failed. The goto still
      // reaches the progress report, and the block's locals sit in a nested scope so the jump does
      // not skip their initialisation.
      if (e.domain != "CameraRollDomain") goto progress;
      {
        std::string name = fs::path(e.relative_path).filename().string();
        // Clashes are checked without regard to case, and "_1" goes before the extension until the
        // name is free. For example, IMG_1.HEIC and then img_1.heic gives img_1_1.heic, and a
        // third gives img_1_1_1.heic. A name with no dot, or only a leading dot, gets the suffix
        // at its end.
        while (used.count(lower(name))) {
          auto dot = name.rfind('.');
          name = dot == std::string::npos || dot == 0 ? name + "_1" : name.substr(0, dot) + "_1" + name.substr(dot);
        }
        used.insert(lower(name));
        fs::path out = extract_entry(e, folder / name);
        set_times(out, e.last_modified);
        std::string ext = lower(fs::path(name).extension().string());
        if (heic_jpg && (ext == ".heic" || ext == ".heif")) to_jpg(out);
        ++saved;
        bytes += e.size;
      }
    } catch (const std::exception& ex) {
      ++failed;
      ok = false;
      // Only the first 8 characters of the id are printed, enough to tell items apart in the log.
      std::cout << "  ✘ " << id.substr(0, 8) << ": " << exports::error_kind(ex) << std::endl;
    }
  progress:
    // A report is printed every 25 items and after the last one. Bytes are shown in decimal
    // gigabytes, e.g. 1234567890 gives "1.23 GB".
    if (i % 25 == 0 || i == n) {
      char size[32];
      std::snprintf(size, sizeof size, "%.2f GB", static_cast<double>(bytes) / 1e9);
      std::cout << "  Photos & videos: " << i << " of " << n << " (" << size << ")" << std::endl;
    }
  }
  return Json{{"saved", saved}, {"bytes", bytes}, {"failed", failed}};
}

// Counts the records whose entity key marks a contact. A reply that is not an object counts as 0.
std::int64_t count_contacts(device::SyncService& sync) {
  std::int64_t n = 0;
  Json all = sync.all_records(device::CONTACTS_DATA_CLASS);
  if (all.is_object())
    for (const auto& [id, r] : all.items())
      if (r.is_object() && r.value(std::string(device::RECORD_ENTITY_KEY), std::string()) == "com.apple.contacts.Contact")
        ++n;
  return n;
}

// Builds one change map for the sync service. Contact i gets the record id kv-c<i>, its phones
// kv-c<i>-p<j> and its emails kv-c<i>-e<j>, each linked back through "contact". For example, the
// second contact's first email is kv-c1-e0. Empty name and company fields are left out.
Json change_set(const std::vector<exports::Contact>& contacts) {
  Json changes = Json::object();
  const std::string kind_key(device::RECORD_ENTITY_KEY);
  for (std::size_t i = 0; i < contacts.size(); ++i) {
    const auto& c = contacts[i];
    std::string rid = "kv-c" + std::to_string(i);
    Json rec{{kind_key, "com.apple.contacts.Contact"}};
    for (auto [field, column] : std::initializer_list<std::pair<const char*, const char*>>{
             {"first name", "First"}, {"last name", "Last"}, {"middle name", "Middle"},
             {"company name", "Organization"}, {"job title", "JobTitle"}, {"notes", "Note"},
             {"nickname", "Nickname"}}) {
      const std::string& v = c.field(column);
      if (!v.empty()) rec[field] = v;
    }
    changes[rid] = rec;
    for (std::size_t j = 0; j < c.phones.size(); ++j) {
      auto t = PHONE_TYPES.find(c.phones[j].first);
      changes[rid + "-p" + std::to_string(j)] = Json{{kind_key, "com.apple.contacts.Phone Number"},
                                                     {"contact", Json::array({rid})},
                                                     {"value", c.phones[j].second},
                                                     {"type", t == PHONE_TYPES.end() ? "other" : t->second}};
    }
    for (std::size_t j = 0; j < c.emails.size(); ++j) {
      // The email type is the label in lowercase, or "other" when there is no label.
      std::string label = lower(c.emails[j].first);
      changes[rid + "-e" + std::to_string(j)] = Json{{kind_key, "com.apple.contacts.Email Address"},
                                                     {"contact", Json::array({rid})},
                                                     {"value", c.emails[j].second},
                                                     {"type", label.empty() ? "other" : label}};
    }
  }
  return changes;
}

// Returns the contact counts before and after the push. The caller takes their difference as the
// number added. Each step asks the services for the phone again.
std::pair<std::int64_t, std::int64_t> push_contacts(const std::vector<exports::Contact>& contacts) {
  auto services = device::make_device_services();
  std::int64_t before = count_contacts(*services->open_phone()->sync());
  services->open_phone()->sync()->push_changes(device::CONTACTS_DATA_CLASS, change_set(contacts));
  std::int64_t after = count_contacts(*services->open_phone()->sync());
  return {before, after};
}

// Saves every ticked group into a new folder. It returns 0 when all went well, 1 on any problem or
// when the backup cannot be found or opened, and 2 when nothing is ticked; argument checks may
// return their own status.
int run_manage_export(const std::vector<std::string>& args) {
  CLI::App app{"Save the items ticked in Manage"};
  std::string job, password, selection, dest, backup_opt, to_phone;
  bool heic_jpg = false;
  app.add_option("--job", job)->required();
  app.add_option("--password", password);
  app.add_option("--selection", selection)->required();
  app.add_option("--dest", dest);
  app.add_option("--backup", backup_opt);
  app.add_flag("--heic-jpg", heic_jpg);
  app.add_option("--to-phone", to_phone);
  // A status here means parsing already ended the run, e.g. for help or a bad option.
  if (auto status = parse_tool_args(app, args)) return *status;
  if (auto status = refuse_bad_job(job)) return *status;

  // 1. The sub-tools run in this process read the password from the environment.
  std::optional<std::string> pw;
  // --password wins over the environment. An empty environment value counts as no password.
  if (app.count("--password")) pw = password;
  else if (const char* env = std::getenv("BRV_BACKUP_PASSWORD"); env && *env) pw = env;
  // Set in this process's environment so the sub-tools, which run in-process, see the same
  // password.
  if (pw) ::setenv("BRV_BACKUP_PASSWORD", pw->c_str(), 1);

  // 2. The selection, deleted as soon as it is read.
  Json sel = Json::object();
  // An unreadable selection counts as empty and leads to "Nothing is ticked."
  try {
    sel = read_json_file(selection);
  } catch (const std::exception&) {
    sel = Json::object();
  }
  std::error_code ec;
  // Removed whether or not it could be read. A removal error is ignored.
  fs::remove(selection, ec);
  // Returns the array under key, or an empty array when the key is missing or holds another type.
  auto list = [&](const char* key) {
    return sel.is_object() && sel.contains(key) && sel[key].is_array() ? sel[key] : Json::array();
  };
  Json photos = list("photos"), contacts = list("contacts"), messages = list("messages"), whatsapp = list("whatsapp");
  Json extras = sel.is_object() && sel.contains("extras") && sel["extras"].is_object() ? sel["extras"] : Json::object();
  bool any_extra = false;
  // A further kind counts as ticked only if it is a non-empty array.
  for (const auto& [k, v] : extras.items()) any_extra = any_extra || (v.is_array() && !v.empty());
  if (photos.empty() && contacts.empty() && messages.empty() && whatsapp.empty() && !any_extra) {
    std::cout << "Nothing is ticked." << std::endl;
    return 2;
  }

  // 3. The backup and the result folder.
  std::optional<std::string> backup_arg;
  if (app.count("--backup") && !backup_opt.empty()) backup_arg = backup_opt;
  fs::path bdir;
  try {
    bdir = exports::find_backup_dir(job, backup_arg);
  } catch (const exports::ToolExit& e) {
    // Status 2 from the backup search becomes 1, so 2 keeps meaning "nothing ticked".
    return e.status == 2 ? 1 : e.status;
  }
  auto bk = exports::open_backup(bdir, pw);
  if (!bk) return 1;
  auto start = Clock::now();
  fs::path base = base_dir(dest, "exports");
  fs::path result = base / (job + "_selected_" + stamp_second(start));
  fs::create_directories(base);
  // create_directory returns false when the folder already exists, so a clash tries the same stamp
  // with _2, _3 and so on until one is new.
  for (int n = 2; !fs::create_directory(result); ++n)
    result = base / (job + "_selected_" + stamp_second(start) + "_" + std::to_string(n));
  std::cout << "\nSaving the ticked items to " << result.string() << "\n" << std::endl;
  // Every sub-tool gets the job and, if given, the backup, so they all read the same backup as
  // this run.
  std::vector<std::string> common{"--job", job};
  if (backup_arg) common.insert(common.end(), {"--backup", *backup_arg});
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> a = common;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };

  bool ok = true;
  Json record = Json::object();
  record["job"] = job;
  record["date"] = iso_local(start);
  record["folder"] = result.string();

  // 4. Photos.
  if (!photos.empty()) {
    std::cout << "Photos & videos: " << photos.size() << " ticked" << std::endl;
    record["photos"] = save_photos(*bk, photos, result / "Photos", heic_jpg, ok);
  }
  // 5-7. Contacts, messages and WhatsApp through their own tools.
  if (!contacts.empty()) {
    std::cout << "\nContacts: " << contacts.size() << " ticked" << std::endl;
    // The call comes before `&& ok`, so each tool still runs after an earlier failure.
    ok = run_tool("export_contacts", with({"--out", (result / "Contacts").string(), "--ids", join_ids(contacts)})) && ok;
    record["contacts"] = contacts.size();
  }
  if (!messages.empty()) {
    std::cout << "\nMessages: " << messages.size() << " conversation(s) ticked" << std::endl;
    ok = run_tool("export_messages", with({"--out", (result / "Messages").string(), "--chats", join_ids(messages)})) &&
         ok;
    record["messages"] = messages.size();
  }
  if (!whatsapp.empty()) {
    std::cout << "\nWhatsApp: " << whatsapp.size() << " chat(s) ticked" << std::endl;
    ok = run_tool("export_whatsapp", with({"--out", (result / "WhatsApp").string(), "--chats", join_ids(whatsapp)})) &&
         ok;
    record["whatsapp"] = whatsapp.size();
  }
  // 8. The further kinds, read again from this backup; they never make the run fail.
  if (any_extra) {
    // A scratch folder inside the result. It is removed after the further kinds are saved, whether
    // or not loading worked.
    fs::path work = result / "_tmp_extras";
    auto files = exports::backup_files(bk);
    exports::ContactLookup lookup = exports::backup_contact_lookup(*files, work / "ab");
    try {
      // Every further kind is read again from the backup, and only the ticked ids are kept.
      exports::LoadResult more = exports::load_all(*bk, work, exports::lookup_of(lookup));
      for (auto kind : exports::KINDS) {
        std::string k(kind);
        if (!extras.contains(k) || !extras[k].is_array() || extras[k].empty()) continue;
        std::set<std::string> wanted;
        // Ticked ids are compared as strings, with non-strings through dump, the same way record
        // ids are turned into text below.
        for (const auto& v : extras[k]) wanted.insert(v.is_string() ? v.get<std::string>() : v.dump());
        exports::Records chosen;
        for (const auto& r : more.kinds[k]) {
          // A record with no id cannot match a tick.
          if (!r.contains("id")) continue;
          std::string id = r["id"].is_string() ? r["id"].get<std::string>() : r["id"].dump();
          if (wanted.count(id)) chosen.push_back(r);
        }
        std::cout << "\n" << exports::kind_label(kind) << ": " << chosen.size() << " ticked" << std::endl;
        try {
          int n = exports::export_kind(kind, chosen, result, bk.get());
          record[k] = n;
          std::cout << "  ✔ saved " << n << std::endl;
        } catch (const std::exception& e) {
          std::cout << "  ✘ " << exports::error_kind(e) << ": " << e.what() << std::endl;
        }
      }
    } catch (const std::exception& e) {
      std::cout << "  ✘ " << exports::error_kind(e) << ": " << e.what() << std::endl;
    }
    exports::remove_quietly(work);
  }

  // 9. Contacts straight to the phone.
  if (to_phone == "contacts" && !contacts.empty()) {
    std::cout << "\nAdding the contacts to the connected iPhone..." << std::endl;
    std::vector<exports::Contact> chosen;
    auto files = exports::backup_files(bk);
    try {
      // Any failure reading the address book leaves chosen empty, and the push below still runs,
      // with nothing to add.
      auto all = exports::read_contacts(exports::extract_sqlite(*files, exports::AB_DOMAIN, exports::AB_PATH, result / "_tmp"));
      std::set<std::int64_t> wanted;
      for (const auto& v : contacts)
        if (v.is_number_integer()) wanted.insert(v.get<std::int64_t>());
      for (auto& c : all)
        if (wanted.count(c.id)) chosen.push_back(std::move(c));
    } catch (const std::exception&) {
    }
    exports::remove_quietly(result / "_tmp");
    try {
      auto [before, after] = push_contacts(chosen);
      // added is the change in the phone's contact count over the push.
      std::int64_t added = after - before;
      record["contacts_to_phone"] = added;
      // Success needs at least as many new contacts as were chosen. For example, 3 chosen and a
      // count going from 100 to 102 prints "Only 2 of 3". A negative difference is printed as 0.
      if (added >= static_cast<std::int64_t>(chosen.size())) {
        std::cout << "  ✔ " << added << " contact(s) added to the iPhone - check the Contacts app." << std::endl;
      } else {
        ok = false;
        std::cout << "  ✘ Only " << std::max<std::int64_t>(0, added) << " of " << chosen.size()
                  << " appeared on the phone.\n    Use 'Send to iPhone (AirDrop)' with Contacts/contacts.vcf instead."
                  << std::endl;
      }
    } catch (const std::exception& e) {
      ok = false;
      std::cout << "  ✘ The iPhone didn't accept them (" << exports::error_kind(e) << ": " << e.what() << ").\n"
                << "    Usually iCloud Contacts is ON (Settings > [name] > iCloud > Contacts). Either turn it\n"
                << "    off and try again, or AirDrop Contacts/contacts.vcf to the phone and tap 'Add all'." << std::endl;
    }
  }

  // 10. The record and the marker for the send button.
  write_json_file(result / "selected.json", record);
  // The folder path is written atomically to the Manage cache, where the send step looks for the
  // last saved selection.
  write_file_atomic(cache_dir() / "last_selected.txt", result.string());
  std::cout << (ok ? "\n=== Saved ✔ ===" : "\n=== Saved with problems ✘ ===") << "\n  Folder: " << result.string()
            << std::endl;
  return ok ? 0 : 1;
}

}  // namespace

}  // namespace kelvarn::manage

// Registers run_manage_export under the tool name manage_export, the name the registry looks up.
KELVARN_TOOL(manage_export, kelvarn::manage::run_manage_export);

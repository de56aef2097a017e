// The catalogue itself: card data, descriptions, confirmation dialogs, options and the
// argument builders of every action, in the order the page shows them.
#include "service/actions.h"

#include <cctype>
#include <unordered_map>

namespace kelvarn::service {
namespace {

enum Flag : unsigned { J = 1, D = 2, B = 4, P = 8, I = 16 };

// One fixed row per card, read in the same order as the CARDS initializers. Each id must also be a
// key in builder_table, because build_catalogue looks it up with at(). An empty confirm means the
// card asks for no typed word.
struct CardRow {
  const char* id;
  const char* view;
  const char* label;
  const char* icon;
  const char* color;
  const char* script;
  unsigned flags;
  const char* confirm;
  const char* desc;
};

// Optional dialog text for a card, matched by id. A dialog row whose id has no card is never used.
// A danger of -1 leaves Action::danger unset, so action_json omits it. Any value of 0 or more sets
// it to whether the value equals 1.
struct DialogRow {
  const char* id;
  const char* button;
  int danger;  // -1: not sent
  const char* title;
  const char* text;
};

// id, view, label, icon, color, tool, flags, confirm word, description
const CardRow CARDS[] = {
    {"device", "home", "Device check", "device", "#0EA5E9", "device_report", D, "",
     "Model, iOS, storage, battery health and Find My status."},
    {"photos", "home", "Export photos & videos", "photo", "#F97316", "export_photos", J|D, "",
     "Copy the camera roll to the job folder and verify every file."},
    {"backup", "backup", "Full backup", "backup", "#2563EB", "backup_phone", J|D|P, "",
     "Encrypted backup of the whole phone. Everything else reads from this."},
    {"restore", "backup", "Restore to this iPhone", "restore", "#DC2626", "restore_phone", J|D|B|P, "WIPE",
     "Put the job's backup onto the connected (new) iPhone. Replaces its contents."},
    {"bkpassword", "backup", "Remove backup password", "unlock", "#7C3AED", "backup_password", D|P, "",
     "Do this before handing a phone back - a restore copies the shop password onto it."},
    {"contacts", "data", "Contacts", "contacts", "#64748B", "export_contacts", J|B|P, "",
     "vCard (.vcf) for any phone + CSV for Excel."},
    {"messages", "data", "Messages", "message", "#22C55E", "export_messages", J|B|P, "",
     "SMS & iMessage as readable pages with photos."},
    {"whatsapp", "data", "WhatsApp", "whatsapp", "#16A34A", "export_whatsapp", J|B|P, "",
     "Chats, photos and voice notes (WhatsApp & Business)."},
    {"report", "report", "Customer report (PDF)", "report", "#0F766E", "test_report", J|D, "",
     "Branded test report including the services done for this job."},
    {"cloudup", "storage", "Copy backup to cloud", "cloud", "#0284C7", "cloud", J|B, "",
     "Sends the job's backup as one encrypted file, checks it arrived complete, and can free the space here."},
    {"clouddown", "storage", "Download backup from cloud", "download", "#4F46E5", "cloud", J, "",
     "Brings a job's backup back (to 'Save to') so Restore, Contacts, Messages and WhatsApp can use it."},
    {"cloudconnect", "storage", "Connect a cloud account", "link", "#0F766E", "cloud", 0, "",
     "Opens your web browser to sign in. Only needed once per account."},
    {"managedl", "manage-bar", "Save selected items", "download", "#2563EB", "manage_export", J|P, "",
     "Saves the ticked photos, contacts and chats."},
    {"watbefore", "wat-page", "Count WhatsApp on old iPhone", "whatsapp", "#16A34A", "whatsapp_transfer", J|D|P, "",
     "Counts chats, messages and media before the move."},
    {"watafter", "wat-page", "Count WhatsApp on new iPhone", "whatsapp", "#16A34A", "whatsapp_transfer", J|D|P, "",
     "Counts again on the new iPhone and compares."},
    {"recoveryscan", "recovery-page", "Data Recovery - deep scan", "recover", "#7C3AED", "backup_phone", J|D|P, "",
     "Secure copy of the recoverable data areas, then analysis."},
    {"icloudphotos", "icloud", "Download iCloud Photos", "cloud", "#0EA5E9", "icloud_photos", J|I, "",
     "Full-size originals of every photo & video in the customer's iCloud. The customer types the password; the 6-digit code arrives on their own device."},
    {"finderrestore", "finder-list", "Restore iTunes/Finder backup", "restore", "#DC2626", "restore_phone", J|D|P, "WIPE",
     "Puts the chosen iTunes/Finder backup onto the connected iPhone."},
    {"uninstall", "cleanup-table", "Remove apps", "trash", "#DC2626", "storage_cleanup", D, "DELETE",
     "Removes the selected apps and their data."},
    {"clearlogs", "apps", "Clear crash & diagnostic logs", "erase", "#64748B", "storage_cleanup", D, "",
     "Deletes the phone's crash and analytics logs. Read the panic logs first (Tools) if the phone has been restarting."},
    {"panics", "tools", "Panic logs - fault finder", "activity", "#9333EA", "panic_logs", J|D, "",
     "Reads the phone's restart logs and names the likely faulty part (e.g. charging-port flex, battery, board). Added to the report."},
    {"seccheck", "tools", "Security check", "shield", "#0F766E", "security_check", D, "",
     "Read-only scan for hidden profiles, device management (MDM), apps installed outside the App Store, jailbreak tools and Developer Mode. Added to the report."},
    {"sysexit", "tools", "Get out of Recovery mode", "exit", "#16A34A", "system_repair", 0, "",
     "For a phone stuck on the 'connect to computer' screen. Restarts it normally - nothing is erased."},
    {"sysrepair", "tools", "Repair iOS (keep data)", "wrench", "#2563EB", "system_repair", 0, "REPAIR",
     "Reinstalls iOS from Apple and keeps photos, apps and data - for boot loops, Apple-logo freezes and Recovery mode that won't exit."},
    {"syserase", "tools", "Erase & reinstall iOS", "erase", "#DC2626", "system_repair", 0, "ERASE",
     "Factory-resets the phone with a fresh iOS. For forgotten passcodes, DFU mode or when Repair didn't work. Deletes all data. If Find My is on, the owner's Apple ID is still needed after the erase."},
    {"sysenter", "tools", "Put into Recovery mode", "recovery", "#D97706", "system_repair", D, "",
     "Sends a working iPhone into Recovery mode without pressing buttons."},
    {"syspower", "tools", "Restart / Shut down", "power", "#475569", "system_repair", 0, "",
     "Restart or turn off the connected iPhone from the computer."},
    {"sysclean", "tools", "Delete iOS downloads", "trash", "#64748B", "system_repair", 0, "",
     "Each iOS download is about 11 GB and is kept for the next phone of the same model. Delete them to free space."},
};
// id, button, danger (-1 not sent), title, text
const DialogRow DIALOGS[] = {
    {"finderrestore", "Restore…", -1,
     "Restore this iTunes/Finder backup?",
     "Everything on the connected iPhone is replaced by this backup (full restore, incl. its Apple account). Find My must be OFF on the iPhone. If the backup is encrypted, enter ITS backup password at the top."},
    {"uninstall", "Remove…", -1,
     "Remove these apps and their data?",
     "The apps AND everything saved in them are deleted from the phone. Only do this with the customer's agreement - they can re-download the apps from the App Store later."},
    {"sysrepair", "Repair…", 0,
     "Reinstall iOS on this iPhone?",
     "iOS (about 11 GB) is downloaded from Apple and reinstalled. Photos, apps and data are kept, like Finder's Update - but make a backup first if the phone can still be backed up. Keep it plugged in for the whole time (10-30 minutes)."},
    {"syserase", "Erase…", -1,
     "Erase this iPhone completely?",
     "EVERYTHING on the phone is deleted and a fresh iOS is installed. If Find My was on, the phone will ask for the OWNER's Apple ID and password afterwards (Activation Lock) - this tool does not and will not remove that."},
};

// Options, in their order on the card.
Json checkbox(const char* name, const char* label) {
  // The plain option record shape. The page reads name, type and label, and the value comes back
  // in the request under the same name.
  return Json{{"name", name}, {"type", "checkbox"}, {"label", label}};
}

// Each choice becomes a two-element array of value then text, in the given order. For example,
// {"restart", "Restart"} becomes ["restart", "Restart"].
Json select(const char* name, const char* label, std::vector<std::pair<const char*, const char*>> choices) {
  Json list = Json::array();
  for (const auto& [value, text] : choices) list.push_back(Json::array({value, text}));
  return Json{{"name", name}, {"type", "select"}, {"label", label}, {"choices", list}};
}

// The common part of every cloud-account select; the choices are filled per request.
Json cloud_select(const char* name, const char* label, const char* none = nullptr) {
  // Only marks the option with choices_from "remotes"; action_json replaces this with the current
  // accounts on every request. The none text later becomes a first choice with an empty value,
  // which upload_piece reads as no upload.
  Json o{{"name", name}, {"type", "select"}, {"label", label}, {"choices_from", "remotes"}};
  if (none) o["none"] = none;
  return o;
}

// A free-input option whose type is passed straight to the page, such as "text" or "password".
Json field(const char* name, const char* type, const char* label) {
  return Json{{"name", name}, {"type", type}, {"label", label}};
}

// Built once, on first use, as a function-local static. Ids missing from this table keep the empty
// options array that Action starts with.
const std::unordered_map<std::string, Json>& option_table() {
  static const std::unordered_map<std::string, Json> table = {
      {"backup",
       Json::array({checkbox("data_only", "Data only (no Apple account, settings or apps)"),
                    cloud_select("upload", "Then copy to cloud", "No - keep it on the computer / drive"),
                    checkbox("remove_local", "Delete the computer copy after a verified cloud upload")})},
      {"restore", Json::array({select("mode", "Transfer",
                                      {{"full", "Full - incl. Apple account, apps & settings"},
                                       {"data", "Data only - new phone keeps its own Apple ID"}})})},
      {"messages", Json::array({checkbox("no_attachments", "Text only (faster)")})},
      {"whatsapp", Json::array({checkbox("no_attachments", "Text only (faster)")})},
      {"cloudup", Json::array({cloud_select("remote", "Copy to"),
                               checkbox("remove_local", "Delete the computer copy after a verified upload")})},
      {"clouddown", Json::array({cloud_select("remote", "Download from")})},
      {"cloudconnect", Json::array({select("provider", "Account",
                                           {{"gdrive", "Google Drive"}, {"dropbox", "Dropbox"}, {"onedrive", "OneDrive"}})})},
      {"icloudphotos", Json::array({field("apple_id", "text", "Apple ID (email)"),
                                    field("icloud_password", "password", "Apple ID password - not saved anywhere"),
                                    checkbox("skip_videos", "Photos only (skip videos)")})},
      {"panics", Json::array({checkbox("clear", "Clear the phone's logs after saving (to re-check after the repair)")})},
      {"syspower", Json::array({select("power", "Action", {{"restart", "Restart"}, {"shutdown", "Shut down"}})})},
  };
  return table;
}

// ---- argument pieces ----

using Args = std::vector<std::string>;

// Appends the piece at the end, so the order of the add calls is the order of the arguments.
void add(Args& out, const Args& piece) { out.insert(out.end(), piece.begin(), piece.end()); }

// Always emits --job, even when the job text is empty. It does not call valid_job, unlike
// optjob_piece.
Args job_piece(const Json& p) { return {"--job", param_text(p, "job")}; }

// The backup password never becomes an argument: it travels in BRV_BACKUP_PASSWORD.
Args pw_piece(const Json&) { return {}; }

// The destination is trimmed first, so a value made only of whitespace drops the flag entirely
// instead of passing an empty path.
Args dest_piece(const Json& p) {
  std::string dest = trimmed(param_text(p, "dest"));
  if (dest.empty()) return {};
  return {"--dest", dest};
}

// --remove-local is only emitted together with --upload. Choosing the empty "none" value drops
// both, even when remove_local is ticked.
Args upload_piece(const Json& p) {
  std::string upload = param_text(p, "upload");
  if (upload.empty()) return {};
  Args out{"--upload", upload};
  if (param_flag(p, "remove_local")) out.push_back("--remove-local");
  return out;
}

// The job is added only when it is non-empty and valid_job accepts it. Otherwise it is left out
// quietly rather than refused.
Args optjob_piece(const Json& p) {
  std::string job = param_text(p, "job");
  if (!job.empty() && valid_job(job)) return {"--job", job};
  return {};
}

// Shared by sysrepair and syserase, which differ only in the command word. With command "erase", a
// job accepted by valid_job, and dest " /d ", the result is erase --yes --job <job> --dest /d.
Args repair(const char* command, const Json& p) {
  Args out{command, "--yes"};
  add(out, optjob_piece(p));
  add(out, dest_piece(p));
  return out;
}

// Yields the single argument whenever param_flag counts the option as set, and nothing otherwise.
Args if_flag(const Json& p, const char* name, const char* arg) {
  if (param_flag(p, name)) return {arg};
  return {};
}

// Built once, on first use. There is one builder per card id. Each builder turns the request
// parameters into the argument list for its card.
const std::unordered_map<std::string, ArgBuilder>& builder_table() {
  static const std::unordered_map<std::string, ArgBuilder> table = {
      {"device", [](const Json&) { return Args{}; }},
      {"photos",
       [](const Json& p) {
         Args a = job_piece(p);
         add(a, dest_piece(p));
         return a;
       }},
      {"backup",
       [](const Json& p) {
         Args a = job_piece(p);
         add(a, pw_piece(p));
         add(a, dest_piece(p));
         add(a, if_flag(p, "data_only", "--data-only"));
         add(a, upload_piece(p));
         return a;
       }},
      {"restore",
       [](const Json& p) {
         Args a = job_piece(p);
         std::string mode = param_text(p, "mode");
         // An empty or missing mode falls back to "full". Any other text is passed on as given,
         // always followed by --yes.
         add(a, {"--mode", mode.empty() ? "full" : mode, "--yes"});
         return a;
       }},
      {"bkpassword", [](const Json&) { return Args{"--off"}; }},
      {"contacts",
       [](const Json& p) {
         Args a = job_piece(p);
         add(a, dest_piece(p));
         return a;
       }},
      {"messages",
       [](const Json& p) {
         Args a = job_piece(p);
         add(a, dest_piece(p));
         add(a, if_flag(p, "no_attachments", "--no-attachments"));
         return a;
       }},
      {"whatsapp",
       [](const Json& p) {
         Args a = job_piece(p);
         add(a, dest_piece(p));
         add(a, if_flag(p, "no_attachments", "--no-attachments"));
         return a;
       }},
      {"report",
       [](const Json& p) {
         Args a = job_piece(p);
         // Customer and tech are added only when they are non-empty. Numbers arrive here as their
         // decimal text.
         if (auto c = param_text(p, "customer"); !c.empty()) add(a, {"--customer", c});
         if (auto t = param_text(p, "tech"); !t.empty()) add(a, {"--tech", t});
         return a;
       }},
      {"cloudup",
       [](const Json& p) {
         // The subcommand comes first. --remote is always emitted, even when the choice is empty.
         Args a{"upload"};
         add(a, job_piece(p));
         add(a, {"--remote", param_text(p, "remote")});
         add(a, if_flag(p, "remove_local", "--remove-local"));
         return a;
       }},
      {"clouddown",
       [](const Json& p) {
         Args a{"download"};
         add(a, job_piece(p));
         add(a, {"--remote", param_text(p, "remote")});
         add(a, dest_piece(p));
         return a;
       }},
      {"cloudconnect",
       [](const Json& p) {
         std::string provider = param_text(p, "provider");
         // A missing or empty provider defaults to gdrive.
         return Args{"connect", "--provider", provider.empty() ? "gdrive" : provider};
       }},
      {"managedl",
       [](const Json& p) {
         Args a = job_piece(p);
         // --selection is always emitted. --backup is emitted only when _backup is non-empty.
         // --to-phone is emitted only for the exact value "contacts"; every other value is
         // dropped.
         add(a, {"--selection", param_text(p, "_selection")});
         add(a, dest_piece(p));
         if (auto b = param_text(p, "_backup"); !b.empty()) add(a, {"--backup", b});
         if (param_text(p, "to_phone") == "contacts") add(a, {"--to-phone", "contacts"});
         add(a, if_flag(p, "heic_jpg", "--heic-jpg"));
         return a;
       }},
      {"watbefore",
       [](const Json& p) {
         Args a{"count", "--stage", "before"};
         add(a, job_piece(p));
         return a;
       }},
      {"watafter",
       [](const Json& p) {
         Args a{"count", "--stage", "after"};
         add(a, job_piece(p));
         return a;
       }},
      {"recoveryscan",
       [](const Json& p) {
         // The deep scan is a data-only backup under its own job, so it never mixes
         // with the job's real backups.
         Args a{"--job", param_text(p, "job") + "-scan", "--data-only"};
         // With job "A1" and no dest, the result is --job A1-scan --data-only. A dest, when given,
         // follows after that.
         add(a, dest_piece(p));
         return a;
       }},
      {"icloudphotos",
       [](const Json& p) {
         Args a = job_piece(p);
         // Only the trimmed Apple ID becomes an argument. The password stays out of the list and
         // is handed over through the env builder set in build_catalogue.
         add(a, {"--apple-id", trimmed(param_text(p, "apple_id"))});
         add(a, dest_piece(p));
         add(a, if_flag(p, "skip_videos", "--skip-videos"));
         return a;
       }},
      {"finderrestore",
       [](const Json& p) {
         Args a = job_piece(p);
         // The mode is fixed to full with --yes. backup_path is passed as given, so an empty path
         // still yields --backup followed by an empty argument.
         add(a, {"--backup", param_text(p, "backup_path"), "--mode", "full", "--yes"});
         return a;
       }},
      {"uninstall",
       [](const Json& p) {
         Args a{"uninstall"};
         add(a, optjob_piece(p));
         // bundle_args may add nothing at all. The header notes that the start checks call it
         // separately to refuse an empty selection.
         add(a, bundle_args(p));
         return a;
       }},
      {"clearlogs",
       [](const Json& p) {
         Args a{"clear-logs"};
         add(a, optjob_piece(p));
         return a;
       }},
      {"panics",
       [](const Json& p) {
         Args a = job_piece(p);
         add(a, dest_piece(p));
         add(a, if_flag(p, "clear", "--clear"));
         return a;
       }},
      {"seccheck",
       [](const Json& p) {
         // Unlike most cards, the job here is optional and is included only when valid_job accepts
         // it.
         Args a = optjob_piece(p);
         add(a, dest_piece(p));
         return a;
       }},
      {"sysexit", [](const Json&) { return Args{"exit-recovery"}; }},
      {"sysrepair", [](const Json& p) { return repair("repair", p); }},
      {"syserase", [](const Json& p) { return repair("erase", p); }},
      {"sysenter", [](const Json&) { return Args{"enter-recovery"}; }},
      {"syspower",
       [](const Json& p) {
         // Only the exact text "shutdown" shuts the phone down. Anything else, including a missing
         // option, becomes restart.
         return Args{"power", "--action", param_text(p, "power") == "shutdown" ? "shutdown" : "restart"};
       }},
      {"sysclean",
       [](const Json& p) {
         Args a{"clean"};
         add(a, dest_piece(p));
         return a;
       }},
  };
  return table;
}

// Copies each CardRow into an Action in CARDS order, then attaches its dialog, options and builder
// by id. The dialog map holds pointers into the static DIALOGS array, so they stay valid.
std::vector<Action> build_catalogue() {
  std::unordered_map<std::string, const DialogRow*> dialogs;
  for (const auto& d : DIALOGS) dialogs[d.id] = &d;
  const auto& options = option_table();
  const auto& builders = builder_table();

  std::vector<Action> list;
  for (const auto& c : CARDS) {
    Action a;
    a.id = c.id;
    a.view = c.view;
    a.label = c.label;
    a.icon = c.icon;
    a.color = c.color;
    a.script = c.script;
    a.desc = c.desc;
    a.needs_job = c.flags & J;
    a.needs_device = c.flags & D;
    a.needs_backup = c.flags & B;
    a.uses_password = c.flags & P;
    a.interactive = c.flags & I;
    a.confirm = c.confirm;
    if (auto d = dialogs.find(a.id); d != dialogs.end()) {
      a.button = d->second->button;
      // A danger of -1 skips this line, so the optional stays empty. 0 gives false and 1 gives
      // true.
      if (d->second->danger >= 0) a.danger = d->second->danger == 1;
      a.confirm_title = d->second->title;
      a.confirm_text = d->second->text;
    }
    if (auto o = options.find(a.id); o != options.end()) a.options = o->second;
    // at() throws std::out_of_range for a card id that has no builder. That happens during the
    // first call to actions().
    a.args = builders.at(a.id);
    // icloudphotos is the only card with an environment builder. It puts the password into
    // ICLOUD_PASSWORD, while the env of every other action stays empty.
    if (a.id == "icloudphotos") {
      a.env = [](const Json& p) {
        return std::map<std::string, std::string>{{"ICLOUD_PASSWORD", param_text(p, "icloud_password")}};
      };
    }
    list.push_back(std::move(a));
  }
  return list;
}

// Accepts ASCII letters and digits, '.', '_' and '-'. The cast to unsigned char keeps isalnum
// defined for bytes above 127.
bool bundle_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
}

}  // namespace

// Built on the first call and kept for the life of the program. References and pointers into it,
// such as those from find_action, stay valid.
const std::vector<Action>& actions() {
  static const std::vector<Action> list = build_catalogue();
  return list;
}

// A linear scan in catalogue order that returns nullptr for an unknown id. The catalogue is small,
// so no index is kept.
const Action* find_action(std::string_view id) {
  for (const auto& a : actions()) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

// Anything that is not a string is refused. The length limits of 2 and 201 match the header's rule
// of a first character followed by 1 to 200 more. For example, "com.app" passes, "a" fails on
// length and "-x" fails on its first character.
bool bundle_ok(const Json& value) {
  if (!value.is_string()) return false;
  const auto& s = value.get_ref<const std::string&>();
  if (s.size() < 2 || s.size() > 201) return false;
  if (!std::isalnum(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!bundle_char(c)) return false;
  }
  return true;
}

// Strings are returned as they are. Numbers and booleans return their JSON text, so 42 gives "42"
// and true gives "true". Null, arrays, objects and non-object params all give empty text.
std::string param_text(const Json& params, std::string_view name) {
  if (!params.is_object()) return {};
  auto it = params.find(name);
  if (it == params.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number() || it->is_boolean()) return it->dump();
  return {};
}

// Null and a missing key count as unset. Any non-empty string counts as set, which includes "0"
// and "false". An empty array or object counts as unset.
bool param_flag(const Json& params, std::string_view name) {
  if (!params.is_object()) return false;
  auto it = params.find(name);
  if (it == params.end()) return false;
  const Json& v = *it;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return false;
}

// Strips only the six ASCII whitespace characters from both ends. Text made entirely of them
// becomes an empty string.
std::string trimmed(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// Invalid entries are skipped rather than failing the whole list, and each valid id adds two
// arguments. For example, ["com.a", "bad!"] gives --bundle com.a.
std::vector<std::string> bundle_args(const Json& params) {
  std::vector<std::string> out;
  if (!params.is_object()) return out;
  auto it = params.find("bundles");
  if (it == params.end() || !it->is_array()) return out;
  for (const auto& b : *it) {
    if (bundle_ok(b)) {
      out.push_back("--bundle");
      out.push_back(b.get<std::string>());
    }
  }
  return out;
}

// needs_job and needs_device are always sent. The other flags, the texts and danger are sent only
// when they are set, so the page must treat an absent key as false or empty.
Json action_json(const Action& a, const std::vector<CloudAccount>& accounts) {
  Json o;
  o["id"] = a.id;
  o["view"] = a.view;
  o["label"] = a.label;
  o["icon"] = a.icon;
  o["color"] = a.color;
  o["script"] = a.script;
  o["desc"] = a.desc;
  o["needs_job"] = a.needs_job;
  o["needs_device"] = a.needs_device;
  if (a.needs_backup) o["needs_backup"] = true;
  if (a.uses_password) o["uses_password"] = true;
  if (a.interactive) o["interactive"] = true;
  if (!a.confirm.empty()) o["confirm"] = a.confirm;
  if (!a.button.empty()) o["button"] = a.button;
  if (a.danger) o["danger"] = *a.danger;
  if (!a.confirm_title.empty()) o["confirm_title"] = a.confirm_title;
  if (!a.confirm_text.empty()) o["confirm_text"] = a.confirm_text;
  Json options = Json::array();
  // Each option is taken by copy, so filling in the choices never changes the shared catalogue.
  for (Json opt : a.options) {
    if (opt.value("choices_from", "") == "remotes") {
      Json choices = Json::array();
      // The none text comes first with an empty value. Selecting it makes upload_piece emit no
      // upload arguments.
      if (opt.contains("none")) choices.push_back(Json::array({"", opt["none"]}));
      for (const auto& acc : accounts) choices.push_back(Json::array({acc.name, acc.label}));
      opt["choices"] = choices;
      // Tells the page that no cloud account is connected, so the select has no account choices.
      opt["empty"] = accounts.empty();
    }
    options.push_back(std::move(opt));
  }
  o["options"] = options;
  return o;
}

// One card per action, in catalogue order. The same account list fills every cloud select in the
// response.
Json actions_json(const std::vector<CloudAccount>& accounts) {
  Json list = Json::array();
  for (const auto& a : actions()) list.push_back(action_json(a, accounts));
  return list;
}

}  // namespace kelvarn::service

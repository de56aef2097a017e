/*
 * Picks the newest finished backup for a set of job labels and reads the phone's identity from its
 * Info.plist. It counts chats, messages and media for each WhatsApp app by extracting that app's
 * database into a work folder. It also compares a before count with an after count. count_apps
 * calls count_one once per entry of WA_APPS, and RemoveAfter deletes the work folder on the way
 * out. compare_counts goes through the apps counted before and applies app_moved to each one.
 */
#include "tools/report/whatsapp-count.h"

#include <algorithm>
#include <cctype>

#include "backupdata/backup-discovery.h"
#include "backupdata/plist-util.h"
#include "backupdata/whatsapp-export.h"
#include "launcher/save-locations.h"
#include "tools/device/device-report.h"

namespace kelvarn::transfer {
namespace fs = std::filesystem;

// Searches backups/ under every label. A backup qualifies only when its Status.plist has
// SnapshotState "finished". The strict > keeps the first one found when two times are equal.
std::optional<fs::path> newest_finished_backup(const std::vector<std::string>& labels) {
  std::optional<fs::path> best;
  fs::file_time_type best_time{};
  for (const auto& label : labels) {
    for (const auto& manifest : find_job("backups", label, {}, "*/Manifest.plist")) {
      fs::path dir = manifest.parent_path();
      backup::Plist status = backup::read_plist_file(dir / "Status.plist");
      if (!status) continue;
      auto state = backup::as_string(backup::dict_item(status.get(), "SnapshotState"));
      if (!state || *state != "finished") continue;
      std::error_code ec;
      auto time = fs::last_write_time(manifest, ec);
      // A manifest whose time cannot be read is skipped rather than compared as a default time.
      if (ec) continue;
      if (!best || time > best_time) {
        best = dir;
        best_time = time;
      }
    }
  }
  return best;
}

Json backup_device(const fs::path& backup_dir) {
  backup::Plist info = backup::read_plist_file(backup_dir / "Info.plist");
  // An Info.plist that is missing or is not a dictionary gives {}.
  if (!info || plist_get_node_type(info.get()) != PLIST_DICT) return Json::object();
  auto get = [&](const char* key) -> Json {
    auto v = backup::as_string(backup::dict_item(info.get(), key));
    // A key that is missing or is not a string becomes null in the result.
    return v ? Json(*v) : Json(nullptr);
  };
  Json d = Json::object();
  d["name"] = get("Device Name");
  Json type = get("Product Type");
  Json model = type;
  if (type.is_string()) {
    // When model_name knows no name for the product type, the model stays the raw product type.
    if (auto name = device::model_name(type.get<std::string>())) model = std::string(*name);
  }
  d["model"] = model;
  d["product_type"] = type;
  d["serial"] = get("Serial Number");
  Json udid = get("Unique Identifier");
  if (udid.is_string() && !udid.get<std::string>().empty()) {
    std::string u = udid.get<std::string>();
    // Upper-cased so it compares equal to the UDIDs that the transfer tool upper-cases before
    // comparing.
    for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    d["udid"] = u;
  } else {
    d["udid"] = nullptr;
  }
  d["ios"] = get("Product Version");
  return d;
}

namespace {

// Removes the work folder on every way out: it holds decrypted chats.
struct RemoveAfter {
  fs::path dir;
  // The destructor also runs when an exception leaves count_apps, so the decrypted copies never
  // outlive the call.
  ~RemoveAfter() { exports::remove_quietly(dir); }
};

// Chats with no messages are skipped and not counted. A chat's title is partner_name, else the
// phone number from contact_jid, else "Unknown". Media counts messages whose media value is
// present and non-empty.
Json count_one(const exports::WhatsAppData& data) {
  struct Chat {
    std::string title;
    std::int64_t messages;
  };
  std::vector<Chat> chats;
  std::int64_t messages = 0, media = 0;
  for (const auto& [pk, list] : data.messages) {
    if (list.empty()) continue;
    std::string title;
    if (auto it = data.chats.find(pk); it != data.chats.end()) {
      title = it->second.partner_name;
      if (title.empty()) title = exports::jid_phone(it->second.contact_jid);
    }
    if (title.empty()) title = "Unknown";
    chats.push_back({title, static_cast<std::int64_t>(list.size())});
    messages += static_cast<std::int64_t>(list.size());
    for (const auto& m : list)
      if (m.media && !m.media->empty()) ++media;
  }
  // Sorts largest first; stable_sort keeps chats with equal counts in the map's order. Only the
  // first eight go into "top".
  std::stable_sort(chats.begin(), chats.end(), [](const Chat& a, const Chat& b) { return a.messages > b.messages; });
  Json top = Json::array();
  for (std::size_t i = 0; i < chats.size() && i < 8; ++i) top.push_back({{"title", chats[i].title}, {"messages", chats[i].messages}});
  Json out = Json::object();
  out["chats"] = static_cast<std::int64_t>(chats.size());
  out["messages"] = messages;
  out["media"] = media;
  out["top"] = top;
  return out;
}

// A non-object app, or a missing or non-numeric key, counts as 0, so an app missing after the move
// compares as zero chats and zero messages.
std::int64_t count_of(const Json& app, const char* key) {
  if (!app.is_object()) return 0;
  auto it = app.find(key);
  return it != app.end() && it->is_number() ? it->get<std::int64_t>() : 0;
}

}  // namespace

Json count_apps(const exports::BackupFiles& backup, const fs::path& work) {
  // Made before anything else, so the cleanup covers every way out, including exceptions.
  RemoveAfter cleanup{work};
  Json apps = Json::object();
  for (std::size_t i = 0; i < exports::WA_APPS.size(); ++i) {
    const auto& app = exports::WA_APPS[i];
    try {
      // Each app gets its own subfolder by index (<work>/0, <work>/1), so the two databases never
      // overwrite each other.
      fs::path db = exports::extract_sqlite(backup, app.domain, exports::WA_DB, work / std::to_string(i));
      // An app that fails is left out of the result rather than stored with zero counts.
      apps[std::string(app.name)] = count_one(exports::read_whatsapp(db));
    } catch (const std::exception&) {
      // Not installed, not in this backup, or a database that cannot be read.
    }
  }
  return apps;
}

// The chat count must not drop at all. Example: 10,000 messages before and 9,800 after gives
// 980,000 >= 980,000, which is true; 9,799 after gives 979,900, which is false.
bool app_moved(std::int64_t chats_before, std::int64_t chats_after, std::int64_t messages_before,
               std::int64_t messages_after) {
  // Whole numbers, so 9,800 of 10,000 is exactly the 98% it is.
  return chats_after >= chats_before && messages_after * 100 >= messages_before * 98;
}

Json compare_counts(const Json& before, const Json& after, const std::string& date) {
  Json check = Json::object();
  check["date"] = date;
  check["method"] = IOS_METHOD;
  Json entries = Json::array();
  const Json empty = Json::object();
  auto apps_of = [&](const Json& count) -> const Json& {
    if (!count.is_object()) return empty;
    auto it = count.find("apps");
    return it != count.end() && it->is_object() ? *it : empty;
  };
  const Json& old_apps = apps_of(before);
  const Json& new_apps = apps_of(after);
  bool all = true;
  // Only apps present in the before count are checked; an app that appears only after is ignored.
  for (const auto& [name, b] : old_apps.items()) {
    const Json& a = new_apps.contains(name) ? new_apps.at(name) : empty;
    bool ok = app_moved(count_of(b, "chats"), count_of(a, "chats"), count_of(b, "messages"), count_of(a, "messages"));
    Json e = Json::object();
    e["app"] = name;
    e["ok"] = ok;
    // Each count is stored as [before, after].
    for (const char* key : {"chats", "messages", "media"}) e[key] = Json::array({count_of(b, key), count_of(a, key)});
    entries.push_back(e);
    all = all && ok;
  }
  check["apps"] = entries;
  // With no apps before, or a null before, the check is not ok even though `all` stays true.
  check["ok"] = !entries.empty() && all;
  return check;
}

}  // namespace kelvarn::transfer

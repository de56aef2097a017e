// Live duplicate scans of the connected phone's contacts, photos and videos, and the
// removal of exactly what a scan showed. A removal names its scan; nothing outside the
// scan's removable set (never a group's keeper) can be removed.
#include <openssl/evp.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include "core/regex.h"
#include "service/device-state.h"
#include "service/http-answers.h"
#include "service/random-ids.h"
#include "tools/device/device-report.h"
#include "tools/device/device-services.h"
#include "tools/device/duplicate-contacts.h"

namespace kelvarn::service {
namespace {

// Error texts shared by the routes below; WAIT_TASK repeats the cloud route's wording.
constexpr std::string_view WAIT_TASK = "Wait for the running task to finish.";
constexpr std::string_view CONNECT = "Connect and unlock an iPhone, then tap Trust.";
constexpr std::string_view GONE = "The iPhone is no longer connected.";
constexpr std::string_view EXPIRED = "This duplicate scan has expired or the connected iPhone changed. Scan again.";
constexpr std::string_view NO_MATCH = "The removal confirmation did not match.";
// Scan lifetimes in seconds: 10 minutes for contacts, 30 for photos and videos.
constexpr double CONTACT_SCAN_LIFE = 600;
constexpr double MEDIA_SCAN_LIFE = 1800;

double now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// A contact scan remembers the phone it read and the ids of every group member after the first,
// the only contacts its removal may take.
struct ContactScan {
  std::string udid;
  std::set<std::string> ids;
  double at = 0;
};

// The same for media: the paths of every group member after the keeper.
struct MediaScan {
  std::string udid;
  std::set<std::string> paths;
  double at = 0;
};

// One instance is shared by every duplicate route through a shared_ptr; the mutex guards both
// maps, which are keyed by the scan id sent to the page.
struct Scans {
  std::mutex mutex;
  std::map<std::string, ContactScan> _DUP_CONTACT_SCANS;
  std::map<std::string, MediaScan> _DUP_MEDIA_SCANS;
};

// The connected phone's udid after a fresh read, or empty.
std::string connected_udid(Service& service) {
  // Forces a fresh read, except while a task runs, when device() answers from the cached record.
  Json rec = device_state(service)->device(true);
  if (!rec.is_object() || rec.value("connected", Json(false)) != Json(true)) return {};
  Json udid = rec.value("udid", Json(""));
  return udid.is_string() ? udid.get<std::string>() : std::string();
}

// A list of 1 to `limit` texts, repeats dropped keeping the first place; nothing otherwise.
std::optional<std::vector<std::string>> text_list(const Json& body, const char* key, size_t limit) {
  // The limit applies before repeats are dropped, and any non-string item rejects the whole list.
  // Example: ["a","b","a"] gives ["a","b"].
  if (!body.is_object() || !body.contains(key) || !body[key].is_array()) return std::nullopt;
  const Json& list = body[key];
  if (list.empty() || list.size() > limit) return std::nullopt;
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& v : list) {
    if (!v.is_string()) return std::nullopt;
    if (seen.insert(v.get<std::string>()).second) out.push_back(v.get<std::string>());
  }
  return out;
}

// A missing or non-string "confirm" gives an empty text, which never equals the non-empty phrases
// built below.
std::string confirm_text(const Json& body) {
  if (!body.is_object() || !body.contains("confirm") || !body["confirm"].is_string()) return {};
  return body["confirm"].get<std::string>();
}

// Lower-case hex, high nibble first: SHA-256's 32 bytes give 64 characters.
std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  static const char* HEX = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += HEX[md[i] >> 4];
    out += HEX[md[i] & 15];
  }
  return out;
}

// The extension must end the path, in any letter case; dollar_end_only keeps a trailing newline
// from matching. Any kind other than "photos" gets the video pattern.
const Regex& media_pattern(const std::string& kind) {
  static const Regex photos{R"(\.(heic|heif|jpe?g|png|dng|gif|webp|tiff?|bmp)$)", {.ignore_case = true, .dollar_end_only = true}};
  static const Regex videos{R"(\.(mov|mp4|m4v|avi|hevc|3gp|mkv)$)", {.ignore_case = true, .dollar_end_only = true}};
  return kind == "photos" ? photos : videos;
}

void scan_media(Service& service, Scans& scans, const std::string& kind, httplib::Response& res) {
  if (service.tasks().current()) return send_error(res, 409, WAIT_TASK);
  const std::string udid = connected_udid(service);
  if (udid.empty()) return send_error(res, 400, CONNECT);

  // Example: files A, B, A2, A3, where A, A2 and A3 share digest d. A waits in first_of; A2
  // creates groups[0] = [A, A2] with group_of[d] = 0; A3 is appended. The keeper is the first file
  // met in list_tree order.
  std::vector<Json> groups;                   // each an array of entries, keeper first
  std::map<std::string, Json> first_of;       // digest -> first entry met
  std::map<std::string, size_t> group_of;     // digest -> index in groups
  int scanned = 0;
  try {
    auto phone = device::make_device_services()->open_phone(udid);
    auto files = phone->files();
    const Regex& pattern = media_pattern(kind);
    for (const auto& path : files->list_tree("/DCIM")) {
      if (!pattern.search(path)) continue;
      try {
        device::FileInfo info = files->stat(path);
        // Empty files are skipped, since they would all share one digest and group together.
        if (!info.is_file() || info.st_size == 0) continue;
        // One file at a time in memory; only its digest is kept.
        std::string digest = sha256_hex(files->read_file(path));
        // Counts only files actually read and digested.
        ++scanned;
        // For a path without '/', npos + 1 wraps to 0 and the name is the whole path.
        Json entry{{"path", path}, {"name", path.substr(path.find_last_of('/') + 1)}, {"size", info.st_size}};
        if (auto g = group_of.find(digest); g != group_of.end()) {
          groups[g->second].push_back(std::move(entry));
        } else if (auto f = first_of.find(digest); f != first_of.end()) {
          group_of[digest] = groups.size();
          groups.push_back(Json::array({f->second, std::move(entry)}));
        } else {
          first_of.emplace(digest, std::move(entry));
        }
      } catch (const std::exception&) {
        // A file that cannot be measured or read is left out of the scan.
      }
    }
  } catch (const std::exception& e) {
    // A failure to open the phone or list /DCIM ends the whole scan; single-file failures are
    // skipped above.
    return send_error(res, 400, "Could not scan the iPhone " + kind + ": " + device::describe_error(e));
  }

  MediaScan scan{udid, {}, now()};
  std::uint64_t reclaim = 0;
  int duplicates = 0;
  for (const auto& g : groups) {
    // Index 0 is the keeper, so it never enters the removable set or the reclaim total.
    for (size_t i = 1; i < g.size(); ++i) {
      scan.paths.insert(g[i]["path"].get<std::string>());
      reclaim += g[i]["size"].get<std::uint64_t>();
      ++duplicates;
    }
  }
  std::string id = random_hex(32);
  {
    std::lock_guard lock(scans.mutex);
    // Expired media scans are pruned only here, when a new media scan is stored.
    for (auto it = scans._DUP_MEDIA_SCANS.begin(); it != scans._DUP_MEDIA_SCANS.end();)
      it = now() - it->second.at > MEDIA_SCAN_LIFE ? scans._DUP_MEDIA_SCANS.erase(it) : std::next(it);
    scans._DUP_MEDIA_SCANS[id] = std::move(scan);
  }
  send_json(res, Json{{"scan_id", id},
                      {"kind", kind},
                      {"scanned", scanned},
                      {"groups", groups},
                      {"duplicates", duplicates},
                      {"reclaim", reclaim}});
}

}  // namespace

void install_duplicate_routes(Service& service) {
  auto& http = service.http();
  Service* svc = &service;
  auto scans = std::make_shared<Scans>();

  http.Get("/api/duplicates/contacts", [svc, scans](const httplib::Request&, httplib::Response& res) {
    if (svc->tasks().current()) return send_error(res, 409, WAIT_TASK);
    const std::string udid = connected_udid(*svc);
    if (udid.empty()) return send_error(res, 400, CONNECT);
    Json groups;
    try {
      // Each group's "contacts" array is read with its first member as the keeper, as for media.
      groups = device::find_groups(device::read_records());
    } catch (const std::exception& e) {
      return send_error(res, 400,
                        "Could not read contacts live. If iCloud Contacts is enabled, iOS may block USB contact "
                        "access. " + device::describe_error(e));
    }
    ContactScan scan{udid, {}, now()};
    for (const auto& g : groups) {
      const Json& members = g["contacts"];
      for (size_t i = 1; i < members.size(); ++i) scan.ids.insert(members[i]["id"].get<std::string>());
    }
    std::string id = random_hex(32);
    // The count is taken before the scan is moved into the map.
    size_t count = scan.ids.size();
    {
      std::lock_guard lock(scans->mutex);
      scans->_DUP_CONTACT_SCANS[id] = std::move(scan);
    }
    send_json(res, Json{{"scan_id", id}, {"groups", groups}, {"duplicates", count}});
  });

  http.Post("/api/duplicates/contacts/remove", [svc, scans](const httplib::Request& req, httplib::Response& res) {
    Json body = json_body(req);
    auto ids = text_list(body, "ids", 1000);
    if (!ids) return send_error(res, 400, "Select duplicate contacts to remove.");
    const std::string udid = connected_udid(*svc);
    if (udid.empty()) return send_error(res, 400, GONE);
    std::optional<ContactScan> scan;
    {
      // Used up here, whatever the later checks say.
      std::lock_guard lock(scans->mutex);
      Json sid = body.value("scan_id", Json());
      if (sid.is_string()) {
        auto it = scans->_DUP_CONTACT_SCANS.find(sid.get<std::string>());
        if (it != scans->_DUP_CONTACT_SCANS.end()) {
          scan = std::move(it->second);
          scans->_DUP_CONTACT_SCANS.erase(it);
        }
      }
    }
    // The scan must belong to the phone connected now and be at most 600 seconds old.
    if (!scan || scan->udid != udid || now() - scan->at > CONTACT_SCAN_LIFE) return send_error(res, 400, EXPIRED);
    for (const auto& id : *ids)
      if (!scan->ids.count(id))
        return send_error(res, 400, "Only duplicate contacts shown in the latest scan can be removed.");
    // The number is counted after repeats are dropped. Example: ids ["x","y","x"] need "REMOVE 2
    // CONTACTS".
    if (confirm_text(body) != "REMOVE " + std::to_string(ids->size()) + " CONTACTS")
      return send_error(res, 400, NO_MATCH);
    try {
      int removed = device::delete_contacts(*ids);
      send_json(res, Json{{"removed", removed}});
    } catch (const std::exception& e) {
      send_error(res, 400, "iOS did not accept the live contact removal. iCloud Contacts may be enabled. " +
                               device::describe_error(e));
    }
  });

  http.Get("/api/duplicates/photos", [svc, scans](const httplib::Request&, httplib::Response& res) {
    scan_media(*svc, *scans, "photos", res);
  });
  http.Get("/api/duplicates/videos", [svc, scans](const httplib::Request&, httplib::Response& res) {
    scan_media(*svc, *scans, "videos", res);
  });

  // Unlike contacts, a media scan is not used up: each removed path leaves its set, so the page
  // can remove more of the same scan later.
  http.Post("/api/duplicates/media/remove", [svc, scans](const httplib::Request& req, httplib::Response& res) {
    Json body = json_body(req);
    auto paths = text_list(body, "paths", 5000);
    if (!paths) return send_error(res, 400, "Select duplicate files to remove.");
    const std::string udid = connected_udid(*svc);
    if (udid.empty()) return send_error(res, 400, GONE);
    const std::string sid = body.value("scan_id", Json()).is_string() ? body["scan_id"].get<std::string>() : "";
    {
      std::lock_guard lock(scans->mutex);
      auto it = scans->_DUP_MEDIA_SCANS.find(sid);
      // Every path is checked before anything is removed, so one path outside the scan removes
      // nothing.
      if (it == scans->_DUP_MEDIA_SCANS.end() || it->second.udid != udid || now() - it->second.at > MEDIA_SCAN_LIFE)
        return send_error(res, 400, EXPIRED);
      for (const auto& p : *paths)
        if (!it->second.paths.count(p))
          return send_error(res, 400, "Only the duplicate files shown in the latest scan can be removed.");
    }
    // Example: three paths need "DELETE 3 FILES".
    if (confirm_text(body) != "DELETE " + std::to_string(paths->size()) + " FILES")
      return send_error(res, 400, NO_MATCH);
    std::unique_ptr<device::FileService> files;
    try {
      // The phone's file service is opened once for all the removals.
      files = device::make_device_services()->open_phone(udid)->files();
    } catch (const std::exception& e) {
      return send_error(res, 400, "Could not remove files over USB: " + device::describe_error(e));
    }
    int removed = 0, failed = 0;
    std::uint64_t freed = 0;
    for (const auto& p : *paths) {
      {
        // Another removal may have taken this path meanwhile: it is counted once only.
        std::lock_guard lock(scans->mutex);
        auto it = scans->_DUP_MEDIA_SCANS.find(sid);
        if (it == scans->_DUP_MEDIA_SCANS.end() || !it->second.paths.count(p)) {
          ++failed;
          continue;
        }
      }
      std::uint64_t size = 0;
      try {
        // The size is read before removal; if that read fails the file is still removed, and
        // "freed" grows by 0.
        size = files->stat(p).st_size;
      } catch (const std::exception&) {
      }
      try {
        files->remove(p);
      } catch (const std::exception&) {
        // A path that could not be removed stays in the scan, so it can be tried again.
        ++failed;
        continue;
      }
      ++removed;
      freed += size;
      std::lock_guard lock(scans->mutex);
      // The scan may have been pruned meanwhile by a new media scan; then there is nothing to
      // erase.
      if (auto it = scans->_DUP_MEDIA_SCANS.find(sid); it != scans->_DUP_MEDIA_SCANS.end()) it->second.paths.erase(p);
    }
    send_json(res, Json{{"removed", removed}, {"freed", freed}, {"failed", failed}});
  });
}

}  // namespace kelvarn::service

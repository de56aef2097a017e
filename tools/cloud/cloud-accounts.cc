/*
 * Wraps the rclone program for the account functions. rclone_exe finds the program, run_rclone
 * runs it quietly under a deadline and returns its whole output only on exit status 0, and
 * parse_output turns that text into JSON. remotes, about and list_backups each build on those two
 * calls, and remote_ok derives from remotes. about, list_backups and disconnect pass a remote name
 * to rclone only after plain_name accepts it.
 */
#include "tools/cloud/cloud-accounts.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>

#include "core/process.h"
#include "launcher/data-folder.h"

namespace kelvarn::cloud {
namespace fs = std::filesystem;

std::string label_for(const std::string& type, const std::string& name) {
  if (type == "drive") return "Google Drive";
  if (type == "dropbox") return "Dropbox";
  if (type == "onedrive") return "OneDrive";
  // An unknown type stands for itself; only an empty type, as remotes gives for settings without a
  // string "type", falls back to the remote name.
  return type.empty() ? name : type;
}

std::optional<std::string> run_rclone(std::vector<std::string> args, int seconds) {
  auto exe = rclone_exe();
  if (!exe) return std::nullopt;
  // args is taken by value, so putting the program and "-q" in front never changes the caller's
  // vector.
  args.insert(args.begin(), {exe->string(), "-q"});
  try {
    ChildProcess child(args);
    std::string out;
    // The deadline is fixed once and each read waits only for the time left, so `seconds` bounds
    // the whole run, not each read.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        // A child past its deadline is killed and reaped, and any output it gave is dropped.
        child.kill();
        child.wait();
        return std::nullopt;
      }
      auto chunk = child.read_some(left);
      // An empty read ends the loop; the exit status then decides.
      if (!chunk) break;
      out += *chunk;
    }
    if (child.wait() != 0) return std::nullopt;
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Json parse_output(const std::string& out) {
  // With no callback and exceptions off, bad text gives a discarded value instead of throwing.
  Json j = Json::parse(out, nullptr, false);
  if (!j.is_discarded()) return j;
  // Retry from the first '{' or '[': "NOTICE: x\n{\"free\":5}" yields {"free":5}.
  auto at = out.find_first_of("{[");
  if (at != std::string::npos) j = Json::parse(out.substr(at), nullptr, false);
  // Null makes every caller's is_object or is_array check fail.
  return j.is_discarded() ? Json() : j;
}

bool plain_name(const std::string& name) {
  // A leading '-' could be read as an option. Without ':' or '/', the name cannot reach a path.
  if (name.empty() || name.size() > 100 || name[0] == '-') return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == ' ';
  });
}

std::optional<fs::path> rclone_exe() {
  std::error_code ec;
  fs::path bin = here() / "bin" / "rclone";
  // The copy under the data folder wins over one on PATH, and it must be executable by this
  // process.
  if (fs::is_regular_file(bin, ec) && ::access(bin.c_str(), X_OK) == 0) return bin;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty PATH element, which a shell reads as the current folder, is skipped.
    if (dir.empty()) continue;
    fs::path p = fs::path(dir) / "rclone";
    if (fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

std::vector<Remote> remotes() {
  std::vector<Remote> out;
  auto text = run_rclone({"config", "dump"}, 20);
  if (!text) return out;
  Json dump = parse_output(*text);
  if (!dump.is_object()) return out;
  for (const auto& [name, settings] : dump.items()) {
    // A missing or non-string type leaves it empty.
    std::string type = settings.is_object() && settings.value("type", Json()).is_string()
                           ? settings["type"].get<std::string>()
                           : std::string();
    out.push_back({name, type, label_for(type, name)});
  }
  std::sort(out.begin(), out.end(), [](const Remote& a, const Remote& b) { return a.name < b.name; });
  return out;
}

bool remote_ok(const std::string& remote) {
  // Each call runs `rclone config dump` anew.
  for (const auto& r : remotes())
    if (r.name == remote) return true;
  return false;
}

Json about(const std::string& remote) {
  if (!plain_name(remote)) return Json::object();
  auto text = run_rclone({"about", remote + ":", "--json"}, 60);
  if (!text) return Json::object();
  Json j = parse_output(*text);
  return j.is_object() ? j : Json::object();
}

std::vector<CloudBackup> list_backups(const std::string& remote) {
  std::vector<CloudBackup> out;
  if (!plain_name(remote)) return out;
  // Without a recursive flag, lsjson lists only this folder's own entries; --files-only drops
  // folders.
  auto text = run_rclone({"lsjson", remote + ":" + std::string(CLOUD_FOLDER), "--files-only"}, 120);
  if (!text) return out;
  Json list = parse_output(*text);
  if (!list.is_array()) return out;
  for (const auto& item : list) {
    if (!item.is_object() || !item.value("Name", Json()).is_string()) continue;
    std::string name = item["Name"].get<std::string>();
    if (!name.ends_with(".tar")) continue;
    CloudBackup b;
    b.name = name;
    // A missing, zero or negative size leaves 0.
    if (item.value("Size", Json()).is_number() && item["Size"].get<double>() > 0) b.size = item["Size"].get<std::uint64_t>();
    if (item.value("ModTime", Json()).is_string()) b.modified = item["ModTime"].get<std::string>();
    out.push_back(std::move(b));
  }
  // download takes the first matching name, so this order makes it the greatest name.
  std::sort(out.begin(), out.end(), [](const CloudBackup& a, const CloudBackup& b) { return a.name > b.name; });
  return out;
}

bool disconnect(const std::string& remote) {
  if (!plain_name(remote)) return false;
  // Only exit status 0 within 20 seconds counts as removed.
  return run_rclone({"config", "delete", remote}, 20).has_value();
}

}  // namespace kelvarn::cloud

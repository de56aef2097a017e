// export_photos: the camera roll straight off the phone into exports/<label>_<stamp>/,
// verified by folder/name key against the phone's own listing.
#include "launcher/tool-args.h"
#include "tools/device/export-photos.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <iostream>

#include "core/process.h"
#include "core/text.h"
#include "core/time-stamps.h"
#include "launcher/child-commands.h"
#include "launcher/save-locations.h"
#include "tools/device/device-report.h"

namespace kelvarn::device {
namespace fs = std::filesystem;

namespace {

bool is_skip_dir(std::string_view name) {
  return std::find(SKIP_DIRS.begin(), SKIP_DIRS.end(), name) != SKIP_DIRS.end();
}

// The text is padded on the right and never cut, so a longer type name pushes its count further
// along.
std::string padded(std::string s, std::size_t width) {
  if (s.size() < width) s.resize(width, ' ');
  return s;
}

void print_counts(const std::map<std::string, std::int64_t>& by_type) {
  for (const auto& [type, n] : by_type) std::cout << "  " << padded(type, 20) << " " << group_thousands(n) << "\n";
}

// For example, the key "100APPLE/IMG_0001.HEIC" counts under "Photos".
std::map<std::string, std::int64_t> count_types(const std::vector<std::string>& keys) {
  std::map<std::string, std::int64_t> out;
  for (const auto& k : keys) ++out[photo_type(k)];
  return out;
}

// A null map, a missing key or a non-number gives 0, so an unread disk map makes the used size 0
// and the space check is skipped.
std::int64_t number(const Json& map, std::string_view key) {
  if (!map.is_object()) return 0;
  auto it = map.find(key);
  return it != map.end() && it->is_number() ? it->get<std::int64_t>() : 0;
}

}  // namespace

// The extension after the last dot is upper-cased, so "clip.mov" is "Videos". A name with no dot
// is "Other".
std::string photo_type(std::string_view file_name) {
  auto dot = file_name.find_last_of('.');
  if (dot == std::string_view::npos) return "Other";
  std::string ext(file_name.substr(dot + 1));
  for (char& c : ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (ext == "HEIC" || ext == "JPG" || ext == "JPEG") return "Photos";
  if (ext == "DNG") return "Photos (RAW)";
  if (ext == "PNG") return "Screenshots/Images";
  if (ext == "GIF") return "Images";
  if (ext == "MOV" || ext == "MP4") return "Videos";
  if (ext == "AAE") return "Edit data";
  return "Other";
}

// The line is trimmed and split on '/', and empty parts are dropped, so doubled or leading slashes
// do not matter. "/DCIM/100APPLE/IMG_0001.HEIC" has three parts and gives
// "100APPLE/IMG_0001.HEIC", while "/DCIM/100APPLE" has only two and gives none.
std::optional<std::string> listing_key(std::string_view line) {
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  // Using <= lets the text after the last slash be taken as a part. pos then moves past the end
  // and the loop stops.
  while (pos <= line.size()) {
    std::size_t slash = line.find('/', pos);
    if (slash == std::string_view::npos) slash = line.size();
    if (slash > pos) parts.push_back(line.substr(pos, slash - pos));
    pos = slash + 1;
  }
  if (parts.size() < 3) return std::nullopt;
  if (std::any_of(parts.begin(), parts.end(), is_skip_dir)) return std::nullopt;
  std::string_view last = parts.back();
  // The last part must contain a dot and not start with one, so folders without dots and hidden
  // files never become keys.
  if (last.find('.') == std::string_view::npos || last.front() == '.') return std::nullopt;
  return std::string(parts[parts.size() - 2]) + "/" + std::string(last);
}

std::set<std::string> phone_keys(std::string_view listing) {
  std::set<std::string> keys;
  std::size_t pos = 0;
  while (pos < listing.size()) {
    std::size_t nl = listing.find('\n', pos);
    if (nl == std::string_view::npos) nl = listing.size();
    if (auto key = listing_key(listing.substr(pos, nl - pos))) keys.insert(*key);
    pos = nl + 1;
  }
  return keys;
}

// Matching folders are gathered first and removed after the walk ends. disable_recursion_pending
// keeps the walk out of a folder that is about to go, and a symlink to a folder is never removed.
void remove_skip_dirs(const fs::path& folder) {
  std::vector<fs::path> doomed;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec) && is_skip_dir(it->path().filename().string())) {
      doomed.push_back(it->path());
      it.disable_recursion_pending();
    }
  }
  for (const auto& p : doomed) fs::remove_all(p, ec);
}

// Each key is built as parent folder name, "/" and file name, the same shape listing_key makes.
// Skip folders are not entered, and hidden files and symlinks are left out.
CopiedFiles copied_files(const fs::path& folder) {
  CopiedFiles out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (it->is_directory(ec)) {
      if (is_skip_dir(name)) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file(ec) || it->is_symlink(ec) || name.starts_with(".")) continue;
    std::uint64_t size = it->file_size(ec);
    // The error is cleared because the loop condition tests !ec, and a single unreadable size
    // would otherwise end the whole walk. Such a file is then reported as missing.
    if (ec) {
      ec.clear();
      continue;
    }
    out.keys[it->path().parent_path().filename().string() + "/" + name] = size;
    out.total_bytes += size;
  }
  return out;
}

int run_export_photos(const std::vector<std::string>& args) {
  CLI::App app{"Camera-roll export", "export_photos"};
  std::string job, dest;
  app.add_option("--job", job, "Job / ticket number");
  app.add_option("--dest", dest, "Destination folder or USB drive (default: exports/)");
  if (auto status = parse_tool_args(app, args)) return *status;
  if (auto status = refuse_bad_job(job)) return *status;
  std::string started = iso_local();
  Readings readings = collect();
  // A phone that gave no lockdown values stops the tool before any export folder is created.
  if (readings.info.is_null() || readings.info.empty()) {
    std::cout << "No iPhone found. Plug it in, unlock it, tap Trust, and try again." << std::endl;
    return 1;
  }
  Json summary = summarise(readings);
  // A job number names the folder when given; otherwise the serial does, with unsafe characters
  // turned into "_".
  std::string label = job.empty() ? file_label(summary_text(summary, "Serial")) : job;
  fs::path folder = base_dir(dest, "exports") / (label + "_" + stamp_minute());
  fs::create_directories(folder);

  std::string storage = summary_text(summary, "Storage");
  if (summary.contains("Storage used")) storage += ", " + summary_text(summary, "Storage used");
  std::cout << "\nDevice : " << summary_text(summary, "Model") << "  (" << storage << ")\n"
            << "Saving : " << folder.string() << std::endl;

  // Used is total data capacity minus available space. The check only warns, and the export goes
  // on either way.
  std::int64_t used = number(readings.disk, "TotalDataCapacity") - number(readings.disk, "TotalDataAvailable");
  if (used != 0) {
    auto usage = disk_usage(folder);
    if (usage && static_cast<std::int64_t>(usage->free) < used) {
      std::cout << "\nWARNING: destination has " << gb(static_cast<std::int64_t>(usage->free)) << " free; phone has "
                << gb(used) << " used in total.\n"
                << "Photos are only part of that, but check there is enough space.\n"
                << std::endl;
    }
  }

  std::cout << "\nScanning camera roll..." << std::endl;
  std::vector<std::string> ls = pmd_cmd();
  ls.insert(ls.end(), {"afc", "ls", "-r", "/DCIM"});
  RunResult listing = run_capture(ls);
  if (listing.status != 0) {
    std::cout << utf8_replace_invalid(listing.output);
    if (!listing.output.empty() && listing.output.back() != '\n') std::cout << "\n";
    std::cout << "Could not list the camera roll (the device command line ended with status " << listing.status
              << ")." << std::endl;
    std::error_code ec;
    fs::remove(folder, ec);  // only when still empty
    return 1;
  }
  // This set of folder/name keys is the reference that the copied files are later checked against.
  std::set<std::string> on_phone = phone_keys(listing.output);
  std::vector<std::string> phone_list(on_phone.begin(), on_phone.end());
  print_counts(count_types(phone_list));
  std::cout << "  " << padded("TOTAL", 20) << " " << group_thousands(static_cast<std::int64_t>(on_phone.size())) << "\n"
            << "\nNote: if iCloud Photos 'Optimise iPhone Storage' is on, some originals are\n"
            << "only in iCloud and cannot be copied over USB.\n"
            << std::endl;

  {
    std::vector<std::string> pull = pmd_cmd();
    // Hidden names (the Mac's "._*" and ".DS_Store", the .MISC and .THMB folders) are
    // never the customer's photos and are not counted by the verification either.
    pull.insert(pull.end(), {"afc", "pull", "-i", "--skip-hidden", "/DCIM", folder.string()});
    ChildProcess child(pull);
    while (auto chunk = child.read_some()) std::cout << *chunk << std::flush;
    (void)child.wait();  // files that did not arrive show up in the verification
  }

  // Skip folders are deleted from the export so they do not stay beside the customer's photos.
  remove_skip_dirs(folder);
  CopiedFiles copied = copied_files(folder);
  std::vector<std::string> copied_list;
  for (const auto& [key, size] : copied.keys) copied_list.push_back(key);
  std::vector<std::string> missing;
  // Only phone keys missing locally are reported. Extra local files and differing sizes are not
  // checked.
  for (const auto& key : on_phone)
    if (!copied.keys.count(key)) missing.push_back(key);

  auto by_type = count_types(copied_list);
  Json manifest = Json::object();
  // A missing job is written as null rather than an empty string.
  manifest["job"] = job.empty() ? Json(nullptr) : Json(job);
  manifest["date"] = started;
  manifest["device"] = Json{{"model", summary_text(summary, "Model")},
                            {"serial", summary_text(summary, "Serial")},
                            {"ios", summary_text(summary, "iOS")}};
  manifest["files_on_phone"] = on_phone.size();
  manifest["files_copied"] = copied.keys.size();
  manifest["total_bytes"] = copied.total_bytes;
  manifest["by_type"] = Json::object();
  for (const auto& [type, n] : by_type) manifest["by_type"][type] = n;
  manifest["missing"] = missing;
  write_json_file(folder / "manifest.json", manifest);

  std::cout << "\n=== Export complete ===\n";
  print_counts(by_type);
  std::cout << "  " << padded("Copied", 20) << " " << group_thousands(static_cast<std::int64_t>(copied.keys.size()))
            << " of " << group_thousands(static_cast<std::int64_t>(on_phone.size())) << "  ("
            << gb(static_cast<std::int64_t>(copied.total_bytes)) << ")\n";
  if (!missing.empty()) {
    std::cout << "\n  " << group_thousands(static_cast<std::int64_t>(missing.size()))
              << " file(s) NOT copied, listed in manifest.json, e.g.:\n";
    // At most ten missing keys are printed, and the full list is in the manifest.
    for (std::size_t i = 0; i < missing.size() && i < 10; ++i) std::cout << "    " << missing[i] << "\n";
  } else {
    // This is printed only when every key from the phone listing was found in the export folder.
    std::cout << "  All files verified \u2714\n";
  }
  std::cout << "\nFolder: " << folder.string() << std::endl;
  return 0;
}

}  // namespace kelvarn::device

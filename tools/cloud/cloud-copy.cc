/*
 * Carries out the three account actions: connect, upload and download. connect installs rclone
 * when none is found and relays `config create`. upload fixes the member list once, sizes it,
 * streams the archive into `rclone rcat`, then checks the stored size before local data may go and
 * cloud.json is written. download picks the first matching .tar in the listing and feeds `rclone
 * cat` into extract_archive. The held-back Manifest.plist files get their names only after rclone
 * ends with status 0.
 */
#include "tools/cloud/cloud-copy.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iostream>
#include <thread>

#include "core/files.h"
#include "core/job-number.h"
#include "core/json-io.h"
#include "core/process.h"
#include "core/text.h"
#include "core/time-stamps.h"
#include "launcher/data-folder.h"
#include "launcher/save-locations.h"
#include "tools/cloud/backup-archive.h"
#include "tools/cloud/cloud-accounts.h"
#include "tools/cloud/rclone-install.h"
#include "tools/cloud/transfer-progress.h"

namespace kelvarn::cloud {
namespace fs = std::filesystem;

namespace {

const std::vector<Provider>& providers() {
  // The list is built once, so the pointers find_provider returns stay valid for the program's
  // life.
  static const std::vector<Provider> all = {
      // drive.file: the program sees only the files it made itself, not the shop's whole drive.
      {"gdrive", "Google Drive", "drive", {"scope", "drive.file"}},
      {"dropbox", "Dropbox", "dropbox", {}},
      {"onedrive", "OneDrive", "onedrive", {}},
  };
  return all;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Last n characters: a 600-character s with n 500 keeps characters 100 to 599.
std::string tail(const std::string& s, size_t n) { return s.size() > n ? s.substr(s.size() - n) : s; }

std::string trimmed(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

bool has_backup_data(const fs::path& job_dir) {
  // Only a sub-folder holding a Manifest.plist counts. Files in the job folder itself and a
  // held-back "Manifest.plist.partial" do not.
  std::error_code ec;
  for (auto it = fs::directory_iterator(job_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->is_directory(ec) && fs::is_regular_file(it->path() / "Manifest.plist", ec)) return true;
  return false;
}

// The backup data goes; the job folder's own files (backup.json, cloud.json) stay. On a
// busy or read-only drive some of it may not go: what stays is named, and the caller
// still records what it did. A folder's Manifest.plist goes first, so one that could only
// be removed in part is never taken for a backup afterwards. True when all of it went.
bool remove_sub_folders(const fs::path& job_dir) {
  std::error_code ec;
  // Folders are collected first so that removal does not happen while the directory is being
  // iterated. Symlinked folders are neither collected nor followed.
  std::vector<fs::path> doomed;
  for (auto it = fs::directory_iterator(job_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) doomed.push_back(it->path());
  bool all = true;
  for (const auto& d : doomed) {
    std::error_code rm;
    // A missing marker sets no error; a marker that cannot be removed leaves the rest of that
    // folder untouched.
    fs::remove(d / BACKUP_MARKER, rm);
    if (!rm) fs::remove_all(d, rm);
    if (rm) {
      std::cout << "  Could not remove " << d.string() << ": " << rm.message() << std::endl;
      all = false;
    }
  }
  return all;
}

std::string label_of(const std::string& remote) {
  // Runs `rclone config dump` on each call.
  for (const auto& r : remotes())
    if (r.name == remote) return r.label.empty() ? r.name : r.label;
  return remote;
}

std::string remote_path(const std::string& remote, const std::string& file) {
  // "gdrive" and "1234_A.tar" give "gdrive:Tamberlyn/backups/1234_A.tar".
  return remote + ":" + std::string(CLOUD_FOLDER) + "/" + file;
}

void say_not_installed() {
  std::cout << "The cloud helper isn't installed yet - use 'Connect a cloud account' first." << std::endl;
}

// rclone with `input` on its standard input; its output read to the end. The result is
// not looked at (the copy of the backup record is a convenience).
void rclone_with_input(const fs::path& exe, std::vector<std::string> args, const std::string& input) {
  args.insert(args.begin(), {exe.string(), "-q"});
  try {
    ChildOptions opt;
    opt.stdin_pipe = true;
    ChildProcess child(args, opt);
    child.write_input(input);
    child.close_input();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Output is drained in half-second waits. After 120 s each further read kills the child, and
    // the loop ends with its output.
    while (child.read_some(std::chrono::milliseconds(500)))
      if (std::chrono::steady_clock::now() > until) child.kill();
    child.wait();
  } catch (const std::exception&) {
  }
}

std::optional<std::uint64_t> stored_size(const std::string& remote, const std::string& file) {
  // lsjson on a single file's path gives a one-entry array.
  auto out = run_rclone({"lsjson", remote_path(remote, file)}, 120);
  if (!out) return std::nullopt;
  Json j = parse_output(*out);
  if (!j.is_array() || j.empty() || !j[0].is_object() || !j[0].value("Size", Json()).is_number()) return std::nullopt;
  double size = j[0]["Size"].get<double>();
  // A negative size gives no verified size.
  if (size < 0) return std::nullopt;
  return static_cast<std::uint64_t>(size);
}

}  // namespace

const Provider* find_provider(const std::string& key) {
  for (const auto& p : providers())
    if (p.key == key) return &p;
  return nullptr;
}

int connect(const std::string& provider) {
  const Provider* p = find_provider(provider);
  if (!p) {
    std::cout << "Unknown provider " << provider << std::endl;
    // 2 for an unknown provider, 1 for any failure, 0 for success.
    return 2;
  }
  auto exe = rclone_exe();
  if (!exe) {
    auto installed = install_rclone(here());
    if (!installed) return 1;
    exe = *installed;
  }
  // The provider key is the remote's name, so any remote named that way counts as connected,
  // whatever its type.
  if (remote_ok(p->key)) {
    std::cout << p->label << " is already connected ✔" << std::endl;
    return 0;
  }
  std::cout << "\nYour web browser will open - sign in to " << p->label << " and click Allow.\n"
            << "Use the shop's account (the one customers' backups should go to).\n"
            << "Waiting for you to finish in the browser...\n"
            << std::endl;
  // Unlike run_rclone, this adds no "-q" and sets no deadline: the sign-in waits on the user, and
  // rclone's lines are shown as they come.
  std::vector<std::string> argv{exe->string(), "config", "create", p->key, p->type};
  argv.insert(argv.end(), p->extra.begin(), p->extra.end());
  int rc = 1;
  try {
    ChildProcess child(argv);
    while (auto piece = child.read_some()) std::cout << *piece << std::flush;
    rc = child.wait();
  } catch (const std::exception& e) {
    std::cout << "Error: " << e.what() << std::endl;
  }
  // rclone must exit 0 and the remote must now be listed.
  if (rc == 0 && remote_ok(p->key)) {
    std::cout << "\n" << p->label << " connected ✔";
    Json a = about(p->key);
    if (a.value("free", Json()).is_number()) std::cout << " - " << gb(a["free"].get<std::int64_t>()) << " free";
    std::cout << "\nBackups will be saved in the folder '" << CLOUD_FOLDER << "'." << std::endl;
    return 0;
  }
  std::cout << "\n" << p->label << " was NOT connected (sign-in cancelled or failed). Try again." << std::endl;
  return 1;
}

bool upload(const fs::path& job_dir, const std::string& remote, bool remove_local) {
  // 1.
  if (!has_backup_data(job_dir)) {
    std::cout << "No backup data in " << job_dir.string() << "." << std::endl;
    return false;
  }
  auto exe = rclone_exe();
  if (!exe) {
    say_not_installed();
    return false;
  }
  // 2.
  const std::string label = label_of(remote);
  const std::string name = job_dir.filename().string();
  const std::string cloud_file = name + ".tar";
  const std::string in_cloud = std::string(CLOUD_FOLDER) + "/" + cloud_file;
  // One member list is both sized and written, so the --size given to rclone matches the stream
  // byte for byte. A file that changes size in between makes write_archive stop early.
  std::vector<Member> members = archive_members(job_dir);
  const std::uint64_t size = tar_size(members);
  const std::string size_text = gb(static_cast<std::int64_t>(size));
  std::cout << "\nCopying backup to " << label << "\n"
            << "  From : " << job_dir.string() << "\n"
            << "  To   : " << in_cloud << " (" << size_text << ")" << std::endl;
  // 3.
  Json space = about(remote);
  if (space.value("free", Json()).is_number()) {
    const double free = space["free"].get<double>();
    // Requires 2% headroom: a 10 GB archive needs 10.2 GB free. Without a numeric "free", the
    // check is skipped.
    if (free < 1.02 * static_cast<double>(size)) {
      std::cout << "\nNOT ENOUGH CLOUD SPACE: " << label << " has " << gb(static_cast<std::int64_t>(free))
                << " free, the backup is " << size_text << ".\n"
                << "Free up space in the account or upgrade its storage, then try again." << std::endl;
      return false;
    }
  }
  // 4.
  const auto started = std::chrono::steady_clock::now();
  std::string output;
  std::uint64_t sent = 0;
  int rc = -1;
  WriteResult written;
  try {
    ChildOptions opt;
    opt.stdin_pipe = true;
    ChildProcess child({exe->string(), "rcat", remote_path(remote, cloud_file), "--size", std::to_string(size),
                        "--drive-chunk-size", "64M", "--low-level-retries", "20"},
                       opt);
    // rclone's own lines are read while the archive goes in, so it can never stall on a
    // full output pipe while we wait for it to take more input.
    std::thread reader([&] {
      while (auto piece = child.read_some()) output += *piece;
    });
    Progress progress("Uploaded", size, std::cout);
    // A failed write, as when rclone has gone, returns false and stops write_archive. `sent`
    // counts only accepted bytes.
    written = write_archive(members, [&](const void* data, std::size_t n) {
      if (!child.write_input(std::string_view(static_cast<const char*>(data), n))) return false;
      sent += n;
      progress.add(n);
      return true;
    });
    // Closing stdin is the end of the stream for rclone. Joining first would hang, because
    // rclone's output only ends after it has its whole input.
    child.close_input();
    reader.join();
    rc = child.wait();
  } catch (const std::exception& e) {
    output += e.what();
  }
  // 5.
  if (!written.error.empty()) std::cout << "\n  " << written.error << std::endl;
  // A refused sink leaves sent below size even when rclone exits 0, as in 3 GB sent of 10 GB.
  if (rc != 0 || sent != size) {
    // The last 500 characters of rclone's output; when it said nothing, the byte count instead.
    std::string detail = trimmed(tail(output, 500));
    if (detail.empty()) detail = "sent " + std::to_string(sent) + " of " + std::to_string(size) + " bytes";
    std::cout << "\nUpload FAILED ✘ (" << detail << ")\n"
              << "Nothing was removed from this computer. Check the internet connection and try again." << std::endl;
    return false;
  }
  // 6.
  auto cloud_size = stored_size(remote, cloud_file);
  // Local data is touched only once the cloud reports exactly the announced size.
  if (!cloud_size || *cloud_size != size) {
    std::cout << "\nVerify FAILED ✘ - the cloud has "
              << (cloud_size ? std::to_string(*cloud_size) + " bytes" : std::string("no size for the file"))
              << ", expected " << size << ". Local copy kept." << std::endl;
    return false;
  }
  // 7.
  std::error_code ec;
  if (fs::is_regular_file(job_dir / "backup.json", ec)) {
    try {
      // Stored as "<folder>.json" beside the .tar.
      rclone_with_input(*exe, {"rcat", remote_path(remote, name + ".json")}, read_file(job_dir / "backup.json"));
    } catch (const std::exception&) {
      // Only a convenience copy: the archive holds backup.json too.
    }
  }
  // 8.
  const bool removed = remove_local && remove_sub_folders(job_dir);
  // 9.
  const double secs = seconds_since(started);
  Json record;
  record["remote"] = remote;
  record["label"] = label;
  record["path"] = in_cloud;
  record["bytes"] = size;
  record["uploaded"] = iso_local();
  // Minutes to one decimal: 754 s is 12.57 minutes, ×10 = 125.7, rounded 126, so 12.6.
  record["minutes"] = std::round(secs / 60 * 10) / 10;
  record["local_removed"] = removed;
  // cloud.json is in SKIP, so a later archive of this folder leaves it out.
  write_json_file(job_dir / "cloud.json", record);
  std::cout << "\n=== Copied to " << label << " ✔ (verified) ===\n"
            << "  Size      : " << size_text << "\n"
            << "  Time      : " << duration(secs) << "\n"
            << "  In cloud  : " << in_cloud << std::endl;
  if (removed)
    std::cout << "  Removed from this computer - " << size_text << " freed. Use 'Download from cloud' to get it back."
              << std::endl;
  else if (remove_local)
    std::cout << "  Not all of it could be removed from this computer (see above). The copy in the cloud is complete."
              << std::endl;
  return true;
}

bool download(const std::string& job, const std::string& remote, const std::string& dest) {
  auto exe = rclone_exe();
  if (!exe) {
    say_not_installed();
    return false;
  }
  const std::string label = label_of(remote);
  // 1. Only this job's folders: job 1234 never takes a backup of job 1234_X or 12345.
  std::optional<CloudBackup> chosen;
  for (const auto& b : list_backups(remote)) {
    if (is_job_name(b.name, job, JobName{.suffix = ".tar"})) {
      // The listing is in descending name order, so this is the greatest matching name.
      chosen = b;
      break;
    }
  }
  if (!chosen) {
    std::cout << "No backup for job " << job << " in " << label << " (" << CLOUD_FOLDER << ")." << std::endl;
    return false;
  }
  // 2.
  const fs::path target = base_dir(dest, "backups");
  fs::create_directories(target);
  const std::string size_text = gb(static_cast<std::int64_t>(chosen->size));
  std::cout << "\nDownloading " << chosen->name << " (" << size_text << ") from " << label << "\n"
            << "  To : " << target.string() << std::endl;
  // 3.
  if (auto u = disk_usage(target); u && static_cast<double>(u->free) < 1.05 * static_cast<double>(chosen->size)) {
    std::cout << "\nNOT ENOUGH SPACE: this drive has " << gb(static_cast<std::int64_t>(u->free))
              << " free, the backup needs " << size_text << ".\n"
              << "Choose an external drive in 'Save to' and try again." << std::endl;
    return false;
  }
  // 4.
  const std::string folder_name = chosen->name.substr(0, chosen->name.size() - 4);
  const fs::path job_dir = target / folder_name;
  // The old sub-folders go first, so stale and new backup data never mix. The job folder's own
  // files stay.
  if (fs::is_directory(job_dir) && !remove_sub_folders(job_dir)) {
    std::cout << "\nDownload FAILED ✘ (the earlier copy in " << job_dir.string() << " could not be removed)" << std::endl;
    return false;
  }
  // 5.
  const fs::path err_file = here() / "cache" / "cloud" / ("rclone-" + std::to_string(::getpid()) + ".err");
  fs::create_directories(err_file.parent_path());
  const auto started = std::chrono::steady_clock::now();
  int rc = -1;
  {
    ChildOptions opt;
    opt.stderr_path = err_file;
    ChildProcess child({exe->string(), "cat", remote_path(remote, chosen->name)}, opt);
    Progress progress("Downloaded", chosen->size, std::cout);
    std::string left;
    size_t left_at = 0;
    bool ended = false;
    ExtractResult r = extract_archive(
        [&](void* buf, std::size_t n) -> long {
          while (left_at >= left.size()) {
            if (ended) return 0;
            auto piece = child.read_some();
            if (!piece) {
              ended = true;
              return 0;
            }
            left = std::move(*piece);
            left_at = 0;
          }
          size_t take = std::min(n, left.size() - left_at);
          std::memcpy(buf, left.data() + left_at, take);
          left_at += take;
          progress.add(take);
          return static_cast<long>(take);
        },
        target, folder_name);
    if (!r.ok) {
      // The extractor has stopped reading, so rclone is terminated instead of being left blocked.
      // The marker stays held back, and the partial folder never passes for a backup.
      child.terminate();
      child.wait();
      std::error_code ec;
      fs::remove(err_file, ec);
      std::cout << "\nDownload FAILED ✘ (" << r.error << ")" << std::endl;
      return false;
    }
    // Whatever follows the archive's end is read, so rclone can finish.
    while (!ended && child.read_some()) {
    }
    rc = child.wait();
  }
  // 6.
  std::string errors;
  try {
    errors = read_file(err_file);
  } catch (const std::exception&) {
  }
  std::error_code ec;
  fs::remove(err_file, ec);
  // Markers get their names only when both the extraction and rclone succeeded. has_backup_data
  // then needs at least one named Manifest.plist.
  if (rc == 0) release_held_back(job_dir);
  if (rc != 0 || !has_backup_data(job_dir)) {
    std::cout << "\nDownload FAILED ✘ " << trimmed(tail(errors, 400)) << std::endl;
    return false;
  }
  // 7.
  Json record;
  try {
    // The archive never carries cloud.json, so this is the record an earlier upload left in an
    // existing job folder. Without one, a fresh record is built.
    record = read_json_file(job_dir / "cloud.json");
  } catch (const std::exception&) {
  }
  if (!record.is_object()) {
    record = Json::object();
    record["remote"] = remote;
    record["label"] = label;
    record["path"] = std::string(CLOUD_FOLDER) + "/" + chosen->name;
  }
  // The data is on this computer again.
  record["local_removed"] = false;
  record["downloaded"] = iso_local();
  write_json_file(job_dir / "cloud.json", record);
  std::cout << "\n=== Downloaded ✔ in " << duration(seconds_since(started)) << " ===\n"
            << "  Folder : " << job_dir.string() << "\n"
            << "  Contacts, Messages, WhatsApp and Restore can use it now." << std::endl;
  return true;
}

std::optional<fs::path> latest_job_dir(const std::string& job) {
  auto hits = find_job("backups", job, {}, "*/Manifest.plist");
  if (hits.empty()) return std::nullopt;
  // A hit is <job folder>/<sub-folder>/Manifest.plist, so two parent_path steps reach the job
  // folder.
  return hits.back().parent_path().parent_path();
}

}  // namespace kelvarn::cloud

// Backups of a simulated phone. The phone keeps only the first stage of its password's
// key derivation (backup-password.json), exactly the value the keybag needs, so its
// backups open with the real password although the clear text is never stored.
#include "phonesim/sim-backup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>

#include "backupdata/backup-crypto.h"
#include "backupdata/backup-writer.h"
#include "core/regex.h"
#include "tools/device/device-services.h"

namespace kelvarn::device::sim {

namespace fs = std::filesystem;

namespace {

struct Item {
  std::string domain;
  std::string relative_path;
  fs::path source;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  bool is_dir = false;
};

// Everything below `dir` (open), names relative to the walk's root. Read with the
// directory calls themselves: this runs over every file of the phone at every backup, and
// the path objects of a directory iterator cost more than the listing.
void walk_fd(int dir, const fs::path& path, const std::string& rel, const std::string& domain,
             std::vector<Item>& found) {
  DIR* d = ::fdopendir(dir);
  if (!d) {
    ::close(dir);
    return;
  }
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, 0) != 0) continue;  // a link to nothing is no file of the phone
    bool is_dir = S_ISDIR(st.st_mode);
    if (!is_dir && !S_ISREG(st.st_mode)) continue;
    std::string child = rel.empty() ? std::string(name) : rel + "/" + std::string(name);
    fs::path source = path / e->d_name;
    found.push_back({domain, child, source, is_dir ? 0 : static_cast<std::uint64_t>(st.st_size),
                     static_cast<std::int64_t>(st.st_mtime), is_dir});
    if (is_dir) {
      // A link to a folder is listed but not entered, so a link loop cannot trap the walk.
      int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) walk_fd(sub, source, child, domain, found);
    }
  }
  ::closedir(d);
}

void walk(const fs::path& root, const std::string& domain, const std::string& prefix, std::vector<Item>& out) {
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  std::vector<Item> found;
  walk_fd(dir, root, "", domain, found);
  for (auto& i : found) i.relative_path.insert(0, prefix);
  std::sort(found.begin(), found.end(), [](const Item& a, const Item& b) { return a.relative_path < b.relative_path; });
  out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
}

std::vector<Item> phone_items(const PhoneFolder& phone) {
  std::vector<Item> items;
  // The camera roll lives once, on the media partition.
  walk(phone.media_dir(), "CameraRollDomain", "Media/", items);
  std::error_code ec;
  std::vector<fs::path> domains;
  if (fs::is_directory(phone.domains_dir(), ec))
    for (const auto& d : fs::directory_iterator(phone.domains_dir(), ec))
      if (d.is_directory()) domains.push_back(d.path());
  std::sort(domains.begin(), domains.end());
  for (const auto& d : domains) walk(d, d.filename().string(), "", items);
  return items;
}

std::uint64_t host_free(const fs::path& dir) {
  struct statvfs st {};
  fs::path probe = dir;
  std::error_code ec;
  while (!probe.empty() && !fs::exists(probe, ec)) probe = probe.parent_path();
  if (::statvfs(probe.empty() ? "." : probe.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

std::string progress_line(double percent, std::uint64_t done, std::uint64_t total) {
  int bars = static_cast<int>(percent / 5);
  char buf[160];
  std::snprintf(buf, sizeof buf, "[%s%s] %3.0f%% Finished (%.1f of %.1f MB)", std::string(static_cast<std::size_t>(bars), '=').c_str(),
                std::string(static_cast<std::size_t>(20 - bars), ' ').c_str(), percent, static_cast<double>(done) / 1e6,
                static_cast<double>(total) / 1e6);
  return buf;
}

bool passcode_set(const PhoneFolder& phone) {
  Json ld = phone.lockdown();
  return ld.value("PasswordProtected", false);
}

}  // namespace

bool SimBackupService::encryption_on() {
  // A phone pulled from the cable answers nothing, least of all "no password".
  std::error_code ec;
  if (!fs::exists(phone_.dir() / "device.json", ec)) throw DeviceError(ErrorKind::no_phone, "The iPhone was disconnected");
  return phone_.backup_password_set();
}

void SimBackupService::encryption_enable(const std::string& password, const BackupOutput& out) {
  if (password.empty()) throw DeviceError(ErrorKind::failed, "A backup password cannot be empty");
  if (phone_.backup_password_set())
    throw DeviceError(ErrorKind::failed, "Backup encryption is already on; turn it off with the current password first");
  if (passcode_set(phone_)) out("Enter the passcode on the iPhone to confirm the new backup password.");
  phone_.set_backup_password(password);
  phone_.log_event("backup-encryption-on");
}

bool SimBackupService::encryption_disable(const std::string& password, const BackupOutput& out) {
  if (!phone_.backup_password_set()) return true;
  if (passcode_set(phone_)) out("Enter the passcode on the iPhone to confirm.");
  if (!phone_.check_backup_password(password)) return false;
  phone_.clear_backup_password();
  phone_.log_event("backup-encryption-off");
  return true;
}

void SimBackupService::backup(const BackupRequest& request, const BackupOutput& out) {
  Json ld = phone_.lockdown();
  backup::BackupDevice dev;
  dev.udid = phone_.udid();
  if (!is_device_id(dev.udid)) throw DeviceError(ErrorKind::failed, "The iPhone reported an id that is not a device id: " + dev.udid);
  dev.device_name = ld.value("DeviceName", "iPhone");
  dev.product_type = ld.value("ProductType", "iPhone14,5");
  dev.product_version = ld.value("ProductVersion", "17.5");
  dev.build_version = ld.value("BuildVersion", "");
  dev.serial_number = ld.value("SerialNumber", "");
  dev.imei = ld.value("InternationalMobileEquipmentIdentity", "");
  dev.passcode_set = ld.value("PasswordProtected", false);

  // Which files this run stores: everything, or what the presets and patterns select.
  std::vector<Regex> selectors;
  for (const auto& name : request.presets) {
    auto& presets = backup_presets();
    auto it = std::find_if(presets.begin(), presets.end(), [&](const BackupPreset& p) { return p.name == name; });
    if (it == presets.end()) throw DeviceError(ErrorKind::failed, "Unknown backup preset: " + name);
    selectors.emplace_back(it->pattern);
  }
  for (const auto& re : request.regexes) {
    try {
      selectors.emplace_back(re);
    } catch (const std::invalid_argument& e) {
      throw DeviceError(ErrorKind::failed, std::string("Bad --only-regex pattern: ") + e.what());
    }
  }
  std::vector<Item> items = phone_items(phone_);
  auto selected = [&](const Item& i) {
    if (selectors.empty()) return true;
    std::string key = i.domain + "-" + i.relative_path;
    return std::any_of(selectors.begin(), selectors.end(), [&](const Regex& r) { return r.search(key); });
  };
  std::uint64_t total = 0;
  std::size_t file_count = 0;
  for (const auto& i : items)
    if (!i.is_dir && selected(i)) {
      total += i.size;
      ++file_count;
    }

  // Like the phone's backup agent: ask the host for its free space first, with room for
  // the catalogue and the padding of every file.
  std::uint64_t needed = total + file_count * 16 + (1u << 20);
  std::uint64_t free_bytes = host_free(request.dir);
  if (free_bytes < needed) {
    throw DeviceError(ErrorKind::failed, "Could not back up: the iPhone needs more than " + std::to_string(needed) +
                                             " bytes free for this backup, but the host reported " +
                                             std::to_string(free_bytes) + " bytes free. Not enough space.");
  }
  if (dev.passcode_set) out("Waiting for the passcode to be entered on the iPhone...");

  backup::WriterOptions opt;
  opt.full = request.full;
  if (auto rec = phone_.backup_password_record()) {
    backup::PasswordStage1 s;
    s.stage1 = kelvarn::from_hex(rec->hash_hex);
    s.dp_salt = kelvarn::from_hex(rec->salt_hex);
    s.dp_iterations = static_cast<std::uint32_t>(rec->iterations);
    opt.stage1 = s;
  }
  bool unplug = pulled_by_switch_ && phone_.device().value("unplug_during_backup", false);
  out("Backup will be " + std::string(opt.stage1 ? "encrypted." : "unencrypted."));
  backup::BackupWriter writer(request.dir / dev.udid, dev, opt);
  std::uint64_t done = 0;
  int last_percent = -1;
  std::size_t stored = 0;
  out(progress_line(0, 0, total));
  // Large files report inside themselves too, so a long video still shows progress.
  writer.on_progress([&](std::uint64_t bytes) {
    int percent = total ? static_cast<int>(bytes * 100 / total) : 100;
    if (percent / 5 != last_percent / 5 && percent < 100) {
      out(progress_line(percent, bytes, total));
      last_percent = percent;
    }
  });
  // Small files go to the writer in batches, which it stores on several threads; a large
  // one alone, so that its own progress shows. The order in the catalogue is the same.
  constexpr std::uint64_t SMALL = 1u << 20, BATCH_BYTES = 16u << 20;
  constexpr std::size_t BATCH_FILES = 256;
  std::vector<backup::BackupWriter::NewFile> batch;
  std::vector<std::pair<bool, std::uint64_t>> batch_kept;  // kept, size
  std::uint64_t batch_bytes = 0;
  auto count_stored = [&](bool keep, std::uint64_t size) {
    if (!keep) return;
    ++stored;
    done += size;
    int percent = total ? static_cast<int>(done * 100 / total) : 100;
    if (percent / 5 != last_percent / 5) {
      out(progress_line(percent, done, total));
      last_percent = percent;
    }
  };
  auto flush = [&] {
    if (batch.empty()) return;
    writer.add_files(batch, [&](std::size_t k) { count_stored(batch_kept[k].first, batch_kept[k].second); });
    batch.clear();
    batch_kept.clear();
    batch_bytes = 0;
  };
  std::size_t queued = 0;  // kept files given to the writer or waiting in the batch
  for (const auto& i : items) {
    bool keep = selected(i);
    if (!keep && (request.patch_manifest || i.is_dir)) continue;
    if (i.is_dir) {
      flush();
      writer.add_directory(i.domain, i.relative_path, i.mtime);
      continue;
    }
    if (unplug && keep && queued * 2 >= file_count && file_count > 1) {
      flush();  // what the phone sent before the cable came out is on the computer
      throw DeviceError(ErrorKind::no_phone, "The iPhone was disconnected during the backup");
    }
    queued += keep;
    if (i.size < SMALL) {
      batch.push_back({i.domain, i.relative_path, i.source, i.mtime, 3, keep});
      batch_kept.emplace_back(keep, i.size);
      batch_bytes += i.size;
      if (batch.size() >= BATCH_FILES || batch_bytes >= BATCH_BYTES) flush();
      continue;
    }
    flush();
    writer.add_file(i.domain, i.relative_path, i.source, i.mtime, 3, keep);
    count_stored(keep, i.size);
  }
  flush();
  writer.finish("finished");
  if (last_percent < 100) out(progress_line(100, total, total));
  std::ostringstream summary;
  summary << "Backup Successful: " << stored << " files, " << total << " bytes.";
  out(summary.str());
}

}  // namespace kelvarn::device::sim

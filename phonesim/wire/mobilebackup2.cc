// com.apple.mobilebackup2, the phone's side (its backup agent). A backup is made by the
// simulated back-end's own agent into a staging folder inside the phone folder, then
// sent to the host with DeviceLink uploads, so a backup over the wire is the same backup
// the direct back-end writes. A restore downloads the host's backup into staging, opens
// it with our backup reader and puts its files back into the phone folder.
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "backupdata/backup-reader.h"
#include "phonesim/sim-backup.h"
#include "phonesim/wire/device-link.h"
#include "phonesim/wire/service-util.h"
#include "phonesim/wire/services.h"

namespace kelvarn::device::sim::wire {
namespace fs = std::filesystem;

namespace {

// The phone's work folder for one backup or restore: emptied when it starts and removed
// however it ends, so a broken transfer leaves nothing in the phone folder.
struct StagingFolder {
  explicit StagingFolder(const PhoneFolder& phone) : path(phone.dir() / "wire" / "staging") {
    std::error_code ec;
    fs::remove_all(path, ec);
    fs::create_directories(path);
  }
  ~StagingFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  fs::path path;
};

constexpr unsigned char CODE_SUCCESS = 0x00;
constexpr unsigned char CODE_ERROR_LOCAL = 0x06;
constexpr unsigned char CODE_ERROR_REMOTE = 0x0B;
constexpr unsigned char CODE_FILE_DATA = 0x0C;
constexpr std::size_t CHUNK = 256 * 1024;
constexpr std::uint64_t BATCH_BYTES = 64u << 20;
constexpr std::size_t BATCH_FILES = 500;
// Files the host sends in a restore are bounded by what a phone can hold.
constexpr std::uint64_t MAX_NAME = 4096;

void finish(WireStream& s, std::uint64_t code, const std::string& description = {}) {
  Plist d = new_dict();
  plist_dict_set_item(d.get(), "ErrorCode", plist_new_uint(code));
  if (!description.empty()) set_string(d.get(), "ErrorDescription", description);
  dl_send_process(s, d.release());
}

std::uint64_t tree_bytes(const fs::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return 0;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file(ec)) total += it->file_size(ec);
  return total;
}

std::uint64_t ask_free_space(WireStream& s) {
  dl_send(s, "DLMessageGetFreeDiskSpace", {plist_new_string(DL_EMPTY)});
  DlStatus st = dl_receive_status(s);
  uint64_t free_bytes = 0;
  if (st.code == 0 && st.payload && plist_get_node_type(st.payload.get()) == PLIST_UINT)
    plist_get_uint_val(st.payload.get(), &free_bytes);
  return free_bytes;
}

void create_directory(WireStream& s, const std::string& path) {
  dl_send(s, "DLMessageCreateDirectory", {plist_new_string(path.c_str())});
  DlStatus st = dl_receive_status(s);
  if (st.code != 0) throw WireError("the host could not create " + path + ": " + st.text);
}

void send_name(WireStream& s, const std::string& name) {
  s.write_be32(static_cast<std::uint32_t>(name.size()));
  s.write_all(name);
}

// The link drops: what a pulled cable does to the host's end of the connection.
[[noreturn]] void hang_up(WireStream& s) {
  ::shutdown(s.fd(), SHUT_RDWR);
  throw WireClosed();
}

// One UploadFiles batch: the files and their destinations relative to the backup root.
// A phone with "upload_garbage_block" (device.json) sends, for its first file, a block
// header claiming 4 GB and hangs up: one garbled frame, as a host may meet on a bad cable.
// One with "unplug_during_backup" is pulled from the cable in its first batch, with its
// second file (or its only one) half sent.
void upload_batch(WireStream& s, const PhoneFolder& phone, const std::vector<std::pair<fs::path, std::string>>& files,
                  double progress, std::uint64_t batch_bytes) {
  dl_send(s, "DLMessageUploadFiles", {plist_new_dict(), plist_new_real(progress), plist_new_uint(batch_bytes)});
  const Json device = phone.device();
  const bool garbage = device.value("upload_garbage_block", false);
  const std::size_t cut_at = device.value("unplug_during_backup", false) ? std::min<std::size_t>(1, files.size() - 1)
                                                                         : files.size();
  std::string buf(CHUNK, '\0');
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& [local, dest] = files[i];
    send_name(s, "/var/tmp/mobilebackup2/" + dest);
    send_name(s, dest);
    if (garbage) {
      s.write_be32(0xFFFFFFFFu);
      s.write_all(&CODE_FILE_DATA, 1);
      s.write_all("garbage");
      hang_up(s);
    }
    std::ifstream in(local, std::ios::binary);
    if (!in) throw WireError("staged backup file vanished: " + local.string());
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      auto got = static_cast<std::size_t>(in.gcount());
      if (got == 0) break;
      if (i == cut_at) got = (got + 1) / 2;
      s.write_be32(static_cast<std::uint32_t>(got + 1));
      s.write_all(&CODE_FILE_DATA, 1);
      s.write_all(buf.data(), got);
      if (i == cut_at) break;
    }
    if (i == cut_at) hang_up(s);
    s.write_be32(1);
    s.write_all(&CODE_SUCCESS, 1);
  }
  s.write_be32(0);
  DlStatus st = dl_receive_status(s);
  if (st.code != 0) throw WireError("the host refused the upload: " + st.text);
}

std::vector<std::string> download(WireStream& s, const std::vector<std::string>& paths, const fs::path& into,
                                  double progress);

// The host's listing of a folder of the backup root: name -> {DLFileType, DLFileSize, ...}.
Plist contents_of_directory(WireStream& s, const std::string& path) {
  dl_send(s, "DLContentsOfDirectory", {plist_new_string(path.c_str())});
  DlStatus st = dl_receive_status(s);
  if (st.code != 0) throw WireError("the host could not list " + path + ": " + st.text);
  return st.payload ? std::move(st.payload) : new_dict();
}

void move_items(WireStream& s, const std::vector<std::string>& from, const std::function<std::string(const std::string&)>& to,
                double progress) {
  if (from.empty()) return;
  Plist moves = new_dict();
  for (const auto& f : from) set_string(moves.get(), f.c_str(), to(f));
  dl_send(s, "DLMessageMoveItems", {moves.release(), plist_new_dict(), plist_new_real(progress)});
  DlStatus st = dl_receive_status(s);
  if (st.code != 0) throw WireError("the host could not move the backup into place: " + st.text);
}

void remove_items(WireStream& s, const std::vector<std::string>& paths) {
  plist_t list = plist_new_array();
  for (const auto& p : paths) plist_array_append_item(list, plist_new_string(p.c_str()));
  dl_send(s, "DLMessageRemoveItems", {list, plist_new_dict(), plist_new_real(100)});
  DlStatus st = dl_receive_status(s);
  if (st.code != 0) throw WireError("the host could not remove " + paths.front() + ": " + st.text);
}

void do_backup(WireStream& s, const PhoneFolder& phone, plist_t request) {
  std::string udid = phone.udid();
  plist_t options = plist_dict_get_item(request, "Options");
  bool full = dict_bool(options, "ForceFullBackup").value_or(false);

  // A phone's order: the previous Status.plist, the host's folder and its Snapshot, the
  // free space, then everything goes into Snapshot/ and is moved into place at the end.
  StagingFolder cleanup(phone);
  const fs::path& staging = cleanup.path;
  std::error_code ec;
  (void)download(s, {udid + "/Status.plist"}, staging / "host", 0);  // none for a first backup
  Plist snapshot_listing = contents_of_directory(s, udid + "/Snapshot");
  Plist host_listing = contents_of_directory(s, udid);
  // The host writes Info.plist before it asks for the backup; a phone finds it there.
  plist_t info = plist_get_node_type(host_listing.get()) == PLIST_DICT ? plist_dict_get_item(host_listing.get(), "Info.plist") : nullptr;
  if (dict_string(info, "DLFileType") != "DLFileTypeRegular") {
    finish(s, 1, "The computer's backup folder has no Info.plist");
    return;
  }

  std::uint64_t total = tree_bytes(phone.media_dir()) + tree_bytes(phone.domains_dir());
  std::uint64_t needed = total + (1u << 20);
  std::uint64_t free_bytes = ask_free_space(s);
  if (free_bytes < needed) {
    // What a phone says, and no more: the host words its own message from the free
    // space it reported.
    finish(s, 105, "Insufficient free disk space on drive to back up");
    return;
  }

  try {
    BackupRequest req;
    req.dir = staging / "made";
    req.full = full;
    // The phone's cable is pulled while it sends (below), not while it prepares.
    SimBackupService(phone, false).backup(req, [](const std::string&) {});
  } catch (const DeviceError& e) {
    finish(s, 1, e.what());
    return;
  }

  // Blobs first, then the catalogue, and Status.plist last, so a host that loses the
  // link half-way never holds a backup that looks finished. The host writes Info.plist.
  fs::path root = staging / "made" / udid;
  const std::string snap = udid + "/Snapshot/";
  std::vector<std::pair<fs::path, std::string>> blobs, tail;
  std::vector<std::string> dirs;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = it->path().lexically_relative(root).generic_string();
    if (it->is_directory(ec)) {
      dirs.push_back(snap + rel);
      continue;
    }
    if (rel == "Info.plist") continue;
    if (rel == "Manifest.db" || rel == "Manifest.plist" || rel == "Status.plist") continue;
    blobs.emplace_back(it->path(), snap + rel);
  }
  std::sort(blobs.begin(), blobs.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  std::sort(dirs.begin(), dirs.end());
  for (const char* name : {"Manifest.db", "Manifest.plist", "Status.plist"})
    if (fs::exists(root / name, ec)) tail.emplace_back(root / name, snap + name);

  create_directory(s, udid);
  create_directory(s, udid + "/Snapshot");
  for (const auto& d : dirs) create_directory(s, d);

  std::uint64_t all_bytes = 0, sent = 0;
  for (const auto& [p, d] : blobs) all_bytes += fs::file_size(p, ec);
  std::vector<std::pair<fs::path, std::string>> batch;
  std::uint64_t batch_bytes = 0;
  auto flush = [&] {
    if (batch.empty()) return;
    double progress = all_bytes ? 100.0 * static_cast<double>(sent) / static_cast<double>(all_bytes) : 100.0;
    upload_batch(s, phone, batch, std::min(progress, 100.0), batch_bytes);
    sent += batch_bytes;
    batch.clear();
    batch_bytes = 0;
  };
  for (const auto& f : blobs) {
    batch.push_back(f);
    batch_bytes += fs::file_size(f.first, ec);
    if (batch_bytes >= BATCH_BYTES || batch.size() >= BATCH_FILES) flush();
  }
  flush();
  batch = tail;
  for (const auto& f : tail) batch_bytes += fs::file_size(f.first, ec);
  flush();

  // Into place: the stored files and the catalogue, then Status.plist on its own, last.
  std::vector<std::string> first, last;
  for (const auto& [p, d] : blobs) first.push_back(d);
  for (const auto& [p, d] : tail) (d == snap + "Status.plist" ? last : first).push_back(d);
  auto to_final = [&](const std::string& d) { return udid + "/" + d.substr(snap.size()); };
  // Hosts only rename: the folders the files move into are made first.
  for (const auto& d : dirs) create_directory(s, to_final(d));
  move_items(s, first, to_final, 100);
  move_items(s, last, to_final, 100);
  remove_items(s, {udid + "/Snapshot"});
  phone.log_event("backup");
  finish(s, 0);
}

void do_change_password(WireStream& s, const PhoneFolder& phone, plist_t request) {
  std::string old_pw = dict_string(request, "OldPassword");
  std::string new_pw = dict_string(request, "NewPassword");
  SimBackupService backups(phone);
  auto quiet = [](const std::string&) {};
  try {
    if (!old_pw.empty() && !backups.encryption_disable(old_pw, quiet)) {
      finish(s, 207, "The backup password is not correct");
      return;
    }
    if (!new_pw.empty()) backups.encryption_enable(new_pw, quiet);
  } catch (const DeviceError& e) {
    finish(s, 1, e.what());
    return;
  }
  finish(s, 0);
}

// Reads the host's answer to a DownloadFiles of `paths` into files under `into`; returns
// the paths the host could not send.
std::vector<std::string> download(WireStream& s, const std::vector<std::string>& paths, const fs::path& into,
                                  double progress) {
  plist_t list = plist_new_array();
  for (const auto& p : paths) plist_array_append_item(list, plist_new_string(p.c_str()));
  dl_send(s, "DLMessageDownloadFiles", {list, plist_new_dict(), plist_new_real(progress)});
  std::vector<std::string> missing;
  std::string buf;
  for (;;) {
    std::uint32_t len = s.read_be32("a file name");
    if (len == 0) break;
    if (len > MAX_NAME) throw WireError("a file name of " + std::to_string(len) + " bytes");
    std::string name(len, '\0');
    s.read_exact(name.data(), len, "a file name");
    if (std::find(paths.begin(), paths.end(), name) == paths.end()) throw WireError("the host sent a file not asked for");
    fs::path local = into / name;
    fs::create_directories(local.parent_path());
    std::ofstream out(local, std::ios::binary | std::ios::trunc);
    bool ok = true;
    for (;;) {
      std::uint32_t n = s.read_be32("a file block");
      if (n == 0) throw WireError("a file block of no length");
      unsigned char code = 0;
      s.read_exact(&code, 1, "a file block");
      std::size_t size = n - 1;
      if (size > (64u << 20)) throw WireError("a file block of " + std::to_string(size) + " bytes");
      buf.resize(size);
      if (size) s.read_exact(buf.data(), size, "a file block");
      if (code == CODE_FILE_DATA) {
        out.write(buf.data(), static_cast<std::streamsize>(size));
      } else if (code == CODE_SUCCESS) {
        break;
      } else if (code == CODE_ERROR_LOCAL || code == CODE_ERROR_REMOTE) {
        ok = false;
        break;
      } else {
        throw WireError("a file block with code " + std::to_string(code));
      }
    }
    out.close();
    if (!ok) {
      fs::remove(local);
      missing.push_back(name);
    }
  }
  dl_receive_status(s);  // 0, or "Multi status" naming the files that were missing
  return missing;
}

void do_restore(WireStream& s, const PhoneFolder& phone, plist_t request) {
  std::string source = dict_string(request, "SourceIdentifier", phone.udid());
  plist_t options = plist_dict_get_item(request, "Options");
  std::string password = dict_string(options, "Password", dict_string(request, "Password"));
  if (source.empty() || source.size() > 64 || source.find('/') != std::string::npos || source.find("..") != std::string::npos) {
    finish(s, 1, "Bad source identifier");
    return;
  }
  StagingFolder cleanup(phone);
  const fs::path& staging = cleanup.path;
  std::error_code ec;

  auto missing = download(s, {source + "/Manifest.plist", source + "/Manifest.db", source + "/Info.plist",
                              source + "/Status.plist"}, staging, 0);
  if (std::find(missing.begin(), missing.end(), source + "/Manifest.db") != missing.end() ||
      std::find(missing.begin(), missing.end(), source + "/Manifest.plist") != missing.end()) {
    finish(s, 1, "The backup on the computer has no Manifest");
    return;
  }
  std::shared_ptr<backup::Backup> b;
  try {
    b = backup::Backup::open(staging / source, password);
  } catch (const backup::WrongPassword&) {
    finish(s, 207, "The backup password is not correct");
    return;
  } catch (const backup::PasswordRequired&) {
    finish(s, 207, "The backup is encrypted and no password was given");
    return;
  } catch (const std::exception& e) {
    finish(s, 1, std::string("The backup cannot be read: ") + e.what());
    return;
  }
  auto entries = b->entries({}, true);
  std::vector<std::string> wanted;
  for (const auto& e : entries) wanted.push_back(source + "/" + e.file_id.substr(0, 2) + "/" + e.file_id);
  for (std::size_t i = 0; i < wanted.size(); i += 200) {
    std::vector<std::string> part(wanted.begin() + static_cast<long>(i),
                                  wanted.begin() + static_cast<long>(std::min(wanted.size(), i + 200)));
    download(s, part, staging, 100.0 * static_cast<double>(i) / static_cast<double>(wanted.size()));
  }
  b.reset();
  // The phone's own restore takes it from here, with the host's options, so a restore over
  // the wire checks, takes and leaves out exactly what a direct one does.
  RestoreRequest req;
  req.dir = staging;
  req.source = source;
  req.password = password;
  req.system = dict_bool(options, "RestoreSystemFiles").value_or(true);
  req.settings = !dict_bool(options, "RestorePreserveSettings").value_or(false);
  req.reboot = dict_bool(options, "RestoreShouldReboot").value_or(true);
  req.remove = dict_bool(options, "RemoveItemsNotRestored").value_or(true);
  try {
    SimBackupService(phone).restore(req, [](const std::string&) {});
  } catch (const DeviceError& e) {
    finish(s, 1, e.what());
    return;
  }
  finish(s, 0);
}

}  // namespace

void run_mobilebackup2(WireStream& s, const PhoneFolder& phone) {
  dl_version_exchange(s, 400, 0);
  Plist hello = dl_receive_process(s);
  if (dict_string(hello.get(), "MessageName") != "Hello") throw WireError("mobilebackup2: expected Hello");
  Plist response = new_dict();
  set_string(response.get(), "MessageName", "Response");
  plist_dict_set_item(response.get(), "ErrorCode", plist_new_uint(0));
  plist_dict_set_item(response.get(), "ProtocolVersion", plist_new_real(2.1));
  dl_send_process(s, response.release());
  for (;;) {
    Plist req = dl_receive_process(s);
    std::string name = dict_string(req.get(), "MessageName");
    if (name == "Backup") {
      do_backup(s, phone, req.get());
    } else if (name == "ChangePassword") {
      do_change_password(s, phone, req.get());
    } else if (name == "Restore") {
      do_restore(s, phone, req.get());
    } else {
      finish(s, 1, "Not supported by this phone: " + name.substr(0, 80));
    }
  }
}

}  // namespace kelvarn::device::sim::wire

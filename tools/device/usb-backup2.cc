// mobilebackup2 on a real phone. libimobiledevice's client does the framing and the
// version exchange; the message loop that answers the phone's requests is the host's
// job (the library has none), so it is here.
#include "tools/device/usb-backup2.h"

#include <arpa/inet.h>
#include <libimobiledevice/afc.h>
#include <libimobiledevice/mobilebackup2.h>
#include <sqlite3.h>
#include <sys/statvfs.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>

#include "backupdata/backup-crypto.h"
#include "backupdata/backup-reader.h"
#include "backupdata/plist-util.h"
#include "backupdata/private-temp.h"
#include "core/regex.h"
#include "core/text.h"
#include "tools/device/usb-internal.h"

namespace kelvarn::device::usb {
namespace {
namespace fs = std::filesystem;

constexpr const char* EMPTY_PARAMETER = "___EmptyParameterString___";
// One-byte codes that follow each 4-byte length in the file streams. FILE_DATA carries bytes,
// SUCCESS ends a file, ERROR_LOCAL ends one with this host's error text, and ERROR_REMOTE ends one
// with the phone's.
constexpr uint8_t CODE_SUCCESS = 0x00;
constexpr uint8_t CODE_ERROR_LOCAL = 0x06;
constexpr uint8_t CODE_ERROR_REMOTE = 0x0B;
constexpr uint8_t CODE_FILE_DATA = 0x0C;
// Blocks of files sent to the phone: its backup agent runs out of memory on big ones.
constexpr std::size_t SEND_BLOCK = 32 * 1024;
// A file block bigger than this is a garbled frame, not data: phones send blocks of a few
// hundred KB, and the length is read before the bytes arrive, so it must be checked first.
constexpr uint32_t MAX_BLOCK = 64u << 20;
// The phone may think (or wait for its passcode) for minutes between two messages.
constexpr int MAX_IDLE_TIMEOUTS = 40;

// Copies a string the library allocated and frees it; a null pointer gives "".
std::string take_string(char* s) {
  std::string out = s ? s : "";
  std::free(s);
  return out;
}

// Returns "" for a missing index, a non-array message or a non-string item, so callers cannot tell
// these apart. local("") then throws, which turns a missing path item into an error.
std::string item_string(plist_t arr, uint32_t i) {
  if (!arr || plist_get_node_type(arr) != PLIST_ARRAY || i >= plist_array_get_size(arr)) return {};
  plist_t n = plist_array_get_item(arr, i);
  if (!n || plist_get_node_type(n) != PLIST_STRING) return {};
  char* s = nullptr;
  plist_get_string_val(n, &s);
  return take_string(s);
}

// Returns -1 when the item is absent or not a real; report ignores negatives, so no progress line
// is shown then.
double item_real(plist_t arr, uint32_t i) {
  if (!arr || plist_get_node_type(arr) != PLIST_ARRAY || i >= plist_array_get_size(arr)) return -1;
  plist_t n = plist_array_get_item(arr, i);
  double d = -1;
  if (n && plist_get_node_type(n) == PLIST_REAL) plist_get_real_val(n, &d);
  return d;
}

// A device errno as the backup agent knows it.
int device_errno(int e) {
  switch (e) {
    case ENOENT: return -6;
    case EEXIST: return -7;
    case ENOTDIR: return -8;
    case EISDIR: return -9;
    case ELOOP: return -10;
    case EIO: return -11;
    case ENOSPC: return -15;
    default: return -1;
  }
}

// Clamps to 0..100 and draws one '=' per 5%. For example, 45% with 12345678 bytes gives nine '='
// and eleven spaces, then " 45% Finished (12.3 MB received)".
std::string progress_line(double percent, std::uint64_t bytes, const char* verb = "received") {
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  int bars = static_cast<int>(percent / 5);
  char buf[160];
  std::snprintf(buf, sizeof buf, "[%s%s] %3.0f%% Finished (%.1f MB %s)",
                std::string(static_cast<std::size_t>(bars), '=').c_str(),
                std::string(static_cast<std::size_t>(20 - bars), ' ').c_str(), percent, static_cast<double>(bytes) / 1e6,
                verb);
  return buf;
}

// Counts the bytes an unprivileged process may use, f_bavail times f_frsize. Returns 0 when
// statvfs fails, for example on a folder that does not exist.
std::uint64_t free_space(const fs::path& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// One mobilebackup2 session on the phone, with the folder its paths are relative to.
class Session {
 public:
  // Offers versions 2.0 and 2.1 to the phone; the version it picks lands in remote and is not
  // used. Copying is deleted so the client is freed only once, by the destructor.
  Session(Link& link, fs::path root, const BackupOutput& out) : link_(link), root_(std::move(root)), out_(out) {
    lockdownd_service_descriptor_t svc = link.start({"com.apple.mobilebackup2"}, true);
    mobilebackup2_error_t e = mobilebackup2_client_new(link.device(), svc, &client_);
    lockdownd_service_descriptor_free(svc);
    if (e != MOBILEBACKUP2_E_SUCCESS)
      throw DeviceError(e == MOBILEBACKUP2_E_MUX_ERROR ? ErrorKind::no_phone : ErrorKind::failed,
                        "Could not reach the backup service on the iPhone (error " + std::to_string(e) + ")");
    double versions[] = {2.0, 2.1};
    double remote = 0;
    e = mobilebackup2_version_exchange(client_, versions, 2, &remote);
    if (e != MOBILEBACKUP2_E_SUCCESS)
      throw DeviceError(ErrorKind::failed, "The iPhone's backup service speaks no version this computer knows (error " +
                                               std::to_string(e) + ")");
  }
  ~Session() { mobilebackup2_client_free(client_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void request(const char* name, const std::string& udid, plist_t options) {
    // udid is passed as both the target and the source id; restore sends its own request with a
    // different source.
    mobilebackup2_error_t e = mobilebackup2_send_request(client_, name, udid.c_str(), udid.c_str(), options);
    // Any send failure is reported as a lost phone.
    if (e != MOBILEBACKUP2_E_SUCCESS) throw DeviceError(ErrorKind::no_phone, std::string(GONE_TEXT) + " (backup request)");
  }

  void send_message(const char* name, plist_t options) {
    // name may be null; change_password sends its message name inside options instead.
    if (mobilebackup2_send_message(client_, name, options) != MOBILEBACKUP2_E_SUCCESS)
      throw DeviceError(ErrorKind::no_phone, std::string(GONE_TEXT) + " (backup request)");
  }

  // Answers the phone until it ends the operation. Returns the final ErrorCode (0 = done)
  // with its description.
  std::pair<std::int64_t, std::string> loop() {
    // Counts consecutive timeouts only and is reset at each good message, so MAX_IDLE_TIMEOUTS
    // limits silence, not the total length of the operation.
    int idle = 0;
    for (;;) {
      plist_t msg = nullptr;
      char* dl = nullptr;
      mobilebackup2_error_t e = mobilebackup2_receive_message(client_, &msg, &dl);
      // hold owns the message, so it is freed on every path, including the throws and returns
      // below.
      PlistPtr hold(msg);
      std::string name = take_string(dl);
      if (e == MOBILEBACKUP2_E_RECEIVE_TIMEOUT) {
        if (++idle > MAX_IDLE_TIMEOUTS) throw DeviceError(ErrorKind::failed, "The iPhone stopped answering during the backup");
        continue;
      }
      // A plist error means the link works but the content is unreadable, so it is failed; any
      // other error is a lost phone.
      if (e != MOBILEBACKUP2_E_SUCCESS || !msg) {
        if (e == MOBILEBACKUP2_E_PLIST_ERROR)
          throw DeviceError(ErrorKind::failed, "The iPhone's backup service sent a message this computer cannot read");
        throw DeviceError(ErrorKind::no_phone, std::string(GONE_TEXT) + " during the backup");
      }
      idle = 0;
      // Each branch that does not return sends a status reply, because the phone waits for one
      // after each request.
      if (name == "DLMessageDownloadFiles") download_files(msg);
      else if (name == "DLMessageUploadFiles") upload_files(msg);
      else if (name == "DLMessageGetFreeDiskSpace") {
        // Kept so that a later error 105 can report the same figure the phone was given.
        last_free_ = free_space(root_);
        status(0, nullptr, plist_new_uint(*last_free_));
      }
      else if (name == "DLContentsOfDirectory") contents_of_directory(msg);
      else if (name == "DLMessageCreateDirectory") create_directory(msg);
      else if (name == "DLMessageMoveItems" || name == "DLMessageMoveFiles") move_items(msg);
      else if (name == "DLMessageRemoveItems" || name == "DLMessageRemoveFiles") remove_items(msg);
      else if (name == "DLMessageCopyItem") copy_item(msg);
      else if (name == "DLMessagePurgeDiskSpace") status(-1, "Operation not supported", plist_new_dict());
      else if (name == "DLMessageDisconnect") return {-1, "The iPhone ended the backup session"};
      else if (name == "DLMessageProcessMessage") {
        // The end of the operation. A dictionary at index 1 may carry the result; an ErrorCode
        // that is missing or not a number counts as 0, meaning success.
        plist_t dict = plist_array_get_size(msg) > 1 ? plist_array_get_item(msg, 1) : nullptr;
        Json d = plist_to_json(dict);
        std::int64_t code = d.is_object() && d.contains("ErrorCode") && d["ErrorCode"].is_number()
                                ? d["ErrorCode"].get<std::int64_t>() : 0;
        std::string text = d.is_object() ? d.value("ErrorDescription", "") : "";
        return {code, text};
      } else {
        // Unknown requests get a refusal, never silence: the phone would wait for ever.
        status(-1, "Unsupported request", plist_new_dict());
      }
    }
  }

  // Lets restore send a request whose source id differs from the udid.
  [[nodiscard]] mobilebackup2_client_t client() const { return client_; }
  [[nodiscard]] std::uint64_t bytes_received() const { return bytes_received_; }
  [[nodiscard]] std::size_t files_received() const { return files_received_; }
  // The free space this host last reported to the phone, when it asked.
  [[nodiscard]] std::optional<std::uint64_t> last_free() const { return last_free_; }

 private:
  // A path from the phone, relative to the backup folder. Nothing may climb out of it.
  fs::path local(const std::string& rel) const {
    // For example, "Snapshot/ab/ab12" maps to root_/Snapshot/ab/ab12, while "", "/etc/x" and
    // "a/../b" throw failed.
    fs::path p(rel);
    if (rel.empty() || p.is_absolute()) throw DeviceError(ErrorKind::failed, "The iPhone asked for a path outside the backup: " + rel);
    for (const auto& part : p)
      if (part == "..") throw DeviceError(ErrorKind::failed, "The iPhone asked for a path outside the backup: " + rel);
    return root_ / p;
  }

  void status(int code, const char* text, plist_t payload) {
    // status takes ownership of payload on every path, including a failed send. Callers pass a
    // fresh plist and must not free it afterwards.
    PlistPtr hold(payload);
    if (mobilebackup2_send_status_response(client_, code, text, payload) != MOBILEBACKUP2_E_SUCCESS)
      throw DeviceError(ErrorKind::no_phone, std::string(GONE_TEXT) + " during the backup");
  }

  // Loops until all n bytes are out. A send that moves zero bytes counts as a lost link, so the
  // loop cannot spin for ever.
  void send_raw(const char* data, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
      uint32_t sent = 0;
      if (mobilebackup2_send_raw(client_, data + done, static_cast<uint32_t>(n - done), &sent) != MOBILEBACKUP2_E_SUCCESS || sent == 0)
        throw DeviceError(ErrorKind::no_phone, std::string(GONE_TEXT) + " during the backup");
      done += sent;
    }
  }
  void send_u32(uint32_t v) {
    // Lengths go out big-endian: 5 is sent as the bytes 00 00 00 05.
    uint32_t be = htonl(v);
    send_raw(reinterpret_cast<const char*>(&be), 4);
  }
  void recv_raw(char* data, std::size_t n) {
    std::size_t done = 0;
    // Empty reads are counted over the whole call and never reset; the 21st one ends the transfer
    // as a lost phone.
    int empty = 0;
    while (done < n) {
      uint32_t got = 0;
      mobilebackup2_error_t e = mobilebackup2_receive_raw(client_, data + done, static_cast<uint32_t>(n - done), &got);
      if (e != MOBILEBACKUP2_E_SUCCESS || (got == 0 && ++empty > 20))
        throw DeviceError(ErrorKind::no_phone, std::string(GONE_TEXT) + " while a file was on its way");
      done += got;
    }
  }
  uint32_t recv_u32() {
    uint32_t be = 0;
    recv_raw(reinterpret_cast<char*>(&be), 4);
    return ntohl(be);
  }

  void report(double percent) {
    // Prints only when the 5% step changes, so 12%, 13% and 14% (all step 2) print once.
    // last_step_ starts at -1, so the first non-negative value always prints.
    if (percent < 0) return;
    int step = static_cast<int>(percent / 5);
    if (step == last_step_) return;
    last_step_ = step;
    out_(progress_line(percent, bytes_received_));
  }

  // Sends files from the host to the phone. Each file goes out as its name (length and bytes),
  // then data blocks, then one end frame, SUCCESS or ERROR_LOCAL with text. A zero length closes
  // the batch. Then one status follows: 0, or -13 with each failed name's error.
  void download_files(plist_t msg) {
    plist_t list = plist_array_get_size(msg) > 1 ? plist_array_get_item(msg, 1) : nullptr;
    plist_t errors = plist_new_dict();
    PlistPtr hold_errors(errors);
    uint32_t count = list && plist_get_node_type(list) == PLIST_ARRAY ? plist_array_get_size(list) : 0;
    for (uint32_t i = 0; i < count; ++i) {
      char* s = nullptr;
      plist_get_string_val(plist_array_get_item(list, i), &s);
      std::string rel = take_string(s);
      // The name is sent before local checks it, so a refused path still gets its name frame
      // followed by an error frame, and the stream stays in order.
      send_u32(static_cast<uint32_t>(rel.size()));
      send_raw(rel.data(), rel.size());
      std::string error_text;
      int error_code = 0;
      try {
        fs::path p = local(rel);
        std::ifstream in(p, std::ios::binary);
        if (!in) {
          // A file that exists but cannot be opened reports EIO (-11); a missing one reports
          // ENOENT (-6).
          error_code = device_errno(fs::exists(p) ? EIO : ENOENT);
          error_text = fs::exists(p) ? "Cannot read file" : "No such file or directory";
        } else {
          std::string buf(SEND_BLOCK, '\0');
          while (in) {
            in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
            std::size_t n = static_cast<std::size_t>(in.gcount());
            if (n == 0) break;
            // Each frame's length counts the code byte. For example, a 71680-byte file goes out as
            // blocks of 32768, 32768 and 6144, announced as 32769, 32769 and 6145.
            send_u32(static_cast<uint32_t>(n + 1));
            uint8_t code = CODE_FILE_DATA;
            send_raw(reinterpret_cast<const char*>(&code), 1);
            send_raw(buf.data(), n);
          }
        }
      } catch (const DeviceError& e) {
        // A lost phone aborts the whole batch; a refused path becomes one file's error and the
        // batch goes on.
        if (e.kind() == ErrorKind::no_phone) throw;
        error_code = -1;
        error_text = e.what();
      }
      if (error_code == 0) {
        send_u32(1);
        uint8_t code = CODE_SUCCESS;
        send_raw(reinterpret_cast<const char*>(&code), 1);
      } else {
        send_u32(static_cast<uint32_t>(error_text.size() + 1));
        uint8_t code = CODE_ERROR_LOCAL;
        send_raw(reinterpret_cast<const char*>(&code), 1);
        send_raw(error_text.data(), error_text.size());
        plist_t entry = plist_new_dict();
        plist_dict_set_item(entry, "DLFileErrorString", plist_new_string(error_text.c_str()));
        // The negative code is stored in an unsigned plist integer as its two's complement: -6
        // becomes 18446744073709551610.
        plist_dict_set_item(entry, "DLFileErrorCode", plist_new_uint(static_cast<uint64_t>(static_cast<std::int64_t>(error_code))));
        plist_dict_set_item(errors, rel.c_str(), entry);
      }
    }
    // The end of the batch, even for an empty one (or the phone waits for ever).
    send_u32(0);
    if (plist_dict_get_size(errors) > 0) {
      // errors is released from hold_errors because status takes ownership of it.
      hold_errors.release();
      status(-13, "Multi status", errors);
    } else {
      status(0, nullptr, plist_new_dict());
    }
    // A real at index 3, when present, is taken as the percent done.
    report(item_real(msg, 3));
  }

  // Receives files from the phone. Per file, it reads the device name (read and dropped), then the
  // local name, then blocks of length, code and data until an end code or a zero length. A zero
  // device-name length ends the batch, and one status answers it.
  void upload_files(plist_t msg) {
    int result = 0;
    std::string last_error;
    for (;;) {
      uint32_t dlen = recv_u32();
      if (dlen == 0) break;
      // Names are capped at 4096 bytes. The throw leaves loop(), because the stream cannot be
      // brought back in step after a bad length.
      if (dlen > 4096) throw DeviceError(ErrorKind::failed, "The iPhone sent a file name that is too long");
      std::string device_name(dlen, '\0');
      recv_raw(device_name.data(), dlen);
      uint32_t flen = recv_u32();
      if (flen == 0 || flen > 4096) throw DeviceError(ErrorKind::failed, "The iPhone sent a bad file name");
      std::string rel(flen, '\0');
      recv_raw(rel.data(), flen);
      fs::path dest = local(rel);
      // Each file is written beside its target as "<dest>.part" and renamed into place only when
      // complete.
      fs::path part = dest;
      part += ".part";
      std::error_code ec;
      fs::create_directories(dest.parent_path(), ec);
      // A file cut off on its way (a lost phone, a refused block) leaves no part behind.
      struct DropPart {
        const fs::path& p;
        bool keep = false;
        ~DropPart() {
          std::error_code ignored;
          if (!keep) fs::remove(p, ignored);
        }
      } drop{part};
      std::ofstream file(part, std::ios::binary | std::ios::trunc);
      // A write failure is remembered, but the remaining blocks are still read so the stream stays
      // in step with the phone.
      bool write_ok = static_cast<bool>(file);
      bool complete = false;
      std::uint64_t file_bytes = 0;
      for (;;) {
        uint32_t n = recv_u32();
        if (n == 0) break;
        // n counts the code byte, so the data size is n - 1, and it is checked before any
        // allocation. For example, n = 0x04000002 announces 64 MiB + 1 byte and stops the backup.
        if (n - 1 > MAX_BLOCK)
          throw DeviceError(ErrorKind::failed, "The iPhone sent a file block of " + std::to_string(n - 1) +
                                                   " bytes, more than any backup sends; the backup was stopped");
        uint8_t code = 0;
        recv_raw(reinterpret_cast<char*>(&code), 1);
        std::string block(n - 1, '\0');
        if (n > 1) recv_raw(block.data(), n - 1);
        if (code == CODE_FILE_DATA) {
          if (write_ok) {
            file.write(block.data(), static_cast<std::streamsize>(block.size()));
            write_ok = static_cast<bool>(file);
          }
          file_bytes += block.size();
          bytes_received_ += block.size();
          continue;
        }
        // Success, or the phone's own error as the end marker of this file.
        complete = code == CODE_SUCCESS || (code == CODE_ERROR_REMOTE && file_bytes > 0);
        if (code == CODE_ERROR_REMOTE && file_bytes == 0) last_error = block;
        break;
      }
      file.close();
      // The whole batch then reports ENOSPC (-15); continue moves on to the next file name.
      if (!write_ok || !file) {
        fs::remove(part, ec);
        result = device_errno(ENOSPC);
        last_error = "Cannot write " + dest.string() + " (disk full?)";
        continue;
      }
      if (complete) {
        // rename replaces any existing file at dest.
        fs::rename(part, dest, ec);
        drop.keep = !ec;
        if (ec) result = device_errno(EIO);
        else ++files_received_;
      } else {
        fs::remove(part, ec);
      }
    }
    // One reply covers the batch and carries the most recent error.
    if (result != 0) status(result, last_error.c_str(), plist_new_dict());
    else status(0, nullptr, plist_new_dict());
    // Here the percent is read from index 2, not 3.
    report(item_real(msg, 2));
  }

  // Lists one level of the folder named at index 1. Iteration stops at the first error, and a
  // folder that does not exist yields an empty dictionary with status 0. Every entry carries the
  // current time as its modification date.
  void contents_of_directory(plist_t msg) {
    plist_t dict = plist_new_dict();
    fs::path dir = local(item_string(msg, 1));
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      plist_t entry = plist_new_dict();
      const char* type = it->is_directory(ec) ? "DLFileTypeDirectory" : it->is_regular_file(ec) ? "DLFileTypeRegular" : "DLFileTypeUnknown";
      plist_dict_set_item(entry, "DLFileType", plist_new_string(type));
      plist_dict_set_item(entry, "DLFileSize", plist_new_uint(it->is_regular_file(ec) ? it->file_size(ec) : 0));
      plist_dict_set_item(entry, "DLFileModificationDate",
                          plist_new_date(static_cast<int32_t>(std::time(nullptr) - 978307200), 0));
      plist_dict_set_item(dict, it->path().filename().c_str(), entry);
    }
    status(0, nullptr, dict);
  }

  void create_directory(plist_t msg) {
    std::error_code ec;
    // Creates missing parent folders too; a folder that already exists is not an error.
    fs::create_directories(local(item_string(msg, 1)), ec);
    if (ec) status(device_errno(ec.value()), ec.message().c_str(), plist_new_dict());
    else status(0, nullptr, plist_new_dict());
  }

  // Takes a dictionary mapping old paths to new ones. Each target is removed first, so the rename
  // replaces files and folders alike. Non-string values are skipped, and a path refused by local
  // throws out of loop().
  void move_items(plist_t msg) {
    plist_t moves = plist_array_get_size(msg) > 1 ? plist_array_get_item(msg, 1) : nullptr;
    Json pairs = plist_to_json(moves);
    int result = 0;
    if (pairs.is_object()) {
      for (auto it = pairs.begin(); it != pairs.end(); ++it) {
        if (!it->is_string()) continue;
        fs::path from = local(it.key()), to = local(it->get<std::string>());
        std::error_code ec;
        fs::remove_all(to, ec);
        fs::create_directories(to.parent_path(), ec);
        fs::rename(from, to, ec);
        // The reply carries the code of the last failing move; earlier ones are overwritten.
        if (ec) result = device_errno(ec.value());
      }
    }
    status(result, nullptr, plist_new_dict());
    report(item_real(msg, 3));
  }

  void remove_items(plist_t msg) {
    Json paths = plist_to_json(plist_array_get_size(msg) > 1 ? plist_array_get_item(msg, 1) : nullptr);
    int result = 0;
    if (paths.is_array()) {
      for (const auto& p : paths) {
        if (!p.is_string()) continue;
        std::error_code ec;
        fs::remove_all(local(p.get<std::string>()), ec);
        // A path that is already gone does not count as a failure.
        if (ec && ec.value() != ENOENT) result = device_errno(ec.value());
      }
    }
    status(result, nullptr, plist_new_dict());
    report(item_real(msg, 3));
  }

  void copy_item(plist_t msg) {
    // The target is removed first, then the source is copied recursively into its place.
    fs::path from = local(item_string(msg, 1)), to = local(item_string(msg, 2));
    std::error_code ec;
    fs::remove_all(to, ec);
    fs::copy(from, to, fs::copy_options::recursive, ec);
    status(ec ? device_errno(ec.value()) : 0, nullptr, plist_new_dict());
  }

  // A reference to the Link: the Session must not outlive the Link it was built from.
  Link& link_;
  // The folder the phone's paths are relative to; backup and restore pass request.dir, the parent
  // of the udid folder.
  fs::path root_;
  const BackupOutput& out_;
  mobilebackup2_client_t client_ = nullptr;
  std::uint64_t bytes_received_ = 0;
  std::size_t files_received_ = 0;
  // The last 5% step printed, or -1 before any.
  int last_step_ = -1;
  std::optional<std::uint64_t> last_free_;
};

// A null domain reads all top-level values. Missing-key errors are forgiven only for a named
// domain. A result that is not a dictionary gives an empty object.
Json values_of(Link& link, const char* domain) {
  plist_t v = nullptr;
  lockdownd_error_t e = lockdownd_get_value(link.client(), domain, nullptr, &v);
  PlistPtr hold(v);
  if (e != LOCKDOWN_E_SUCCESS) {
    // A domain the phone never wrote has no values. Any other failure (a lost or locked
    // phone) is an error: taken as "no values", the backup password would read as off.
    if (domain && (e == LOCKDOWN_E_MISSING_KEY || e == LOCKDOWN_E_MISSING_VALUE)) return Json::object();
    throw lockdown_error(e, domain ? "reading " + std::string(domain) : std::string("reading the device values"));
  }
  Json j = plist_to_json(v);
  return j.is_object() ? j : Json::object();
}

// Info.plist, the one file of a backup the host writes itself.
void write_info_plist(const fs::path& folder, const Json& values, const std::string& udid) {
  // Gives "" when a key is missing or not a string.
  auto text = [&](const char* key) { return values.contains(key) && values[key].is_string() ? values[key].get<std::string>() : std::string(); };
  PlistPtr info(plist_new_dict());
  plist_t d = info.get();
  auto set = [&](const char* key, const std::string& v) { plist_dict_set_item(d, key, plist_new_string(v.c_str())); };
  set("Build Version", text("BuildVersion"));
  set("Device Name", text("DeviceName"));
  set("Display Name", text("DeviceName"));
  // A new GUID for each backup: 32 upper-case hex digits from two 64-bit random numbers; guid has
  // room for 32 characters plus the terminator.
  std::mt19937_64 rng(std::random_device{}());
  char guid[33];
  std::snprintf(guid, sizeof guid, "%016llX%016llX", static_cast<unsigned long long>(rng()), static_cast<unsigned long long>(rng()));
  set("GUID", guid);
  // These identity fields are written only when non-empty, while the other string fields are
  // written even when empty.
  if (!text("IntegratedCircuitCardIdentity").empty()) set("ICCID", text("IntegratedCircuitCardIdentity"));
  if (!text("InternationalMobileEquipmentIdentity").empty()) set("IMEI", text("InternationalMobileEquipmentIdentity"));
  if (!text("MobileEquipmentIdentifier").empty()) set("MEID", text("MobileEquipmentIdentifier"));
  if (!text("PhoneNumber").empty()) set("Phone Number", text("PhoneNumber"));
  plist_dict_set_item(d, "Last Backup Date", plist_new_date(static_cast<int32_t>(std::time(nullptr) - 978307200), 0));
  set("Product Type", text("ProductType"));
  set("Product Version", text("ProductVersion"));
  set("Serial Number", text("SerialNumber"));
  set("Target Identifier", udid);
  set("Target Type", "Device");
  std::string upper = udid;
  // The udid upper-cased: "abc-12" becomes "ABC-12".
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  set("Unique Identifier", upper);
  // An empty Applications dictionary: a backup made here names no apps, so
  // put_restore_applications writes nothing for it.
  plist_dict_set_item(d, "Applications", plist_new_dict());
  plist_dict_set_item(d, "Installed Applications", plist_new_array());
  set("iTunes Version", "10.0.1");
  char* xml = nullptr;
  uint32_t len = 0;
  // The library allocates the XML; it is copied and then freed.
  plist_to_xml(d, &xml, &len);
  std::string bytes(xml ? xml : "", len);
  std::free(xml);
  fs::create_directories(folder);
  fs::path part = folder / "Info.plist.part";
  {
    // The stream closes at the end of this block, so the bytes are on disk before the rename
    // replaces any existing Info.plist.
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw DeviceError(ErrorKind::failed, "Cannot write " + (folder / "Info.plist").string());
  }
  fs::rename(part, folder / "Info.plist");
}

// A limited backup: the phone always sends everything, so what the filters leave out is
// dropped once its catalogue says what each stored file is.
void apply_filters(const BackupRequest& request, const fs::path& folder, const BackupOutput& out) {
  // Unknown preset names match nothing and are skipped without notice. With no presets or regexes
  // matching, the backup is kept whole and the catalogue is left untouched.
  std::vector<Regex> selectors;
  for (const auto& name : request.presets) {
    for (const auto& p : backup_presets())
      if (p.name == name) selectors.emplace_back(p.pattern);
  }
  for (const auto& re : request.regexes) selectors.emplace_back(re);
  if (selectors.empty()) return;
  auto backup = backup::Backup::open(folder, request.password);
  std::vector<std::string> dropped;
  std::size_t kept = 0;
  for (const auto& e : backup->entries({}, true)) {
    // Keys look like "HomeDomain-Library/x.db". A file is kept when any selector finds a match
    // anywhere in its key; search does not need the whole key to match.
    std::string key = e.domain + "-" + e.relative_path;
    bool keep = std::any_of(selectors.begin(), selectors.end(), [&](const Regex& r) { return r.search(key); });
    if (keep) {
      ++kept;
      continue;
    }
    std::error_code ec;
    // A stored file lives under the first two characters of its id: id "3d0d7e..." is
    // folder/3d/3d0d7e.... Removal errors are ignored.
    fs::remove(folder / e.file_id.substr(0, 2) / e.file_id, ec);
    dropped.push_back(e.file_id);
  }
  out("Kept " + std::to_string(kept) + " files that match the selection; left out " + std::to_string(dropped.size()) + ".");
  // Without patch_manifest, the catalogue still lists the dropped files.
  if (!request.patch_manifest || dropped.empty()) return;

  // The catalogue is changed in a copy and put in place only when complete. An encrypted
  // one is opened with the password the backup was made with (its manifest key comes from
  // the keybag), changed in a private work file and sealed again with the same key, so
  // the backup still opens with that password and lists only what it holds.
  fs::path work = backup::create_private_temp(".db");
  // Releases the private temp file on every exit, including throws.
  struct Release {
    fs::path p;
    ~Release() { backup::release_private_temp(p); }
  } release{work};
  std::string manifest_key;
  if (backup->encrypted()) {
    auto manifest = backup::read_plist_file(folder / "Manifest.plist");
    auto wrapped = backup::as_data(backup::dict_item(manifest.get(), "ManifestKey"));
    // The wrapped key must be 44 bytes. Bytes 0 and 1 give the protection class, little-endian (04
    // 00 is class 4), and bytes 4 onward, 40 in all, are unwrapped with that class's key.
    if (!wrapped || wrapped->size() != 44) throw DeviceError(ErrorKind::failed, "The backup's Manifest.plist has no manifest key");
    int cls = static_cast<unsigned char>((*wrapped)[0]) | (static_cast<unsigned char>((*wrapped)[1]) << 8);
    auto key = backup::aes_unwrap(backup->class_key(cls), std::string_view(*wrapped).substr(4));
    if (!key) throw DeviceError(ErrorKind::failed, "The backup's manifest key does not unwrap");
    manifest_key = *key;
  }
  // The catalogue copy is taken while backup is still open; after reset, only the work file is
  // used.
  fs::copy_file(backup->manifest_copy(), work, fs::copy_options::overwrite_existing);
  backup.reset();
  sqlite3* db = nullptr;
  if (sqlite3_open(work.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    throw DeviceError(ErrorKind::failed, "Cannot open the backup catalogue to leave out the files not kept");
  }
  // All deletes run in one transaction, and only the result of COMMIT is checked.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "DELETE FROM Files WHERE fileID = ?", -1, &st, nullptr);
  for (const auto& id : dropped) {
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  int rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw DeviceError(ErrorKind::failed, "Could not update the backup catalogue");
  fs::path part = folder / "Manifest.db.part";
  if (manifest_key.empty())
    fs::copy_file(work, part, fs::copy_options::overwrite_existing);
  else
    backup::encrypt_cbc_file(work, part, manifest_key);
  // The new catalogue is written complete to Manifest.db.part before this rename replaces the old
  // one.
  fs::rename(part, folder / "Manifest.db");
}

// Owns the link opened for udid; each operation opens its own Session on it.
class UsbBackupService final : public BackupService {
 public:
  explicit UsbBackupService(const std::string& udid) : link_(open_link(udid)) {}

  bool encryption_on() override {
    Json backup = values_of(*link_, "com.apple.mobile.backup");
    // WillEncrypt is false when the backup domain was never written.
    return backup.value("WillEncrypt", false);
  }

  void encryption_enable(const std::string& password, const BackupOutput& out) override {
    // Refuses an empty password, and refuses when encryption is already on, before the phone is
    // asked anything.
    if (password.empty()) throw DeviceError(ErrorKind::failed, "A backup password cannot be empty");
    if (encryption_on())
      throw DeviceError(ErrorKind::failed, "Backup encryption is already on; turn it off with the current password first");
    if (passcode_set()) out("Enter the passcode on the iPhone to confirm the new backup password.");
    auto [code, text] = change_password({}, password, out);
    if (code != 0)
      throw DeviceError(ErrorKind::failed, "The iPhone refused to turn backup encryption on" + (text.empty() ? "" : ": " + text));
  }

  bool encryption_disable(const std::string& password, const BackupOutput& out) override {
    // Already off returns true without starting the backup service. A refusal returns false
    // instead of throwing, unlike encryption_enable.
    if (!encryption_on()) return true;
    if (passcode_set()) out("Enter the passcode on the iPhone to confirm.");
    auto [code, text] = change_password(password, {}, out);
    return code == 0;
  }

  void backup(const BackupRequest& request, const BackupOutput& out) override {
    Json values = values_of(*link_, nullptr);
    std::string udid = link_->udid();
    // udid becomes a folder name below, so it is checked first.
    if (!is_device_id(udid)) throw DeviceError(ErrorKind::failed, "The iPhone reported an id that is not a device id: " + udid);
    bool encrypted = encryption_on();
    fs::path folder = request.dir / udid;
    write_info_plist(folder, values, udid);
    // A Snapshot folder left by a run that stopped makes the next one fail.
    std::error_code ec;
    // Errors are ignored; a missing Snapshot folder is the usual case.
    fs::remove_all(folder / "Snapshot", ec);

    out("Backup will be " + std::string(encrypted ? "encrypted." : "unencrypted."));
    if (values.value("PasswordProtected", false)) out("Waiting for the passcode to be entered on the iPhone...");
    // The Session is rooted at request.dir, while Info.plist was written in request.dir/udid.
    Session s(*link_, request.dir, out);
    PlistPtr opts(plist_new_dict());
    plist_dict_set_item(opts.get(), "ForceFullBackup", plist_new_bool(request.full ? 1 : 0));
    s.request("Backup", udid, opts.get());
    out(progress_line(0, 0));
    auto [code, text] = s.loop();
    if (code != 0) {
      std::string lower = text;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // 105: not enough space on this computer. The phone names no figures, so the host
      // gives the free space it reported and, as what was needed, the phone's used
      // storage (at least more than was free), in the sentence the backup tool reads.
      if (code == 105) throw DeviceError(ErrorKind::failed, space_sentence(s.last_free().value_or(free_space(request.dir))));
      // Other failures are sorted by their lower-cased text: "space" is failed, and "lock" or
      // "passcode" is not_trusted.
      if (lower.find("space") != std::string::npos)
        throw DeviceError(ErrorKind::failed, "Could not back up: " + text);
      if (lower.find("lock") != std::string::npos || lower.find("passcode") != std::string::npos)
        throw DeviceError(ErrorKind::not_trusted, "The iPhone locked during the backup. Unlock it and keep it unlocked: " + text);
      throw DeviceError(ErrorKind::failed, "The backup failed on the iPhone (error " + std::to_string(code) + ")" +
                                               (text.empty() ? "" : ": " + text));
    }
    out(progress_line(100, s.bytes_received()));
    // Filters run only after the phone finished, when the catalogue is complete.
    apply_filters(request, folder, out);
    out("Backup Successful: " + std::to_string(s.files_received()) + " files, " + std::to_string(s.bytes_received()) + " bytes.");
  }

  void restore(const RestoreRequest& request, const BackupOutput& out) override {
    // Checks run in order: the four files, a finished snapshot state, then the password. All of
    // them happen before the restore service is started.
    const fs::path folder = request.dir / request.source;
    // What the phone would refuse anyway is refused here, before it is touched.
    for (const char* name : {"Info.plist", "Manifest.plist", "Manifest.db", "Status.plist"})
      if (!fs::is_regular_file(folder / name))
        throw DeviceError(ErrorKind::failed, "The backup in " + folder.string() + " has no " + name);
    auto status = backup::read_plist_file(folder / "Status.plist");
    std::string state = backup::as_string(backup::dict_item(status.get(), "SnapshotState")).value_or("");
    if (state != "finished")
      throw DeviceError(ErrorKind::failed, "The backup is not complete (state: " + (state.empty() ? "unknown" : state) + ")");
    try {
      // Proves the password (and that the backup opens) on this computer first.
      (void)backup::Backup::open(folder, request.password);
    } catch (const backup::WrongPassword&) {
      throw DeviceError(ErrorKind::failed, "The backup password is not correct");
    } catch (const backup::PasswordRequired&) {
      throw DeviceError(ErrorKind::failed, "The backup is encrypted: its password is needed");
    } catch (const std::exception& e) {
      throw DeviceError(ErrorKind::failed, std::string("The backup cannot be read: ") + e.what());
    }
    std::string udid = link_->udid();
    // True only when the list was actually written; it is removed again only in that case, on
    // failure.
    bool apps_list = !request.skip_apps && put_restore_applications(folder);

    PlistPtr opts(plist_new_dict());
    // Every option is sent: the phone's backup agent takes a missing one as "yes".
    plist_dict_set_item(opts.get(), "RestoreSystemFiles", plist_new_bool(request.system ? 1 : 0));
    plist_dict_set_item(opts.get(), "RestoreShouldReboot", plist_new_bool(request.reboot ? 1 : 0));
    plist_dict_set_item(opts.get(), "RestoreDontCopyBackup", plist_new_bool(1));
    // Inverted: asking to restore settings sends RestorePreserveSettings false.
    plist_dict_set_item(opts.get(), "RestorePreserveSettings", plist_new_bool(request.settings ? 0 : 1));
    plist_dict_set_item(opts.get(), "RemoveItemsNotRestored", plist_new_bool(request.remove ? 1 : 0));
    // The password is sent only when one was given.
    if (!request.password.empty()) plist_dict_set_item(opts.get(), "Password", plist_new_string(request.password.c_str()));

    out("Restoring the backup of " + request.source + " to the iPhone " + udid + "...");
    std::pair<std::int64_t, std::string> result;
    try {
      Session s(*link_, request.dir, out);
      // request.source takes the place where backup passes udid a second time, naming the folder
      // under request.dir to restore from.
      if (mobilebackup2_send_request(s.client(), "Restore", udid.c_str(), request.source.c_str(), opts.get()) !=
          MOBILEBACKUP2_E_SUCCESS)
        throw DeviceError(ErrorKind::no_phone, std::string(GONE_TEXT) + " (restore request)");
      out(progress_line(0, 0, "sent"));
      result = s.loop();
    } catch (...) {
      // Any throw from the session removes the app list before it is rethrown.
      if (apps_list) remove_restore_applications();
      throw;
    }
    auto [code, text] = result;
    if (code != 0) {
      if (apps_list) remove_restore_applications();
      std::string lower = text;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower.find("lock") != std::string::npos || lower.find("passcode") != std::string::npos)
        throw DeviceError(ErrorKind::not_trusted, "The iPhone locked during the restore. Unlock it and keep it unlocked: " + text);
      // The phone's own sentence when it gave one (it names Find My, the password, ...).
      if (text.rfind("The iPhone", 0) == 0) throw DeviceError(ErrorKind::failed, text);
      throw DeviceError(ErrorKind::failed, "The iPhone refused the restore (error " + std::to_string(code) + ")" +
                                               (text.empty() ? "" : ": " + text));
    }
    // Ends at 100% with 0 bytes, because restore counts no bytes sent.
    out(progress_line(100, 0, "sent"));
  }

 private:
  // Reads all top-level values on each call.
  bool passcode_set() { return values_of(*link_, nullptr).value("PasswordProtected", false); }

  // used is capacity minus available, and only when capacity is larger; otherwise, or when the
  // read fails, it stays 0. needed is max(used, free + 1), so it always exceeds free: with
  // 5000000000 free and used 0, needed is 5000000001.
  std::string space_sentence(std::uint64_t free_bytes) {
    std::uint64_t used = 0;
    try {
      Json usage = values_of(*link_, "com.apple.disk_usage");
      auto num = [&](const char* k) { return usage.contains(k) && usage[k].is_number_unsigned() ? usage[k].get<std::uint64_t>() : 0; };
      if (num("TotalDataCapacity") > num("TotalDataAvailable")) used = num("TotalDataCapacity") - num("TotalDataAvailable");
    } catch (const DeviceError&) {
      // The figure is only a help to the technician; the refusal stands without it.
    }
    std::uint64_t needed = std::max(used, free_bytes + 1);
    return "Could not back up: the iPhone needs more than " + std::to_string(needed) +
           " bytes free for this backup, but the host reported " + std::to_string(free_bytes) +
           " bytes free. Not enough space.";
  }

  static constexpr const char* RESTORE_APPS = "/iTunesRestore/RestoreApplications.plist";

  // The apps of the backup, for the phone to reinstall once it has taken the data: written
  // through AFC as the list the phone looks for. False when the backup names none.
  bool put_restore_applications(const fs::path& folder) {
    auto info = backup::read_plist_file(folder / "Info.plist");
    plist_t apps = backup::dict_item(info.get(), "Applications");
    // No Applications entry, or an empty one, returns false and writes nothing.
    if (!apps || plist_get_node_type(apps) != PLIST_DICT || plist_dict_get_size(apps) == 0) return false;
    char* xml = nullptr;
    uint32_t len = 0;
    plist_to_xml(apps, &xml, &len);
    std::string bytes(xml ? xml : "", len);
    std::free(xml);
    with_afc([&](afc_client_t afc) {
      // The result is ignored, because the folder may already exist.
      afc_make_directory(afc, "/iTunesRestore");
      uint64_t handle = 0;
      if (afc_file_open(afc, RESTORE_APPS, AFC_FOPEN_WR, &handle) != AFC_E_SUCCESS)
        throw DeviceError(ErrorKind::failed, "The iPhone did not take the list of apps to reinstall");
      uint32_t written = 0;
      afc_error_t e = afc_file_write(afc, handle, bytes.data(), static_cast<uint32_t>(bytes.size()), &written);
      // The handle is closed before the write is checked. A short write counts as a refusal.
      afc_file_close(afc, handle);
      if (e != AFC_E_SUCCESS || written != bytes.size())
        throw DeviceError(ErrorKind::failed, "The iPhone did not take the list of apps to reinstall");
    });
    return true;
  }
  void remove_restore_applications() {
    try {
      // The removal's result is ignored; only errors from connecting are caught.
      with_afc([&](afc_client_t afc) { afc_remove_path(afc, RESTORE_APPS); });
    } catch (const DeviceError&) {
      // A phone that is gone keeps nothing to clean.
    }
  }
  // Opens a fresh AFC client for each call. The guard frees it on every exit, including a throw
  // from f.
  template <class F>
  void with_afc(F&& f) {
    lockdownd_service_descriptor_t svc = link_->start({"com.apple.afc"});
    afc_client_t afc = nullptr;
    afc_error_t e = afc_client_new(link_->device(), svc, &afc);
    lockdownd_service_descriptor_free(svc);
    if (e != AFC_E_SUCCESS || !afc) throw DeviceError(ErrorKind::failed, "Could not reach the file service on the iPhone");
    struct Free {
      afc_client_t a;
      ~Free() { afc_client_free(a); }
    } guard{afc};
    f(afc);
  }

  // Which passwords are given decides the change: only old turns encryption off, only new turns it
  // on. The scratch folder has a random name and is removed with its contents on return.
  std::pair<std::int64_t, std::string> change_password(const std::string& old_pw, const std::string& new_pw,
                                                       const BackupOutput& out) {
    // The loop needs a folder for any file the phone might ask for; none is kept.
    fs::path scratch = fs::temp_directory_path() / ("kelvarn-backup2-" + std::to_string(std::random_device{}()));
    fs::create_directories(scratch);
    struct Clean {
      fs::path p;
      ~Clean() {
        std::error_code ec;
        fs::remove_all(p, ec);
      }
    } clean{scratch};
    Session s(*link_, scratch, out);
    PlistPtr opts(plist_new_dict());
    plist_dict_set_item(opts.get(), "MessageName", plist_new_string("ChangePassword"));
    plist_dict_set_item(opts.get(), "TargetIdentifier", plist_new_string(link_->udid().c_str()));
    if (!old_pw.empty()) plist_dict_set_item(opts.get(), "OldPassword", plist_new_string(old_pw.c_str()));
    if (!new_pw.empty()) plist_dict_set_item(opts.get(), "NewPassword", plist_new_string(new_pw.c_str()));
    // The message name is null here; the operation is named by MessageName inside opts.
    s.send_message(nullptr, opts.get());
    return s.loop();
  }

  std::unique_ptr<Link> link_;
};

}  // namespace

// Opens the link for udid at once; the errors come from open_link.
std::unique_ptr<BackupService> make_usb_backup_service(const std::string& udid) {
  return std::make_unique<UsbBackupService>(udid);
}

}  // namespace kelvarn::device::usb

// The file services of a real phone: AFC on the media partition, and the crash-report
// copy area (crashreportmover moves fresh logs, crashreportcopymobile serves them by AFC).
#include <libimobiledevice/afc.h>
#include <libimobiledevice/service.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>

#include "tools/device/usb-internal.h"

namespace kelvarn::device::usb {
namespace {
namespace fs = std::filesystem;

// AFC reads in blocks of this size: large enough to keep the link busy, small enough to
// keep memory flat for a 4 GB video.
constexpr uint32_t READ_BLOCK = 256 * 1024;

// Splits on '/' and drops empty pieces, so leading, trailing and doubled slashes disappear:
// "//a//b/" gives {"a","b"} and "" gives nothing. The loop runs while i <= size, so the piece
// after the last slash is still taken when find falls back to size.
std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) parts.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// "/a/b" with no "." or empty parts; ".." is refused so no path climbs out of the service.
std::string normal_path(const std::string& path) {
  std::string out;
  for (const auto& part : split(path)) {
    // A ".." anywhere, even in "a/../a", is refused rather than resolved, and the error carries
    // the not_found kind.
    if (part == "..") throw DeviceError(ErrorKind::not_found, "Path not allowed on the iPhone: " + path);
    if (part == ".") continue;
    out += "/" + part;
  }
  // Traces: "a/./b" becomes "/a/b"; "", "/" and "./" all become "/", so callers can pass relative
  // or untidy paths.
  return out.empty() ? "/" : out;
}

// Keeps results in normal_path form: join("/", "x") is "/x", not "//x", and join("/a", "x") is
// "/a/x".
std::string join(const std::string& dir, const std::string& name) { return dir == "/" ? "/" + name : dir + "/" + name; }

// Maps an AFC result to a DeviceError kind. A missing object becomes not_found, transport-level
// codes become no_phone, and every other code becomes failed. The verb and path go into the text
// so the message reads like "... while reading /x".
DeviceError afc_error(afc_error_t e, const std::string& what, const std::string& path) {
  switch (e) {
    case AFC_E_OBJECT_NOT_FOUND:
      return DeviceError(ErrorKind::not_found, "No such file or folder on the iPhone: " + path);
    case AFC_E_MUX_ERROR:
    case AFC_E_SERVICE_NOT_CONNECTED:
    case AFC_E_NOT_ENOUGH_DATA:
      // These three codes come from the link rather than from the file service, so they are
      // reported with the shared GONE_TEXT as a lost phone.
      return DeviceError(ErrorKind::no_phone, std::string(GONE_TEXT) + " while " + what + " " + path);
    case AFC_E_PERM_DENIED:
      // One path refused (a link out of the media partition, a system folder); the service
      // itself still serves.
      return DeviceError(ErrorKind::failed, "The iPhone does not allow " + what + " " + path);
    case AFC_E_DIR_NOT_EMPTY:
      return DeviceError(ErrorKind::failed, "Folder not empty on the iPhone: " + path);
    default:
      return DeviceError(ErrorKind::failed, "The iPhone failed " + what + " " + path + " (AFC error " + std::to_string(e) + ")");
  }
}

// A FileService over one AFC client that it owns. Every public call passes its path through
// normal_path before anything reaches the phone. service_ is only stored.
class AfcFiles final : public FileService {
 public:
  // Takes ownership of afc: the destructor frees it, so the client must not be freed anywhere
  // else.
  AfcFiles(afc_client_t afc, std::string service) : afc_(afc), service_(std::move(service)) {}
  ~AfcFiles() override {
    if (afc_) afc_client_free(afc_);
  }

  std::vector<std::string> list_directory(const std::string& path) override {
    std::string p = normal_path(path);
    char** list = nullptr;
    // On success the library fills a NULL-terminated array of names. That array is released with
    // afc_dictionary_free, and so is a partly filled one on failure.
    afc_error_t e = afc_read_directory(afc_, p.c_str(), &list);
    if (e != AFC_E_SUCCESS) {
      if (list) afc_dictionary_free(list);
      // An empty crash-log area or media partition may have no root entry at all.
      if (e == AFC_E_OBJECT_NOT_FOUND && p == "/") return {};
      throw afc_error(e, "listing", p);
    }
    std::vector<std::string> names;
    for (char** it = list; it && *it; ++it) {
      std::string n = *it;
      // "." and ".." are dropped, and so is any name containing a slash. Callers can then join
      // each name to its folder without leaving it or looping.
      if (n == "." || n == ".." || n.empty() || n.find('/') != std::string::npos) continue;
      names.push_back(n);
    }
    if (list) afc_dictionary_free(list);
    return names;
  }

  // Returns full paths in depth-first order, each folder before its contents. For example, "/"
  // holding folder "A" with file "b" yields "/A", then "/A/b".
  std::vector<std::string> list_tree(const std::string& path) override {
    std::vector<std::string> out;
    walk(normal_path(path), out, 0);
    return out;
  }

  FileInfo stat(const std::string& path) override {
    std::string p = normal_path(path);
    char** kv = nullptr;
    // The file info comes back as one flat NULL-terminated array of strings: key, value, key,
    // value.
    afc_error_t e = afc_get_file_info(afc_, p.c_str(), &kv);
    if (e != AFC_E_SUCCESS || !kv) {
      if (kv) afc_dictionary_free(kv);
      // A success that returns no array is reported as a missing path.
      throw afc_error(e == AFC_E_SUCCESS ? AFC_E_OBJECT_NOT_FOUND : e, "reading", p);
    }
    FileInfo info;
    // Steps two strings at a time and stops at the first missing key or value. Keys not named
    // below are ignored, and absent ones leave their FileInfo fields at their defaults.
    for (char** it = kv; it[0] && it[1]; it += 2) {
      std::string key = it[0];
      const char* value = it[1];
      if (key == "st_size") info.st_size = std::strtoull(value, nullptr, 10);
      else if (key == "st_ifmt") info.st_ifmt = value;
      else if (key == "st_mtime") info.st_mtime_ns = std::strtoll(value, nullptr, 10);
      else if (key == "st_birthtime") info.st_birthtime_ns = std::strtoll(value, nullptr, 10);
    }
    afc_dictionary_free(kv);
    return info;
  }

  std::string read_file(const std::string& path) override {
    std::string out;
    // Keeps the whole file in memory; read_file_chunks and read_file_to hold only one block at a
    // time.
    read_file_chunks(path, [&](std::string_view b) { out.append(b); });
    return out;
  }

  void read_file_chunks(const std::string& path, const std::function<void(std::string_view)>& sink) override {
    std::string p = normal_path(path);
    // stat comes first for two reasons: a folder is refused before anything is opened, and the
    // size it reports is the length the read must reach below.
    FileInfo info = stat(p);
    if (!info.is_file()) throw DeviceError(ErrorKind::failed, "Not a file on the iPhone: " + p);
    uint64_t handle = 0;
    afc_error_t e = afc_file_open(afc_, p.c_str(), AFC_FOPEN_RDONLY, &handle);
    if (e != AFC_E_SUCCESS) throw afc_error(e, "opening", p);
    // One buffer is reused for every block. The view handed to sink points into it and is
    // overwritten by the next read, so sink must copy what it keeps.
    std::string buf(READ_BLOCK, '\0');
    std::uint64_t got_total = 0;
    try {
      for (;;) {
        uint32_t got = 0;
        e = afc_file_read(afc_, handle, buf.data(), READ_BLOCK, &got);
        if (e != AFC_E_SUCCESS) throw afc_error(e, "reading", p);
        // A successful read of zero bytes marks the end of the file.
        if (got == 0) break;
        got_total += got;
        sink(std::string_view(buf.data(), got));
      }
    } catch (...) {
      // Any exception, from AFC or from sink, closes the handle before it is rethrown.
      afc_file_close(afc_, handle);
      throw;
    }
    // sink has already received every byte read so far. When the count falls short of the stat
    // size, the caller holds partial data when the error arrives. For example, a 10 MB file that
    // stops at 6 MB throws no_phone after 6 MB were handed over.
    afc_file_close(afc_, handle);
    // A file that ends early means the link broke mid-way; never hand out a short copy.
    if (got_total < info.st_size)
      throw DeviceError(ErrorKind::no_phone, std::string(GONE_TEXT) + " while reading " + p + " (got " +
                                                 std::to_string(got_total) + " of " + std::to_string(info.st_size) +
                                                 " bytes)");
  }

  void read_file_to(const std::string& path, const fs::path& local) override {
    // The time stamp is set only after the write, because writing the local file changes its
    // modification time.
    stream_to_local_file(*this, path, local);
    // Keep the phone's time stamp, as a copy from the phone does.
    FileInfo info = stat(path);
    // A zero mtime leaves the local file's own time in place. Otherwise 1700000000123456789 ns
    // splits into tv_sec 1700000000 and tv_nsec 123456789, and both access and modification times
    // are set to it.
    if (info.st_mtime_ns > 0) {
      struct timespec times[2];
      times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(info.st_mtime_ns / 1000000000);
      times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(info.st_mtime_ns % 1000000000);
      ::utimensat(AT_FDCWD, local.c_str(), times, 0);
    }
  }

  void remove(const std::string& path) override {
    std::string p = normal_path(path);
    // "", "." and "/" all normalise to "/" and are refused here before the phone is asked. A
    // folder that still holds entries can come back as AFC_E_DIR_NOT_EMPTY.
    if (p == "/") throw DeviceError(ErrorKind::failed, "The root folder cannot be removed");
    afc_error_t e = afc_remove_path(afc_, p.c_str());
    if (e != AFC_E_SUCCESS) throw afc_error(e, "removing", p);
  }

 // Lets AfcCrashReports make calls that FileService lacks, such as recursive removal, on the same
 // client. Ownership stays with this object.
 [[nodiscard]] afc_client_t afc() const { return afc_; }

 private:
  // Costs one listing per folder plus one stat per entry, each a round trip to the phone.
  void walk(const std::string& dir, std::vector<std::string>& out, int depth) {
    // Deep enough for any real folder tree; a loop of links stops here.
    if (depth > 64) return;
    for (const auto& name : list_directory(dir)) {
      std::string p = join(dir, name);
      out.push_back(p);
      FileInfo info = stat(p);
      if (info.is_dir()) walk(p, out, depth + 1);
    }
  }

  afc_client_t afc_;
  std::string service_;
};

// Pairs the copy-area AFC client, held in files_, with the link it came from. flush uses the link
// to start a separate service; every file call goes to files_.
class AfcCrashReports final : public CrashReportService {
 public:
  // files_ takes ownership of afc and frees it.
  AfcCrashReports(LinkPtr link, afc_client_t afc) : files_(afc, "crash"), link_(std::move(link)) {}

  void flush() override {
    // The mover moves fresh logs into the copy area and says "ping" when it is done.
    lockdownd_service_descriptor_t svc = link_->start({"com.apple.crashreportmover"});
    service_client_t client = nullptr;
    service_error_t e = service_client_new(link_->device(), svc, &client);
    // The descriptor is needed only to open the client, so it is freed right away, whether or not
    // that succeeded.
    lockdownd_service_descriptor_free(svc);
    if (e != SERVICE_E_SUCCESS) throw DeviceError(ErrorKind::failed, "Could not reach the crash-log mover on the iPhone");
    std::string got;
    // Makes at most 10 receives of up to 16 bytes with 2000 ms timeouts, so a silent mover is
    // waited on for about 20 s, and timeouts count as tries. Bytes pile up in got, so a "ping"
    // split across two reads is still found.
    for (int i = 0; i < 10 && got.find("ping") == std::string::npos; ++i) {
      char buf[16];
      uint32_t n = 0;
      e = service_receive_with_timeout(client, buf, sizeof buf, &n, 2000);
      // Any error other than a timeout ends the wait early and stays in e, which picks the error
      // kind below.
      if (e != SERVICE_E_SUCCESS && e != SERVICE_E_TIMEOUT) break;
      got.append(buf, n);
    }
    service_client_free(client);
    // e holds the result of the last receive. A mux error there is reported as a lost phone;
    // running out of tries, where e is SERVICE_E_TIMEOUT, is reported as failed.
    if (got.find("ping") == std::string::npos)
      throw DeviceError(e == SERVICE_E_MUX_ERROR ? ErrorKind::no_phone : ErrorKind::failed,
                        "The iPhone did not finish moving its crash logs");
  }

  // Empties the folder but keeps the folder itself, removing each child together with its
  // contents. A child already gone (not found) is skipped, so clearing twice does not fail.
  void clear(const std::string& path) override {
    std::string p = normal_path(path);
    for (const auto& name : list_directory(p)) {
      std::string child = join(p, name);
      afc_error_t e = afc_remove_path_and_contents(files_.afc(), child.c_str());
      if (e != AFC_E_SUCCESS && e != AFC_E_OBJECT_NOT_FOUND) throw afc_error(e, "removing", child);
    }
  }

  // The copy area is plain AFC.
  std::vector<std::string> list_directory(const std::string& path) override { return files_.list_directory(path); }
  // Both services normalise paths the same way because the same AfcFiles serves them.
  std::vector<std::string> list_tree(const std::string& path) override { return files_.list_tree(path); }
  FileInfo stat(const std::string& path) override { return files_.stat(path); }
  std::string read_file(const std::string& path) override { return files_.read_file(path); }
  void read_file_chunks(const std::string& path, const std::function<void(std::string_view)>& sink) override {
    files_.read_file_chunks(path, sink);
  }
  void read_file_to(const std::string& path, const fs::path& local) override { files_.read_file_to(path, local); }
  void remove(const std::string& path) override { files_.remove(path); }

 private:
  AfcFiles files_;
  LinkPtr link_;
};

// Starts the named service through the link and opens an AFC client on it. The caller owns the
// returned client. Only the first name appears in the error text.
afc_client_t afc_on(Link& link, std::initializer_list<const char*> names) {
  lockdownd_service_descriptor_t svc = link.start(names);
  afc_client_t afc = nullptr;
  afc_error_t e = afc_client_new(link.device(), svc, &afc);
  lockdownd_service_descriptor_free(svc);
  if (e != AFC_E_SUCCESS || !afc) throw afc_error(e, "connecting to", *names.begin());
  return afc;
}

}  // namespace

// The general file service; the returned object owns its AFC client.
std::unique_ptr<FileService> make_afc(const LinkPtr& link) {
  return std::make_unique<AfcFiles>(afc_on(*link, {"com.apple.afc"}), "afc");
}

// The crash-log copy area; the link is kept too, because flush needs it to start the mover.
std::unique_ptr<CrashReportService> make_crash_reports(const LinkPtr& link) {
  return std::make_unique<AfcCrashReports>(link, afc_on(*link, {"com.apple.crashreportcopymobile"}));
}

}  // namespace kelvarn::device::usb

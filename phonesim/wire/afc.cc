// AFC, the phone's file protocol: com.apple.afc serves media/, and
// com.apple.crashreportcopymobile serves crash/ (after com.apple.crashreportmover has
// moved fresh logs there). Every path stays inside its folder: ".." parts and links are
// refused, as the phone's sandbox does.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>

#include "phonesim/sim-file-service.h"
#include "phonesim/wire/service-util.h"
#include "phonesim/wire/services.h"

namespace kelvarn::device::sim::wire {
namespace fs = std::filesystem;

namespace {

// Operation codes carried in the header's last 8-byte field; handle() has a case for each of
// these, and any other code is answered with E_UNKNOWN_PACKET_TYPE and ends the session.
enum : std::uint64_t {
  OP_STATUS = 1, OP_DATA = 2, OP_READ_DIR = 3, OP_REMOVE_PATH = 8, OP_MAKE_DIR = 9, OP_GET_FILE_INFO = 0x0A,
  OP_GET_DEVINFO = 0x0B, OP_FILE_OPEN = 0x0D, OP_FILE_OPEN_RES = 0x0E, OP_FILE_READ = 0x0F, OP_FILE_WRITE = 0x10,
  OP_FILE_SEEK = 0x11, OP_FILE_TELL = 0x12, OP_FILE_TELL_RES = 0x13, OP_FILE_CLOSE = 0x14, OP_FILE_SET_SIZE = 0x15,
  OP_RENAME_PATH = 0x18, OP_FILE_LOCK = 0x1B, OP_REMOVE_PATH_AND_CONTENTS = 0x22,
};
// Status codes sent back in an OP_STATUS reply; an AfcError carries one of them out of handle() to
// run(), which turns it into that reply.
enum : std::uint64_t {
  E_SUCCESS = 0, E_UNKNOWN = 1, E_OP_HEADER_INVALID = 2, E_READ = 4, E_WRITE = 5, E_UNKNOWN_PACKET_TYPE = 6,
  E_INVALID_ARG = 7, E_NOT_FOUND = 8, E_IS_DIR = 9, E_PERM_DENIED = 10, E_TOO_MUCH_DATA = 13,
  E_EXISTS = 16, E_DIR_NOT_EMPTY = 33,
};
// Compared against the first 8 bytes of every incoming header and written at the start of every
// reply.
constexpr char MAGIC[] = "CFA6LPAA";
// Hosts read in 64 KiB to 1 MiB blocks and write 32 KiB; a packet above this is refused.
constexpr std::uint64_t MAX_PACKET = 8u << 20;
// Upper bound on one OP_FILE_READ: a host asking for more gets at most this many bytes and must
// read again.
constexpr std::uint64_t MAX_READ = 4u << 20;

// Little-endian: p[7] is shifted in first, so p[0] ends up as the lowest byte; the bytes 01 00 00
// 00 00 00 00 00 give 1.
std::uint64_t le64(const char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}
// The inverse of le64: lowest byte first, always exactly 8 bytes appended.
void put_le64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Thrown inside handle() to end one request with an AFC status; the session goes on with the next
// packet.
struct AfcError {
  std::uint64_t code;
};

// An open handle: the descriptor and the normalised phone path, which is the path a read is logged
// under.
struct OpenFile {
  int fd;
  std::string path;
};

// One AFC session over one stream, serving `root_` as "/"; it runs until the stream fails or a
// WireError leaves run().
class Afc {
 public:
  Afc(WireStream& s, const PhoneFolder& phone, fs::path root, std::string service)
      : s_(s), phone_(phone), root_(std::move(root)), service_(std::move(service)) {}
  // Handles the host never closed are closed here, so a dropped connection leaves no descriptors
  // open.
  ~Afc() {
    for (auto& [h, f] : files_) ::close(f.fd);
  }

  // The header holds magic, entire length, header-plus-params length, request number and
  // operation, 8 bytes each. Params take this_len - 40 bytes and the payload entire - this_len;
  // for example entire 48 and this_len 48 mean 8 bytes of params and no payload.
  void run() {
    for (;;) {
      char h[40];
      s_.read_exact(h, 40, "an AFC header");
      if (std::string_view(h, 8) != std::string_view(MAGIC, 8)) throw WireError("AFC: bad magic");
      std::uint64_t entire = le64(h + 8), this_len = le64(h + 16), num = le64(h + 24), op = le64(h + 32);
      if (this_len < 40 || entire < this_len || entire > MAX_PACKET) throw WireError("AFC: bad packet lengths");
      std::string params(this_len - 40, '\0');
      if (!params.empty()) s_.read_exact(params.data(), params.size(), "AFC parameters");
      std::string payload(entire - this_len, '\0');
      if (!payload.empty()) s_.read_exact(payload.data(), payload.size(), "an AFC payload");
      // Every reply, error statuses included, echoes the number of the request it answers.
      num_ = num;
      try {
        handle(op, params, payload);
      } catch (const AfcError& e) {
        status(e.code);
      } catch (const DeviceError&) {
        status(E_NOT_FOUND);
      }
    }
  }

 private:
  // Entire length counts params and payload, the second length only header and params; the payload
  // goes in a second write. A 3-byte payload with no params gives 43 and 40.
  void reply(std::uint64_t op, const std::string& params, const std::string& payload = {}) {
    std::string out(MAGIC, 8);
    put_le64(out, 40 + params.size() + payload.size());
    put_le64(out, 40 + params.size());
    put_le64(out, num_);
    put_le64(out, op);
    out += params;
    s_.write_all(out);
    if (!payload.empty()) s_.write_all(payload);
  }
  void status(std::uint64_t code) {
    std::string p;
    put_le64(p, code);
    reply(OP_STATUS, p);
  }
  void data(const std::string& bytes) { reply(OP_DATA, {}, bytes); }

  // Reads a NUL-terminated string starting at `from`; without a NUL the rest of params is taken,
  // and a `from` past the end is an invalid argument.
  static std::string c_string(const std::string& params, std::size_t from = 0) {
    if (from > params.size()) throw AfcError{E_INVALID_ARG};
    std::size_t end = params.find('\0', from);
    return params.substr(from, end == std::string::npos ? std::string::npos : end - from);
  }

  // Inside the root, no "..", no link anywhere on the way. With `link_itself` the last
  // part may be a link: its own details and its removal, as AFC gives them, never what it
  // points to.
  fs::path resolve(const std::string& path, bool link_itself = false) const {
    // normal_phone_path throws on a ".." part; here that becomes E_PERM_DENIED.
    std::string norm;
    try {
      norm = normal_phone_path(path);
    } catch (const std::exception&) {
      throw AfcError{E_PERM_DENIED};
    }
    fs::path local = root_;
    std::error_code ec;
    // Each folder on the way is tested before the next part is appended, so a link at any depth is
    // refused. For "/a/b" the root and root/a are tested here, and root/a/b below.
    for (const auto& part : fs::path(norm).relative_path()) {
      if (fs::is_symlink(local, ec)) throw AfcError{E_PERM_DENIED};
      local /= part;
    }
    if (!link_itself && fs::is_symlink(local, ec)) throw AfcError{E_PERM_DENIED};
    return local;
  }

  // The handle is the first 8 bytes of params; an unknown or already closed handle is an invalid
  // argument.
  OpenFile& file(const std::string& params) {
    if (params.size() < 8) throw AfcError{E_INVALID_ARG};
    auto it = files_.find(le64(params.data()));
    if (it == files_.end()) throw AfcError{E_INVALID_ARG};
    return it->second;
  }

  // Builds NUL-separated pairs: {{"a", "1"}} gives "a\0" "1\0".
  static std::string kv(std::initializer_list<std::pair<std::string, std::string>> items) {
    std::string out;
    for (const auto& [k, v] : items) out += k + '\0' + v + '\0';
    return out;
  }

  void handle(std::uint64_t op, const std::string& params, const std::string& payload) {
    std::error_code ec;
    switch (op) {
      case OP_READ_DIR: {
        fs::path dir = resolve(c_string(params));
        if (!fs::is_directory(dir, ec)) throw AfcError{fs::exists(dir, ec) ? E_INVALID_ARG : E_NOT_FOUND};
        // A listing always starts with "." and "..", then the entries sorted by name.
        std::string out = std::string(".") + '\0' + ".." + '\0';
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        for (const auto& n : names) out += n + '\0';
        data(out);
        return;
      }
      case OP_GET_FILE_INFO: {
        // With link_itself, lstat describes a link itself rather than its target.
        fs::path p = resolve(c_string(params), true);
        struct stat st{};
        if (::lstat(p.c_str(), &st) != 0) throw AfcError{E_NOT_FOUND};
        std::string target;
        if (S_ISLNK(st.st_mode)) target = fs::read_symlink(p, ec).string();
        auto ns = [](const timespec& t) {
          // Seconds and nanoseconds folded into one nanosecond count; the birth time reports the
          // modification time as well.
          return std::to_string(static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec);
        };
        // Directories report size 0, and anything that is neither a directory nor a regular file
        // is reported as S_IFLNK.
        data(kv({{"st_size", std::to_string(S_ISDIR(st.st_mode) ? 0 : st.st_size)},
                 {"st_blocks", std::to_string(st.st_blocks)},
                 {"st_nlink", std::to_string(st.st_nlink)},
                 {"st_ifmt", S_ISDIR(st.st_mode) ? "S_IFDIR" : S_ISREG(st.st_mode) ? "S_IFREG" : "S_IFLNK"},
                 {"st_mtime", ns(st.st_mtim)},
                 {"st_birthtime", ns(st.st_mtim)}}) +
             (S_ISLNK(st.st_mode) ? kv({{"LinkTarget", target}}) : std::string()));
        return;
      }
      case OP_GET_DEVINFO: {
        // Total and free space come from the disk_usage domain, 0 when it is missing.
        Json du = phone_.read_json("lockdown-domains.json").value("com.apple.disk_usage", Json::object());
        data(kv({{"Model", phone_.lockdown().value("ProductType", "iPhone")},
                 {"FSTotalBytes", std::to_string(du.value("TotalDataCapacity", std::uint64_t{0}))},
                 {"FSFreeBytes", std::to_string(du.value("TotalDataAvailable", std::uint64_t{0}))},
                 {"FSBlockSize", "4096"}}));
        return;
      }
      case OP_FILE_OPEN: {
        // Params hold an 8-byte mode and then the path starting at byte 8.
        if (params.size() < 9) throw AfcError{E_INVALID_ARG};
        std::uint64_t mode = le64(params.data());
        std::string phone_path = c_string(params, 8);
        fs::path p = resolve(phone_path);
        // AFC open modes 1 to 6 as POSIX flags; only mode 1 is read-only, and only mode 1 counts
        // as a read for pulled_after_reads and the read log.
        static const std::map<std::uint64_t, int> FLAGS = {
            {1, O_RDONLY}, {2, O_RDWR | O_CREAT}, {3, O_WRONLY | O_CREAT | O_TRUNC}, {4, O_RDWR | O_CREAT | O_TRUNC},
            {5, O_WRONLY | O_APPEND | O_CREAT}, {6, O_RDWR | O_APPEND | O_CREAT}};
        auto f = FLAGS.find(mode);
        if (f == FLAGS.end()) throw AfcError{E_INVALID_ARG};
        if (fs::is_directory(p, ec)) throw AfcError{E_IS_DIR};
        // Tested before the file is opened, so once the phone counts as pulled no further read is
        // opened or logged.
        if (mode == 1 && pulled_after_reads(phone_)) {
          // The cable is pulled: the host's end of every connection breaks at once.
          ::shutdown(s_.fd(), SHUT_RDWR);
          throw WireClosed();
        }
        // O_NOFOLLOW makes the open fail on a link at the last part, even one made after resolve
        // checked the path.
        int fd = ::open(p.c_str(), f->second | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) throw AfcError{errno == ENOENT ? E_NOT_FOUND : E_PERM_DENIED};
        // Handles count up from 1 and are not reused within a session.
        std::uint64_t handle = next_handle_++;
        files_[handle] = {fd, normal_phone_path(phone_path)};
        if (mode == 1) phone_.log_file_read(service_, files_[handle].path);
        std::string out;
        put_le64(out, handle);
        reply(OP_FILE_OPEN_RES, out);
        return;
      }
      case OP_FILE_READ: {
        OpenFile& f = file(params);
        if (params.size() < 16) throw AfcError{E_INVALID_ARG};
        // The reply carries what read() returned, possibly fewer bytes than asked; an empty data
        // reply means end of file.
        std::uint64_t want = std::min<std::uint64_t>(le64(params.data() + 8), MAX_READ);
        std::string buf(want, '\0');
        ssize_t got = ::read(f.fd, buf.data(), want);
        if (got < 0) throw AfcError{E_READ};
        buf.resize(static_cast<std::size_t>(got));
        data(buf);
        return;
      }
      case OP_FILE_WRITE: {
        OpenFile& f = file(params);
        const char* p = payload.data();
        std::size_t left = payload.size();
        // write() may take only part of the buffer, so it loops; a zero or failed write is
        // E_WRITE.
        while (left > 0) {
          ssize_t put = ::write(f.fd, p, left);
          if (put <= 0) throw AfcError{E_WRITE};
          p += put;
          left -= static_cast<std::size_t>(put);
        }
        status(E_SUCCESS);
        return;
      }
      case OP_FILE_SEEK: {
        OpenFile& f = file(params);
        if (params.size() < 24) throw AfcError{E_INVALID_ARG};
        std::uint64_t whence = le64(params.data() + 8);
        auto offset = static_cast<std::int64_t>(le64(params.data() + 16));
        // whence 0 and 1 map to SEEK_SET and SEEK_CUR and any other value to SEEK_END; the offset
        // is taken as signed so a negative offset from the end works.
        int w = whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : SEEK_END;
        if (::lseek(f.fd, offset, w) < 0) throw AfcError{E_INVALID_ARG};
        status(E_SUCCESS);
        return;
      }
      case OP_FILE_TELL: {
        OpenFile& f = file(params);
        std::string out;
        put_le64(out, static_cast<std::uint64_t>(::lseek(f.fd, 0, SEEK_CUR)));
        reply(OP_FILE_TELL_RES, out);
        return;
      }
      case OP_FILE_SET_SIZE: {
        OpenFile& f = file(params);
        if (params.size() < 16 || ::ftruncate(f.fd, static_cast<off_t>(le64(params.data() + 8))) != 0)
          throw AfcError{E_INVALID_ARG};
        status(E_SUCCESS);
        return;
      }
      // Locking only checks that the handle exists; no lock is taken.
      case OP_FILE_LOCK:
        file(params);
        status(E_SUCCESS);
        return;
      case OP_FILE_CLOSE: {
        OpenFile& f = file(params);
        ::close(f.fd);
        // Erased after close, so file() rejects the handle from now on.
        files_.erase(le64(params.data()));
        status(E_SUCCESS);
        return;
      }
      case OP_MAKE_DIR: {
        fs::create_directories(resolve(c_string(params)), ec);
        status(ec ? E_PERM_DENIED : E_SUCCESS);
        return;
      }
      case OP_REMOVE_PATH:
      case OP_REMOVE_PATH_AND_CONTENTS: {
        // Normalised first so that other spellings of the root, such as "//", are recognised and
        // refused.
        std::string phone_path = normal_or_denied(c_string(params));
        // A plain remove may act on a link itself; removal with contents refuses a link even at
        // the last part.
        fs::path p = resolve(phone_path, op == OP_REMOVE_PATH);
        if (phone_path == "/") throw AfcError{E_PERM_DENIED};
        if (!fs::exists(fs::symlink_status(p, ec))) throw AfcError{E_NOT_FOUND};
        std::uintmax_t bytes = 0;
        // Bytes are counted before removal and given back to the phone's free space afterwards; a
        // link counts as 0.
        if (fs::is_regular_file(fs::symlink_status(p, ec))) bytes = fs::file_size(p, ec);
        if (op == OP_REMOVE_PATH) {
          if (fs::is_directory(p, ec) && !fs::is_empty(p, ec)) throw AfcError{E_DIR_NOT_EMPTY};
          fs::remove(p, ec);
        } else {
          // Adds the sizes of the regular files below the removed folder.
          for (const auto& e : fs::recursive_directory_iterator(p, ec))
            if (e.is_regular_file()) bytes += e.file_size();
          fs::remove_all(p, ec);
        }
        if (ec) throw AfcError{E_PERM_DENIED};
        if (bytes) phone_.adjust_free_space(static_cast<std::int64_t>(bytes));
        phone_.log_event("remove " + service_ + " " + phone_path);
        status(E_SUCCESS);
        return;
      }
      case OP_RENAME_PATH: {
        std::string from = c_string(params);
        // The second path starts right after the first one's NUL.
        std::string to = c_string(params, from.size() + 1);
        fs::rename(resolve(from), resolve(to), ec);
        status(ec ? E_NOT_FOUND : E_SUCCESS);
        return;
      }
      default:
        // The status goes out first so the host sees the reason, then the session ends.
        status(E_UNKNOWN_PACKET_TYPE);
        throw WireError("AFC: unknown operation " + std::to_string(op));
    }
  }

  static std::string normal_or_denied(const std::string& path) {
    try {
      return normal_phone_path(path);
    } catch (const std::exception&) {
      throw AfcError{E_PERM_DENIED};
    }
  }

  WireStream& s_;
  const PhoneFolder& phone_;
  fs::path root_;
  std::string service_;
  std::uint64_t num_ = 0;
  std::uint64_t next_handle_ = 1;
  std::map<std::uint64_t, OpenFile> files_;
};

}  // namespace

// Creates media/ if absent so a fresh phone serves an empty root; errors here are ignored.
void run_afc(WireStream& s, const PhoneFolder& phone) {
  std::error_code ec;
  fs::create_directories(phone.media_dir(), ec);
  Afc(s, phone, phone.media_dir(), "afc").run();
}

void run_crash_copy(WireStream& s, const PhoneFolder& phone) {
  std::error_code ec;
  fs::create_directories(phone.crash_dir(), ec);
  Afc(s, phone, phone.crash_dir(), "crash").run();
}

// The crash reports are flushed into crash/ before the answer, so the 4-byte "ping" tells the host
// the move has finished.
void run_crash_mover(WireStream& s, const PhoneFolder& phone) {
  sim_phone(phone)->crash_reports()->flush();
  s.write_all("ping", 4);
}

}  // namespace kelvarn::device::sim::wire

// AFC as a simulated phone answers it: one folder of the phone folder served as "/".
#include "phonesim/sim-file-service.h"

#include <algorithm>
#include <fstream>
#include <random>

namespace kelvarn::device::sim {
namespace fs = std::filesystem;

namespace {

// Each call to a read sink gets at most this many bytes (1 MiB).
constexpr size_t BLOCK = 1 << 20;

// Empty parts and "." are dropped, but ".." is kept so that callers can reject it. The loop runs
// while i <= size so that the last part is read too. Example: "/a//./b/" gives ["a", "b"].
std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (!part.empty() && part != ".") parts.push_back(part);
    i = j + 1;
  }
  return parts;
}

// Converts from the file clock to the system clock, giving nanoseconds since the Unix epoch.
std::int64_t to_ns(fs::file_time_type t) {
  auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count();
}

// Any other type, including unknown, is reported as a regular file.
std::string ifmt_of(fs::file_type t) {
  switch (t) {
    case fs::file_type::regular:
      return "S_IFREG";
    case fs::file_type::directory:
      return "S_IFDIR";
    case fs::file_type::symlink:
      return "S_IFLNK";
    case fs::file_type::block:
      return "S_IFBLK";
    case fs::file_type::character:
      return "S_IFCHR";
    case fs::file_type::fifo:
      return "S_IFIFO";
    case fs::file_type::socket:
      return "S_IFSOCK";
    default:
      return "S_IFREG";
  }
}

DeviceError not_found(const std::string& path) {
  return DeviceError(ErrorKind::not_found, "No such file or folder on the iPhone: " + path);
}

// A link counts 0 and a regular file counts its size. A folder sums the regular, non-link files
// below it, and an error ends the walk early with the partial total.
std::uint64_t tree_bytes(const fs::path& p) {
  std::error_code ec;
  if (fs::is_symlink(p, ec)) return 0;
  if (fs::is_regular_file(p, ec)) return fs::file_size(p, ec);
  std::uint64_t total = 0;
  for (fs::recursive_directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) total += it->file_size(ec);
  }
  return total;
}

}  // namespace

// Any ".." is refused outright rather than resolved. Example: "a/./b/" becomes "/a/b", and "" or
// "/" becomes "/".
std::string normal_phone_path(const std::string& path) {
  std::string out;
  for (const auto& part : split(path)) {
    if (part == "..") throw DeviceError(ErrorKind::not_found, "Path not allowed on the iPhone: " + path);
    out += "/" + part;
  }
  return out.empty() ? "/" : out;
}

// Active only when unplug_after_reads is an unsigned number. The count leaves out lockdown reads,
// and the current read is not yet logged when it is taken. Example: with a limit of 3, three reads
// succeed and the fourth turns the phone "Off"; with a limit of 0, the first read fails.
bool pulled_after_reads(const PhoneFolder& phone) {
  Json d = phone.device();
  if (!d.contains("unplug_after_reads") || !d["unplug_after_reads"].is_number_unsigned()) return false;
  if (phone.mode() == "Off") return true;
  auto reads = phone.file_reads();
  auto files = static_cast<std::uint64_t>(
      std::count_if(reads.begin(), reads.end(), [](const std::string& r) { return !r.starts_with("lockdown "); }));
  if (files < d["unplug_after_reads"].get<std::uint64_t>()) return false;
  phone.set_mode("Off");
  return true;
}

SimFileService::SimFileService(PhoneFolder phone, fs::path root, std::string service)
    : phone_(std::move(phone)), root_(std::move(root)), service_(std::move(service)) {}

// Each step is checked, the last one included, so a link anywhere on the path is refused. The
// result may not exist yet.
fs::path SimFileService::resolve(const std::string& path) const {
  fs::path local = root_;
  std::error_code ec;
  for (const auto& part : split(normal_phone_path(path))) {
    local /= part;
    if (fs::is_symlink(local, ec)) throw DeviceError(ErrorKind::failed, "Links are not followed: " + path);
  }
  return local;
}

std::vector<std::string> SimFileService::list_directory(const std::string& path) {
  fs::path dir = resolve(path);
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    // A phone without any crash logs or media still has the service's root.
    if (normal_phone_path(path) == "/") return {};
    throw not_found(path);
  }
  if (!fs::is_directory(dir, ec)) throw DeviceError(ErrorKind::failed, "Not a folder on the iPhone: " + path);
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) throw DeviceError(ErrorKind::failed, "Cannot list " + path + ": " + ec.message());
  std::sort(names.begin(), names.end());
  return names;
}

// Depth first, each folder's names sorted and a folder listed before its contents. A linked folder
// is listed but not entered, and a listing error ends that folder quietly. Example: "/DCIM", then
// "/DCIM/100APPLE". The "/" prefix is special-cased to avoid "//".
void SimFileService::list_into(const fs::path& dir, const std::string& prefix, std::vector<std::string>& out) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string p = prefix == "/" ? "/" + name : prefix + "/" + name;
    out.push_back(p);
    fs::path local = dir / name;
    if (!fs::is_symlink(local, ec) && fs::is_directory(local, ec)) list_into(local, p, out);
  }
}

std::vector<std::string> SimFileService::list_tree(const std::string& path) {
  std::string norm = normal_phone_path(path);
  fs::path dir = resolve(norm);
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    if (norm == "/") return {};
    throw not_found(path);
  }
  if (!fs::is_directory(dir, ec)) throw DeviceError(ErrorKind::failed, "Not a folder on the iPhone: " + path);
  std::vector<std::string> out;
  list_into(dir, norm, out);
  return out;
}

FileInfo SimFileService::stat(const std::string& path) {
  fs::path local = resolve(path);
  std::error_code ec;
  auto st = fs::symlink_status(local, ec);
  // A missing root is reported as an empty folder with zero times. Size is set only for regular
  // files. Birth time copies the write time and is left at its default when the time cannot be
  // read.
  if (ec || st.type() == fs::file_type::not_found) {
    if (normal_phone_path(path) == "/") return FileInfo{0, "S_IFDIR", 0, 0};
    throw not_found(path);
  }
  FileInfo info;
  info.st_ifmt = ifmt_of(st.type());
  if (st.type() == fs::file_type::regular) info.st_size = fs::file_size(local, ec);
  auto t = fs::last_write_time(local, ec);
  if (!ec) info.st_mtime_ns = info.st_birthtime_ns = to_ns(t);
  return info;
}

// The whole file is held in memory; read_file_chunks avoids that.
std::string SimFileService::read_file(const std::string& path) {
  std::string out;
  read_file_chunks(path, [&](std::string_view block) { out.append(block); });
  return out;
}

// The file is checked and opened before the unplug check and the log entry, so a read that fails
// here is not counted. An empty file calls the sink no times, and the last block may be short.
void SimFileService::read_file_chunks(const std::string& path, const std::function<void(std::string_view)>& sink) {
  fs::path local = resolve(path);
  std::error_code ec;
  if (!fs::exists(local, ec)) throw not_found(path);
  if (!fs::is_regular_file(local, ec)) throw DeviceError(ErrorKind::failed, "Not a file on the iPhone: " + path);
  std::ifstream in(local, std::ios::binary);
  if (!in) throw DeviceError(ErrorKind::failed, "The iPhone could not open " + path);
  if (pulled_after_reads(phone_)) throw DeviceError(ErrorKind::no_phone, "The iPhone was disconnected");
  phone_.log_file_read(service_, normal_phone_path(path));
  std::string block(BLOCK, '\0');
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    auto n = in.gcount();
    if (n > 0) sink(std::string_view(block.data(), static_cast<size_t>(n)));
  }
  if (in.bad()) throw DeviceError(ErrorKind::failed, "Reading " + path + " from the iPhone failed");
}

void SimFileService::read_file_to(const std::string& path, const fs::path& local) {
  stream_to_local_file(*this, path, local);
  // Keep the phone's time stamp, as a copy from the phone does.
  std::error_code ec;
  // Errors are ignored; the copy stays, with the time of the copy.
  fs::last_write_time(local, fs::last_write_time(resolve(path), ec), ec);
}

void SimFileService::remove(const std::string& path) {
  std::string norm = normal_phone_path(path);
  // The root is refused, and so is a folder that still has entries. Only a regular file's size is
  // credited to free space.
  if (norm == "/") throw DeviceError(ErrorKind::failed, "The root folder cannot be removed");
  fs::path local = resolve(norm);
  std::error_code ec;
  auto st = fs::symlink_status(local, ec);
  if (ec || st.type() == fs::file_type::not_found) throw not_found(path);
  if (st.type() == fs::file_type::directory && !fs::is_empty(local, ec))
    throw DeviceError(ErrorKind::failed, "Folder not empty on the iPhone: " + path);
  std::uint64_t bytes = st.type() == fs::file_type::regular ? fs::file_size(local, ec) : 0;
  if (!fs::remove(local, ec) || ec) throw DeviceError(ErrorKind::failed, "The iPhone could not remove " + path);
  if (bytes) phone_.adjust_free_space(static_cast<std::int64_t>(bytes));
  phone_.log_event("remove " + service_ + " " + norm);
}

// Only logs the flush; nothing is buffered here.
void SimFileService::flush() { phone_.log_event("flush " + service_); }

void SimFileService::clear(const std::string& path) {
  std::string norm = normal_phone_path(path);
  fs::path dir = resolve(norm);
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    // A missing service root clears nothing. Otherwise the folder itself is kept, and its entries
    // are collected before any is removed.
    if (norm == "/") return;
    throw not_found(path);
  }
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  std::uint64_t bytes = 0;
  for (const auto& entry : entries) {
    // Sizes are taken before each removal; the total is credited only after every entry is gone.
    bytes += tree_bytes(entry);
    std::error_code rm;
    fs::remove_all(entry, rm);
    if (rm) throw DeviceError(ErrorKind::failed, "The iPhone could not remove " + entry.filename().string());
  }
  if (bytes) phone_.adjust_free_space(static_cast<std::int64_t>(bytes));
  phone_.log_event("clear " + service_ + " " + norm);
}

}  // namespace kelvarn::device::sim

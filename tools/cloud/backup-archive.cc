/*
 * Builds and unpacks pax-format tar archives of a job folder with libarchive. archive_members
 * walks the folder into a sorted list of file and folder members. tar_size predicts the length of
 * the stream write_archive will send to a sink for that list, by measuring each header with a
 * throwaway writer. write_archive then produces that stream in 10240-byte blocks. extract_archive
 * reads a tar stream, recreates only members under one named top folder through descriptors opened
 * without following links, and refuses escaping names, links and special files. release_held_back
 * renames each held-back marker file to its real name.
 */
#include "tools/cloud/backup-archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>


namespace kelvarn::cloud {
namespace fs = std::filesystem;

namespace {

using ArchivePtr = std::unique_ptr<archive, int (*)(archive*)>;
using EntryPtr = std::unique_ptr<archive_entry, void (*)(archive_entry*)>;

bool skipped_name(const std::string& name) {
  // Only the bare file name is matched, so a SKIP name is dropped at any depth.
  return std::find(std::begin(SKIP), std::end(SKIP), name) != std::end(SKIP);
}

Member member_of(const fs::path& source, std::string name, const struct stat& st) {
  Member m;
  m.source = source;
  m.name = std::move(name);
  m.directory = S_ISDIR(st.st_mode);
  // Folders carry size 0, so tar_size adds no data blocks for them.
  m.size = m.directory ? 0 : static_cast<std::uint64_t>(st.st_size);
  // Keeps the permission, setuid, setgid and sticky bits; the type bits are dropped because
  // entry_of sets the type separately.
  m.mode = st.st_mode & 07777;
  m.mtime = st.st_mtim.tv_sec;
  m.mtime_nsec = st.st_mtim.tv_nsec;
  m.uid = st.st_uid;
  m.gid = st.st_gid;
  return m;
}

// The one header description of a member, for the size and for the stream alike.
EntryPtr entry_of(const Member& m) {
  EntryPtr e(archive_entry_new(), archive_entry_free);
  // Names go in as the bytes they are on disk (see set_format).
  archive_entry_set_pathname(e.get(), m.name.c_str());
  archive_entry_set_filetype(e.get(), m.directory ? AE_IFDIR : AE_IFREG);
  archive_entry_set_perm(e.get(), m.mode);
  // tar_size pads this recorded size, and write_archive reads exactly this many bytes of the file.
  archive_entry_set_size(e.get(), static_cast<la_int64_t>(m.size));
  archive_entry_set_mtime(e.get(), m.mtime, m.mtime_nsec);
  archive_entry_set_uid(e.get(), m.uid);
  archive_entry_set_gid(e.get(), m.gid);
  return e;
}

// Names are stored as their bytes, whatever this process's locale: a name that is not
// ASCII gets a pax header either way, and the size computed in one process then matches
// the stream written in another.
void set_format(archive* a) {
  // Both the size pass and the write pass go through here, so their headers are built the same
  // way.
  if (archive_write_set_format_pax(a) != ARCHIVE_OK || archive_write_set_options(a, "hdrcharset=BINARY") != ARCHIVE_OK)
    throw std::runtime_error(std::string("tar writer: ") + archive_error_string(a));
}

// Counts what a writer emits; refuses once told to, so a measuring writer can be dropped
// without writing out a file's worth of padding.
struct Counter {
  std::uint64_t bytes = 0;
  bool refuse = false;
};

la_ssize_t count_bytes(archive*, void* ctx, const void*, size_t n) {
  auto* c = static_cast<Counter*>(ctx);
  // Returning -1 makes later writes fail instead of being counted, such as the end blocks and
  // padding emitted when the writer is freed.
  if (c->refuse) return -1;
  c->bytes += n;
  return static_cast<la_ssize_t>(n);
}

// The header blocks (pax extended header included) that the writer makes for `m`.
std::uint64_t header_bytes(const Member& m) {
  ArchivePtr a(archive_write_new(), archive_write_free);
  set_format(a.get());
  archive_write_set_bytes_per_block(a.get(), 0);  // unblocked: every header reaches the counter at once
  Counter c;
  if (archive_write_open(a.get(), &c, nullptr, count_bytes, nullptr) != ARCHIVE_OK)
    throw std::runtime_error(std::string("tar writer: ") + archive_error_string(a.get()));
  EntryPtr e = entry_of(m);
  if (archive_write_header(a.get(), e.get()) < ARCHIVE_WARN)
    throw std::runtime_error("tar header for " + m.name + ": " + archive_error_string(a.get()));
  // At this point the counter holds exactly the header bytes for m, before any data or trailer.
  std::uint64_t bytes = c.bytes;
  c.refuse = true;
  return bytes;
}

struct SinkContext {
  const ArchiveSink* sink;
};

la_ssize_t to_sink(archive*, void* ctx, const void* data, size_t n) {
  auto* s = static_cast<SinkContext*>(ctx);
  // A false from the sink becomes a write error, so write_archive stops with complete still false.
  if (!(*s->sink)(data, n)) return -1;
  return static_cast<la_ssize_t>(n);
}

}  // namespace

std::vector<Member> archive_members(const fs::path& job_dir) {
  std::vector<Member> out;
  struct stat st{};
  if (::stat(job_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw std::system_error(errno ? errno : ENOTDIR, std::generic_category(), job_dir.string());
  const std::string top = job_dir.filename().string();
  // The job folder comes first, named by its last path element, so every member's name starts with
  // that element.
  out.push_back(member_of(job_dir, top, st));

  std::vector<std::pair<fs::path, Member>> below;
  std::error_code ec;
  fs::recursive_directory_iterator it(job_dir, fs::directory_options::none, ec);
  if (ec) throw std::system_error(ec, job_dir.string());
  // increment(ec) is used instead of ++ so iteration errors arrive as codes, checked at the top of
  // the next pass.
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) throw std::system_error(ec, job_dir.string());
    const fs::path& p = it->path();
    if (skipped_name(p.filename().string())) {
      // Skipping a named folder also skips everything under it; a link with a skipped name is
      // simply passed over.
      if (it->is_directory(ec) && !it->is_symlink(ec)) it.disable_recursion_pending();
      continue;
    }
    // lstat sees links as links, so they are left out by the next check together with sockets,
    // devices and fifos.
    if (::lstat(p.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), p.string());
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
    fs::path rel = p.lexically_relative(job_dir);
    below.emplace_back(rel, member_of(p, top + "/" + rel.generic_string(), st));
  }
  // path's own comparison goes element by element ("a/b" before "a-b").
  std::sort(below.begin(), below.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  // The top folder stays first and the rest follow in sorted order, so the same tree always yields
  // the same member list.
  for (auto& [rel, m] : below) out.push_back(std::move(m));
  return out;
}

std::uint64_t tar_size(const std::vector<Member>& members) {
  std::uint64_t total = 0;
  for (const auto& m : members) {
    total += header_bytes(m);
    // Data is padded to whole 512-byte records: a 1000-byte file takes 1024 bytes, and a 0-byte
    // file takes none.
    if (!m.directory) total += (m.size + 511) / 512 * 512;
  }
  total += 2 * 512;  // the end-of-archive blocks
  // The total is rounded up to write_archive's 10240-byte block; for example, 12800 bytes become
  // 20480.
  return (total + 10239) / 10240 * 10240;
}

WriteResult write_archive(const std::vector<Member>& members, const ArchiveSink& sink) {
  WriteResult result;
  ArchivePtr a(archive_write_new(), archive_write_free);
  set_format(a.get());
  archive_write_set_bytes_per_block(a.get(), 10240);
  // The last block is full-size too, matching the rounding in tar_size.
  archive_write_set_bytes_in_last_block(a.get(), 10240);
  SinkContext ctx{&sink};
  // Early returns leave complete false; error is set only for problems reading a source file, not
  // for libarchive or sink failures.
  if (archive_write_open(a.get(), &ctx, nullptr, to_sink, nullptr) != ARCHIVE_OK) return result;
  std::vector<char> buf(1 << 20);
  for (const auto& m : members) {
    EntryPtr e = entry_of(m);
    if (archive_write_header(a.get(), e.get()) < ARCHIVE_WARN) return result;
    if (m.directory) continue;
    // O_NOFOLLOW refuses a file that was replaced by a link after archive_members looked at it.
    int fd = ::open(m.source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      result.error = "cannot read " + m.source.string() + ": " + std::strerror(errno);
      return result;
    }
    std::uint64_t left = m.size;
    while (left > 0) {
      // Reads no more than the recorded size, so a file that grew meanwhile is cut to the size
      // already promised in its header.
      ssize_t n = ::read(fd, buf.data(), std::min<std::uint64_t>(left, buf.size()));
      if (n < 0 && errno == EINTR) continue;
      // Stopping short would leave the header's size unmet, so the archive is abandoned.
      if (n <= 0) {
        result.error = n < 0 ? "cannot read " + m.source.string() + ": " + std::strerror(errno)
                             : m.source.string() + " became shorter while it was sent";
        ::close(fd);
        return result;
      }
      if (archive_write_data(a.get(), buf.data(), static_cast<size_t>(n)) != n) {
        ::close(fd);
        return result;
      }
      left -= static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    if (archive_write_finish_entry(a.get()) < ARCHIVE_WARN) return result;
  }
  // close writes the end-of-archive blocks and the final padding; only then is the stream
  // complete.
  result.complete = archive_write_close(a.get()) == ARCHIVE_OK;
  return result;
}

namespace {

struct SourceContext {
  const ArchiveSource* source;
  std::vector<char> buf = std::vector<char>(1 << 20);
};

la_ssize_t from_source(archive* a, void* ctx, const void** out) {
  auto* s = static_cast<SourceContext*>(ctx);
  // The source fills the buffer and returns a count: 0 reads as end of stream, and a negative
  // count as a broken download.
  long n = (*s->source)(s->buf.data(), s->buf.size());
  if (n < 0) {
    archive_set_error(a, EIO, "the download stream broke off");
    return -1;
  }
  *out = s->buf.data();
  return n;
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// The elements of a member's name; nullopt when the name is refused.
std::optional<std::vector<std::string>> safe_elements(std::string name, bool directory) {
  if (directory)
    while (name.size() > 1 && name.back() == '/') name.pop_back();
  // Absolute names and any backslash are refused outright.
  if (name.empty() || name[0] == '/' || name.find('\\') != std::string::npos || name.find('\0') != std::string::npos)
    return std::nullopt;
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t slash = name.find('/', start);
    std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // Empty, "." and ".." elements are refused, so a//b, ./a and a/../b never pass; every part is
    // a plain name below the target.
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    parts.push_back(part);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

// Opens (making when missing) the folders `parts[0..count)` below `root_fd`, never
// through a link. -1 with errno set on failure.
int open_folders(int root_fd, const std::vector<std::string>& parts, size_t count) {
  // Works on a copy so the caller's root descriptor stays open; each step closes the previous
  // descriptor.
  int fd = ::dup(root_fd);
  for (size_t i = 0; i < count && fd >= 0; ++i) {
    // A folder that already exists is reused; the openat that follows checks what it really is.
    if (::mkdirat(fd, parts[i].c_str(), 0700) != 0 && errno != EEXIST) {
      ::close(fd);
      return -1;
    }
    // O_DIRECTORY with O_NOFOLLOW fails on a link or a regular file, which keeps the walk from
    // passing through a link.
    int next = ::openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  return fd;
}

// Drops group and other write bits and the setuid, setgid and sticky bits: 04777 becomes 0755, and
// 0666 becomes 0644.
mode_t safe_mode(mode_t mode) { return mode & 0755; }

}  // namespace

ExtractResult extract_archive(const ArchiveSource& source, const fs::path& target, const std::string& folder_name) {
  ExtractResult r;
  // Only the target itself is opened by path; everything below it goes through descriptors
  // relative to this one.
  Fd root(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.fd < 0) {
    r.error = "cannot open " + target.string() + ": " + std::strerror(errno);
    return r;
  }
  ArchivePtr a(archive_read_new(), archive_read_free);
  archive_read_support_format_tar(a.get());
  SourceContext ctx{&source};
  if (archive_read_open(a.get(), &ctx, nullptr, from_source, nullptr) != ARCHIVE_OK) {
    r.error = archive_error_string(a.get()) ? archive_error_string(a.get()) : "not a tar archive";
    return r;
  }
  auto tar_error = [&] {
    const char* why = archive_error_string(a.get());
    return std::string(why ? why : "tar error");
  };
  auto fail = [&](std::string why) {
    r.error = std::move(why);
    return r;
  };
  while (true) {
    archive_entry* e = nullptr;
    // The previous member's data is read to its end here, so what the next call consumes
    // at the end of the archive is the end-of-archive blocks alone.
    const la_int64_t before = archive_filter_bytes(a.get(), 0);
    int h = archive_read_next_header(a.get(), &e);
    if (h == ARCHIVE_EOF) {
      // libarchive takes a stream that simply stops on a header boundary for the end of
      // the archive too: a download that broke off there would pass as whole. Our writer
      // always ends with the two zero blocks.
      if (archive_filter_bytes(a.get(), 0) - before < 1024)
        return fail("Truncated tar archive: the end-of-archive blocks are missing");
      break;
    }
    if (h < ARCHIVE_WARN) return fail(tar_error());
    const char* raw = archive_entry_pathname(e);
    const char* utf8 = raw ? nullptr : archive_entry_pathname_utf8(e);
    // The raw name is preferred and the UTF-8 form used only when no raw name exists; an empty
    // name then fails safe_elements.
    std::string name = raw ? raw : utf8 ? utf8 : "";
    const mode_t type = archive_entry_filetype(e);
    auto parts = safe_elements(name, type == AE_IFDIR);
    if (!parts) return fail("refused member " + name + ": its name leads outside the target folder");
    // Members outside the wanted top folder are counted and skipped, not refused.
    if ((*parts)[0] != folder_name) {
      ++r.skipped;
      if (archive_read_data_skip(a.get()) < ARCHIVE_WARN) return fail(tar_error());
      continue;
    }
    if (archive_entry_hardlink(e) || type == AE_IFLNK)
      return fail("refused member " + name + ": links are not extracted");
    if (type != AE_IFREG && type != AE_IFDIR) return fail("refused member " + name + ": not a file or folder");

    // For a file only the folders above it are opened, because its last element is its own name; a
    // folder member opens all its elements.
    const size_t folders = type == AE_IFDIR ? parts->size() : parts->size() - 1;
    Fd dir(open_folders(root.fd, *parts, folders));
    if (dir.fd < 0) return fail("refused member " + name + ": a link or file stands in its way");
    const mode_t mode = safe_mode(archive_entry_perm(e));
    if (type == AE_IFDIR) {
      ::fchmod(dir.fd, mode | 0700);
      continue;
    }
    // A marker directly inside a sub-folder, as in job/sub/marker, is written under the held-back
    // name and gets its real name only from release_held_back.
    const std::string leaf = parts->size() == 3 && parts->back() == BACKUP_MARKER
                                 ? std::string(BACKUP_MARKER) + std::string(HELD_BACK_SUFFIX)
                                 : parts->back();
    // Whatever stands there (an earlier file, a planted link) goes; a folder is refused.
    if (::unlinkat(dir.fd, leaf.c_str(), 0) != 0 && errno != ENOENT)
      return fail("refused member " + name + ": a folder stands in its way");
    // O_EXCL with O_NOFOLLOW makes creation fail if anything reappeared after the unlink.
    Fd out(::openat(dir.fd, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.fd < 0) return fail("cannot write " + name + ": " + std::strerror(errno));
    const void* block = nullptr;
    size_t len = 0;
    la_int64_t offset = 0;
    while (true) {
      int d = archive_read_data_block(a.get(), &block, &len, &offset);
      if (d == ARCHIVE_EOF) break;
      if (d < ARCHIVE_WARN) return fail(tar_error());
      const char* p = static_cast<const char*>(block);
      while (len > 0) {
        // Each block is written at its reported offset, so gaps between blocks stay as holes.
        ssize_t w = ::pwrite(out.fd, p, len, offset);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return fail("cannot write " + name + ": " + std::strerror(errno));
        p += w;
        len -= static_cast<size_t>(w);
        offset += w;
      }
    }
    // Sets the final length from the header, which also covers a gap after the last written block.
    if (::ftruncate(out.fd, archive_entry_size(e)) != 0) return fail("cannot write " + name + ": " + std::strerror(errno));
    ::fchmod(out.fd, mode | 0600);
    timespec times[2] = {{archive_entry_mtime(e), archive_entry_mtime_nsec(e)},
                         {archive_entry_mtime(e), archive_entry_mtime_nsec(e)}};
    ::futimens(out.fd, times);
    ++r.files;
  }
  r.ok = true;
  return r;
}

void release_held_back(const fs::path& job_dir) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(job_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // Only real sub-folders are looked at; links to folders are passed over.
    if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
    const fs::path held = it->path() / (std::string(BACKUP_MARKER) + std::string(HELD_BACK_SUFFIX));
    std::error_code ignored;
    // Failures are ignored, so a missing or non-regular held file leaves that folder as it is;
    // rename replaces an existing marker.
    if (fs::is_regular_file(fs::symlink_status(held, ignored))) fs::rename(held, it->path() / BACKUP_MARKER, ignored);
  }
}

}  // namespace kelvarn::cloud

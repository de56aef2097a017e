// A job folder as one pax tar stream, and back. The stream goes straight into rclone
// while it is written and comes straight out of rclone while it is read: no archive
// ever lies on this computer, so a backup of any size needs no extra disk space.
//
// rclone must be told the stream's exact length before it starts, so `tar_size` runs the
// same libarchive writer over the same member records (header by header) that
// `write_archive` streams: the two cannot disagree on a header's encoding.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarn::cloud {

// One member, with what the header says about it, fixed when the members are collected.
struct Member {
  std::filesystem::path source;  // the file or folder on disk
  std::string name;              // its name in the archive
  bool directory = false;
  std::uint64_t size = 0;        // regular files
  mode_t mode = 0;               // permission bits
  std::int64_t mtime = 0;
  long mtime_nsec = 0;
  std::int64_t uid = 0, gid = 0;
};

// Names never put in the archive.
inline constexpr std::string_view SKIP[] = {"cloud.json", ".DS_Store"};

// The job folder itself under its own name, then every file and folder below it in order
// of their paths compared element by element, without the names in SKIP. Links and
// special files are left out: a backup holds none, and a download refuses them.
[[nodiscard]] std::vector<Member> archive_members(const std::filesystem::path& job_dir);

// The exact length of the stream `write_archive` makes of `members`.
[[nodiscard]] std::uint64_t tar_size(const std::vector<Member>& members);

// Receives the stream; false when the bytes could not be passed on (the reader went away).
using ArchiveSink = std::function<bool(const void* data, std::size_t size)>;

struct WriteResult {
  bool complete = false;
  std::string error;  // why writing stopped early: a source file that could not be read
                      // or changed size; empty when the sink refused (a broken pipe)
};

[[nodiscard]] WriteResult write_archive(const std::vector<Member>& members, const ArchiveSink& sink);

// Reads the stream; returns the number of bytes placed in `buffer` (at most `size`), 0 at
// the end. -1 on a read error.
using ArchiveSource = std::function<long(void* buffer, std::size_t size)>;

struct ExtractResult {
  bool ok = false;
  std::string error;        // the tar error or the refused member
  std::uint64_t files = 0;  // regular files written
  std::uint64_t skipped = 0;  // members outside the job folder, left out
};

// Every lookup of a job's backups takes a `<job folder>/<sub-folder>/Manifest.plist` as a
// backup. Extraction writes that file as "Manifest.plist.partial", so a download that
// fails, is cancelled or is killed never leaves a folder that passes for a whole backup
// (and could be restored from, or uploaded over the good cloud copy).
inline constexpr std::string_view BACKUP_MARKER = "Manifest.plist";
inline constexpr std::string_view HELD_BACK_SUFFIX = ".partial";

// Extracts the members named `folder_name` or beginning with "<folder_name>/" into
// `target` (which must exist). Refused, and the extraction stops: absolute names, names
// with a ".." element, a backslash or an empty element, links of any kind, devices and
// other special files, and a stream without the end-of-archive blocks (cut short).
// Everything is created below `target` without following a link on the way, owners are
// not restored, and modes lose set-id, sticky and group/other write bits.
[[nodiscard]] ExtractResult extract_archive(const ArchiveSource& source, const std::filesystem::path& target,
                                            const std::string& folder_name);

// Once the download is known whole: the held-back Manifest.plist files of `job_dir`'s
// sub-folders get their names.
void release_held_back(const std::filesystem::path& job_dir);

}  // namespace kelvarn::cloud

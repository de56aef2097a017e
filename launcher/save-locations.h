// The places a job's output can go: the data folder on this computer and a `Kelvarn`
// folder on any writable external drive; and the search for earlier work across all of
// them. Nothing is cached: a drive plugged in or out is seen on the next call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/job-number.h"
#include "core/json-io.h"

namespace kelvarn {

inline constexpr std::string_view FOLDER = "Kelvarn";

struct Usage {
  std::uint64_t free = 0;
  std::uint64_t total = 0;
};

struct Volume {
  std::string path;
  std::string name;
  std::uint64_t free = 0;
  std::uint64_t total = 0;
};

// nullopt when the system cannot tell.
[[nodiscard]] std::optional<Usage> disk_usage(const std::filesystem::path& path);

[[nodiscard]] std::vector<Volume> volumes();
// {"local": {path, name, folder, free, total}, "volumes": [...]}
[[nodiscard]] Json locations();
[[nodiscard]] std::vector<std::filesystem::path> roots();
[[nodiscard]] std::filesystem::path base_dir(std::string_view dest, std::string_view kind);
[[nodiscard]] std::vector<std::filesystem::path> find_all(std::string_view pattern);
[[nodiscard]] bool inside_roots(const std::filesystem::path& path);

// Every existing `<area>/<name of job>[/<below>]` across all roots, ordered as find_all
// (the last is the newest). Only names that `is_job_name` accepts for `job` and `form`
// count, so job "1234" never finds the folders of job "1234_X". `below` may hold
// wildcards ("*/Manifest.plist").
[[nodiscard]] std::vector<std::filesystem::path> find_job(std::string_view area, std::string_view job,
                                                          const JobName& form = {}, std::string_view below = {});

// The candidate rules of each system, kept apart from the system calls so that every
// rule can be checked on any machine.
namespace drive_rules {

// macOS: entries of `volumes_dir` (/Volumes) in listing order, without the start-up
// disk's link to "/", hidden names and Time Machine volumes.
[[nodiscard]] std::vector<std::filesystem::path> macos_candidates(const std::filesystem::path& volumes_dir);

// Windows: "A:\" to "Z:\" that exist, other than the system drive (SystemDrive, else C:).
[[nodiscard]] std::vector<std::string> windows_candidates(const char* system_drive,
                                                          const std::function<bool(const std::string&)>& exists);

// Other systems: folders inside each of `parents`, parent by parent.
[[nodiscard]] std::vector<std::filesystem::path> folders_inside(const std::vector<std::filesystem::path>& parents);

// The parents searched on Linux: KELVARN_DRIVE_DIRS (colon-separated) when set, else
// /media, /mnt and the desktop's own /media/<user> and /run/media/<user>.
[[nodiscard]] std::vector<std::filesystem::path> linux_drive_parents();

}  // namespace drive_rules
}  // namespace kelvarn

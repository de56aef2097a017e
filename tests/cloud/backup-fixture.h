// Generated job folders for the cloud tests: an iPhone-backup-shaped tree with the names
// that stretch a tar header (over 100 characters, not ASCII, sub-second times), the
// files the archive must leave out, and bulk files of pseudo-random bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace kelvarn::testing {

inline const std::string FIXTURE_UDID = "00008030-001A2B3C4D5E6F70";

// Makes `<kelvarn root>/backups/<folder>` with `bulk_bytes` of bulk data besides the small
// files; returns the job folder.
std::filesystem::path make_job_backup(const std::filesystem::path& kelvarn_root, const std::string& folder,
                                      std::uint64_t bulk_bytes, std::uint64_t seed = 1);

// Every regular file below `dir`, by its path relative to `dir`, with its size.
std::map<std::string, std::uintmax_t> files_below(const std::filesystem::path& dir);

// True when the two files hold the same bytes (streamed, any size).
bool same_bytes(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace kelvarn::testing

// The log bundle for support: recent task logs, the service's error log and a
// description of this computer and the connected phone, with the phone's identifiers
// and any secrets masked, as support/Kelvarn_log_<stamp>.zip.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json-io.h"

namespace kelvarn::help {

// Versions of the outside components, or "not installed".
struct ComponentVersions {
  std::string device_services;
  std::string backup_reader;
  std::string icloud_downloader;
};

// The versions of this build's components; the iCloud Photos downloader is looked for
// on PATH.
[[nodiscard]] ComponentVersions component_versions();

// "ABC…KL": the first 3 and the last 2 characters; values of 5 characters or fewer
// become "…" alone, and the placeholders "Unknown" and "N/A" stay.
[[nodiscard]] std::string mask_identifier(std::string_view value);

// "<system name> <release>", as the request text and the ticket name the computer.
[[nodiscard]] std::string computer_line();
// The computer's name as the system reports it, at most 60 characters.
[[nodiscard]] std::string machine_name();

// The description of this computer and of the phone in `device` (the service's cached
// device record).
[[nodiscard]] Json system_info(const std::filesystem::path& data_dir, const Json& device,
                               const ComponentVersions& versions);

// A text as it goes into a bundle: secrets masked (as in task logs), the identifiers of
// the phone in `device` and anything shaped like a UDID, an IMEI or a labelled serial
// number masked too.
[[nodiscard]] std::string scrub_for_support(std::string_view text, const Json& device);

struct MadeFile {
  std::filesystem::path path;
  std::uintmax_t size = 0;
};

inline constexpr std::size_t RECENT_LOGS = 15;

// Writes the bundle in <data_dir>/support and gives its path and size.
MadeFile make_log(const std::filesystem::path& data_dir, const Json& device, const ComponentVersions& versions,
                  std::size_t recent = RECENT_LOGS);

}  // namespace kelvarn::help

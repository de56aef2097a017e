// Fetching rclone into <data folder>/bin on first use: over HTTPS with certificate
// checks, the archive checked against the SHA-256 sum the download site publishes for
// the current release before anything is written.
//
// Setting: settings/cloud.json in the data folder, {"rclone_site": "https://..."};
// without it rclone's own download site. SSL_CERT_FILE, when set, names the certificates
// to trust (the standard OpenSSL variable).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kelvarn::cloud {

// The program's path once installed; nothing (after printing why) when the download
// failed or did not match its checksum.
std::optional<std::filesystem::path> install_rclone(const std::filesystem::path& data_dir);

// "linux-amd64", "osx-arm64", ...: the part of the download's name for this computer.
[[nodiscard]] std::string rclone_platform();

}  // namespace kelvarn::cloud

// iOS firmware for reinstalls: the signed builds the public firmware catalogue lists for
// a product type, and the resumable, checked download of one IPSW file into the firmware
// folder, reused by every later repair of the same model.
//
// The catalogue's address is a setting of the application (settings/services.json in
// the data folder):
//   "firmware_catalogue": "https://host[:port]"   default DEFAULT_FIRMWARE_CATALOGUE
//   "firmware_ca_file": "/path/ca.pem"            optional: the certificate authorities
//                                                 to trust for the catalogue and the
//                                                 downloads instead of the system's (a
//                                                 shop behind an inspecting proxy)
// Both the catalogue and the files it names are fetched over HTTPS only, with the
// server's certificate and name checked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvarn::device {

inline constexpr const char* DEFAULT_FIRMWARE_CATALOGUE = "https://api.ipsw.me";
inline constexpr std::uint64_t DOWNLOAD_BLOCK = 4194304;  // bytes written at a time
inline constexpr std::uint64_t HASH_BLOCK = 8388608;      // bytes hashed at a time

struct FirmwareEntry {
  std::string version;  // "18.3.1"
  std::string buildid;  // "22D72"
  std::string url;
  std::uint64_t filesize = 0;  // 0 = unknown
  bool is_signed = false;
  std::string sha256sum;  // hex; empty when the catalogue gives none
  std::string sha1sum;
};

struct FirmwareSettings {
  std::string catalogue = DEFAULT_FIRMWARE_CATALOGUE;
  std::string ca_file;  // empty: the system's certificate authorities
};

// The setting, read from <data folder>/settings/services.json (defaults when absent).
[[nodiscard]] FirmwareSettings firmware_settings();

// The catalogue could not be asked or its answer is not a firmware list; what() says why.
struct CatalogueError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// GET <catalogue>/v4/device/<product type>?type=ipsw (Accept: application/json, 30 s): the
// entries whose `signed` is true, newest version first (equal versions keep the
// catalogue's order). Throws CatalogueError.
[[nodiscard]] std::vector<FirmwareEntry> signed_builds(const FirmwareSettings& settings,
                                                       const std::string& product_type);

// The build to install: for a phone with `current` iOS the signed build of exactly that
// version, else the newest signed one, unless the phone is newer than all of them.
struct BuildChoice {
  std::optional<FirmwareEntry> entry;
  std::string newest;  // the newest signed version, for the refusal
};
[[nodiscard]] BuildChoice choose_build(const std::vector<FirmwareEntry>& signed_newest_first,
                                       const std::optional<std::string>& current);

// Free space a download needs: what is still to come, a tenth more, and room for the
// install to unpack (2 GB).
[[nodiscard]] std::uint64_t download_space_needed(std::uint64_t size, std::uint64_t held);

// The last segment of the URL's path: the IPSW's file name. Empty when it has none or
// it could name something other than a plain file ("..", hidden names).
[[nodiscard]] std::string ipsw_file_name(const std::string& url);

// Lower-case hex digest of a file, read in HASH_BLOCK pieces. `algorithm`: "sha256" or
// "sha1". Throws std::runtime_error when the file cannot be read.
[[nodiscard]] std::string file_digest(const std::filesystem::path& file, const std::string& algorithm);

// The download into `folder`: reused when already complete, else resumed from its .part
// file (Range), checked against the catalogue's checksum and renamed when complete. Every
// line for the technician goes to `out`. The file, or nothing after a printed refusal or
// failure (the .part file kept, unless its checksum was wrong).
[[nodiscard]] std::optional<std::filesystem::path> download_firmware(const FirmwareSettings& settings,
                                                                     const FirmwareEntry& entry,
                                                                     const std::filesystem::path& folder,
                                                                     const std::function<void(const std::string&)>& out);

}  // namespace kelvarn::device

// The seam to the iCloud Photos downloader, the outside program that signs in to iCloud
// and downloads originals: which program it is (a setting), the options it is given, and
// which of the files it leaves are media.
//
// Setting: settings/icloud.json in the data folder, {"downloader": "<program>"}; a bare
// name is looked up on the search path. Without the setting: "icloudpd" on the search
// path or in ~/.local/bin (where a per-user Python install puts it).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelvarn::cloud {

[[nodiscard]] std::optional<std::filesystem::path> downloader_program(const std::filesystem::path& data_dir);

struct DownloaderOptions {
  std::filesystem::path directory;   // the download folder
  std::string apple_id;
  std::filesystem::path cookie_dir;  // the sign-in folder
  bool skip_videos = false;
  std::optional<int> recent;
};

// The downloader's options, in their order. The password is not among them: the
// downloader asks for it on its console and the tool answers there.
[[nodiscard]] std::vector<std::string> downloader_args(const DownloaderOptions& o);

enum class MediaKind { photo, video };

// By extension, compared in lower case: .dng .gif .jpg .jpeg .png .tif .tiff .heic .webp
// are photos, .mov .mp4 .m4v videos; anything else (the downloader's own files) none.
[[nodiscard]] std::optional<MediaKind> media_kind(const std::filesystem::path& file);

}  // namespace kelvarn::cloud

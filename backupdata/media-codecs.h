// Inside the media module: the libvips and FFmpeg work behind media::Functions.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>

namespace kelvarn::media::codecs {

bool heif_ok();
bool thumbnail_file(const std::filesystem::path& in, int size, const std::filesystem::path& out);
bool thumbnail_buffer(const void* data, std::size_t length, int size, const std::filesystem::path& out);
bool video_frame(const std::filesystem::path& in, int size, const std::filesystem::path& out);
bool heic_to_jpg(const std::filesystem::path& heic, const std::filesystem::path& jpg);
// "<source stem>.m4a" beside the source, or nothing (no half-written file left).
std::optional<std::filesystem::path> to_m4a(const std::filesystem::path& source);

}  // namespace kelvarn::media::codecs

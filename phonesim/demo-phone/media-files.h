// Real media files for the demo phone: pictures drawn from a seed and encoded by libvips
// (JPEG, PNG, WEBP, GIF, TIFF, HEIC through libheif), short clips and audio encoded by the
// FFmpeg libraries, and AMR voicemail by the opencore AMR-NB encoder.
#pragma once

#include <cstdint>
#include <string>

#include "phonesim/demo-phone/demo-sqlite.h"

namespace kelvarn::demo {

enum class ImageFormat { JPEG, PNG, WEBP, GIF, TIFF, HEIC };

// A landscape-like picture of w x h pixels whose colours and shapes follow `seed`.
Bytes make_image(std::uint64_t seed, int w, int h, ImageFormat format);
// True when this machine's libheif can write HEIC; without it HEIC items are skipped.
bool can_write_heic();

enum class ClipFormat { MOV, MP4 };
// An H.264 clip of `frames` frames at 10 frames a second.
Bytes make_clip(std::uint64_t seed, int w, int h, int frames, ClipFormat format);

enum class AudioFormat { M4A_AAC, OGG_OPUS, AMR_NB };
// A spoken-like tone pattern of about `seconds` seconds.
Bytes make_audio(std::uint64_t seed, double seconds, AudioFormat format);

}  // namespace kelvarn::demo

// Pictures, video frames and audio, made by libvips and FFmpeg's libraries. Those two
// bring about ninety shared libraries with them, so in the application they live in a
// module beside the executable (kelvarn-media.so) that the first caller opens; device-mode
// and most tool processes never load them. Test programs link the same code directly.
#pragma once

#include <cstddef>

namespace kelvarn::media {

// Every function answers false when it could not make its output, and then leaves no
// output file behind. Outputs are written through "<out>.part" and renamed into place.
struct Functions {
  // Whether HEIC/HEIF pictures can be decoded here.
  bool (*heif_ok)();
  // A JPEG of at most size x size pixels from a picture file or from a picture in memory,
  // shrunk on load (JPEG's DCT scaling, HEIF's embedded preview when big enough).
  bool (*thumbnail_file)(const char* in, int size, const char* out);
  bool (*thumbnail_buffer)(const void* data, std::size_t length, int size, const char* out);
  // A JPEG of at most size x size pixels from the first frame of a video file.
  bool (*video_frame)(const char* in, int size, const char* out);
  // A full-size JPG (quality 92, EXIF kept) of a HEIC picture.
  bool (*heic_to_jpg)(const char* heic, const char* jpg);
  // AAC at 16000 Hz mono in "<same name>.m4a" beside `in`, from its first audio stream.
  bool (*to_m4a)(const char* in);
};

// The functions, or nullptr when the media module cannot be opened on this computer (the
// callers then make no previews and convert no audio, and say so once on standard error).
[[nodiscard]] const Functions* functions();

// The module's entry, with C linkage: returns its table.
inline constexpr const char* MODULE_ENTRY = "kelvarn_media_functions";

}  // namespace kelvarn::media

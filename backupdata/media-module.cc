// The media module's table: the codecs behind media::Functions, with C-string arguments
// so the table crosses the module boundary without sharing anything but plain types.
#include "backupdata/media-codecs.h"
#include "backupdata/media.h"

namespace kelvarn::media {
namespace {

bool heif_ok() { return codecs::heif_ok(); }
bool thumbnail_file(const char* in, int size, const char* out) { return codecs::thumbnail_file(in, size, out); }
bool thumbnail_buffer(const void* data, std::size_t length, int size, const char* out) {
  return codecs::thumbnail_buffer(data, length, size, out);
}
bool video_frame(const char* in, int size, const char* out) { return codecs::video_frame(in, size, out); }
bool heic_to_jpg(const char* heic, const char* jpg) { return codecs::heic_to_jpg(heic, jpg); }
bool to_m4a(const char* in) { return codecs::to_m4a(in).has_value(); }

constexpr Functions TABLE{heif_ok, thumbnail_file, thumbnail_buffer, video_frame, heic_to_jpg, to_m4a};

}  // namespace
}  // namespace kelvarn::media

extern "C" __attribute__((visibility("default"))) const kelvarn::media::Functions* kelvarn_media_functions() {
  return &kelvarn::media::TABLE;
}

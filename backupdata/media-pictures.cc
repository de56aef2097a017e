// Inside the media module: JPEG previews made by libvips' thumbnail operation, which
// shrinks on load (JPEG's DCT scaling) instead of decoding the whole picture, and for HEIF
// by libheif straight from the embedded preview when it is big enough; the first frame of
// a video decoded with FFmpeg's libraries; full-size JPG copies of HEIC photos.
#include <libheif/heif.h>
#include <vips/vips8>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "backupdata/media-codecs.h"

namespace kelvarn::media::codecs {
namespace fs = std::filesystem;

namespace {

constexpr int PREVIEW_QUALITY = 82;

void ensure_vips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("kelvarn") != 0) throw std::runtime_error("libvips failed to start");
    // Backups hold documents and attachments from anybody; the loaders libvips itself
    // marks as not fit for hostile files (ImageMagick, PDF, slide, MATLAB, FITS, ...) stay
    // shut even if something other than a photo gets past photo_format below.
    vips_block_untrusted_set(TRUE);
    // Decoded customer pictures must not stay in the library's operation cache.
    vips_cache_set_max(0);
  });
}

// Whether the bytes begin like one of the camera roll's picture formats (JPEG, PNG, GIF,
// TIFF and DNG, WebP, HEIF). Only those reach libvips: a file's name says nothing, and
// every other loader is more code that strangers' files could reach.
bool photo_format(const unsigned char* p, std::size_t n) {
  auto at = [&](std::size_t off, const char* magic, std::size_t len) {
    return n >= off + len && std::memcmp(p + off, magic, len) == 0;
  };
  if (at(0, "\xFF\xD8\xFF", 3) || at(0, "\x89PNG\r\n\x1A\n", 8) || at(0, "GIF87a", 6) || at(0, "GIF89a", 6) ||
      at(0, "II*\0", 4) || at(0, "MM\0*", 4) || (at(0, "RIFF", 4) && at(8, "WEBP", 4)))
    return true;
  if (!at(4, "ftyp", 4)) return false;
  for (const char* brand : {"heic", "heix", "heim", "heis", "hevc", "hevx", "hevm", "hevs", "mif1", "msf1"})
    if (at(8, brand, 4)) return true;
  return false;
}

bool heif_format(const unsigned char* p, std::size_t n) {
  return n >= 12 && std::memcmp(p + 4, "ftyp", 4) == 0 && photo_format(p, n);
}

std::string file_head(const fs::path& file) {
  std::string head(16, '\0');
  std::ifstream in(file, std::ios::binary);
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  return head;
}

bool photo_file(const fs::path& file) {
  const std::string head = file_head(file);
  return photo_format(reinterpret_cast<const unsigned char*>(head.data()), head.size());
}


void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// RGB (alpha flattened onto white), 8 bits, saved at the preview quality through a
// ".part" file so a half-written preview is never served.
void save_jpeg(vips::VImage img, const fs::path& out) {
  if (img.interpretation() != VIPS_INTERPRETATION_sRGB && img.interpretation() != VIPS_INTERPRETATION_RGB)
    img = img.colourspace(VIPS_INTERPRETATION_sRGB);
  if (img.has_alpha()) img = img.flatten(vips::VImage::option()->set("background", std::vector<double>{255, 255, 255}));
  if (img.bands() > 3) img = img.extract_band(0, vips::VImage::option()->set("n", 3));
  if (img.format() != VIPS_FORMAT_UCHAR) img = img.cast(VIPS_FORMAT_UCHAR);
  fs::create_directories(out.parent_path());
  fs::path part = out;
  part += ".part";
  try {
    img.jpegsave(part.c_str(), vips::VImage::option()->set("Q", PREVIEW_QUALITY)->set("strip", true));
    fs::rename(part, out);
  } catch (...) {
    remove_quietly(part);
    throw;
  }
}

vips::VOption* fit(int size) {
  return vips::VImage::option()->set("height", size)->set("size", VIPS_SIZE_DOWN);
}

// A HEIF preview decoded by libheif itself, once: libvips' thumbnail decodes the embedded
// preview several times over (about four decodes per thumbnail), which made HEIC previews
// no faster than a full decode. The embedded preview serves when it holds at least as
// many pixels as the preview needs; libheif applies the picture's turns and mirrors.
void heif_preview(heif_context* ctx, int size, const fs::path& out) {
  auto check = [](heif_error e) {
    if (e.code != heif_error_Ok) throw std::runtime_error(e.message ? e.message : "HEIF decoding failed");
  };
  heif_image_handle* primary = nullptr;
  check(heif_context_get_primary_image_handle(ctx, &primary));
  std::unique_ptr<heif_image_handle, void (*)(const heif_image_handle*)> primary_guard(primary, heif_image_handle_release);
  heif_image_handle* chosen = primary;
  std::unique_ptr<heif_image_handle, void (*)(const heif_image_handle*)> thumb_guard(nullptr, heif_image_handle_release);
  const int need = std::min(size, std::max(heif_image_handle_get_width(primary), heif_image_handle_get_height(primary)));
  const int count = heif_image_handle_get_number_of_thumbnails(primary);
  std::vector<heif_item_id> ids(static_cast<std::size_t>(std::max(count, 0)));
  heif_image_handle_get_list_of_thumbnail_IDs(primary, ids.data(), count);
  for (heif_item_id id : ids) {
    heif_image_handle* t = nullptr;
    if (heif_image_handle_get_thumbnail(primary, id, &t).code != heif_error_Ok) continue;
    const int side = std::max(heif_image_handle_get_width(t), heif_image_handle_get_height(t));
    const int have = chosen == primary ? 0 : std::max(heif_image_handle_get_width(chosen), heif_image_handle_get_height(chosen));
    if (side >= need && (have == 0 || side < have)) {  // the smallest that is big enough
      thumb_guard.reset(t);
      chosen = t;
    } else {
      heif_image_handle_release(t);
    }
  }
  const bool alpha = heif_image_handle_has_alpha_channel(chosen) != 0;
  heif_image* img = nullptr;
  check(heif_decode_image(chosen, &img, heif_colorspace_RGB,
                          alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, nullptr));
  std::unique_ptr<heif_image, void (*)(const heif_image*)> img_guard(img, heif_image_release);
  int stride = 0;
  const uint8_t* plane = heif_image_get_plane_readonly(img, heif_channel_interleaved, &stride);
  const int w = heif_image_get_width(img, heif_channel_interleaved);
  const int h = heif_image_get_height(img, heif_channel_interleaved);
  const int bands = alpha ? 4 : 3;
  if (plane == nullptr || w <= 0 || h <= 0 || heif_image_get_bits_per_pixel_range(img, heif_channel_interleaved) != 8)
    throw std::runtime_error("unexpected HEIF pixels");
  // Rows are padded to an alignment that need not be a whole number of pixels.
  const std::size_t row = static_cast<std::size_t>(w) * bands;
  std::vector<uint8_t> pixels(row * h);
  for (int y = 0; y < h; ++y) std::memcpy(pixels.data() + row * y, plane + static_cast<std::size_t>(stride) * y, row);
  vips::VImage pic = vips::VImage::new_from_memory(pixels.data(), pixels.size(), w, h, bands, VIPS_FORMAT_UCHAR)
                         .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  save_jpeg(pic.thumbnail_image(size, fit(size)->set("no_rotate", true)), out);
}

struct HeifContext {
  heif_context* ctx = heif_context_alloc();
  ~HeifContext() { heif_context_free(ctx); }
  HeifContext() = default;
  HeifContext(const HeifContext&) = delete;
  HeifContext& operator=(const HeifContext&) = delete;
};

// The first decoded frame of the first video stream as packed RGB, and the quarter turns
// clockwise that make it upright (iPhones store portrait videos landscape and say so in
// the stream's display matrix).
struct Frame {
  int width = 0, height = 0;
  int quarter_turns = 0;
  std::vector<unsigned char> rgb;
};

int quarter_turns_of(const AVStream* st) {
  const uint8_t* matrix = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
  if (matrix == nullptr) return 0;
  const double ccw = av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
  if (std::isnan(ccw)) return 0;
  const long turns = std::lround(-ccw / 90.0);
  return static_cast<int>(((turns % 4) + 4) % 4);
}

std::optional<Frame> first_frame(const fs::path& file) {
  // Camera videos are QuickTime/MP4 (the raw HEVC stream is the one other kind the roll
  // names); FFmpeg's other demuxers and network protocols never see a backup's file.
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "protocol_whitelist", "file", 0);
  AVFormatContext* fmt = nullptr;
  int opened = -1;
  for (const char* demuxer : {"mov", "hevc"}) {
    AVDictionary* o = nullptr;
    av_dict_copy(&o, opts, 0);
    opened = avformat_open_input(&fmt, file.c_str(), av_find_input_format(demuxer), &o);
    av_dict_free(&o);
    if (opened >= 0) break;
  }
  av_dict_free(&opts);
  if (opened < 0) return std::nullopt;
  std::unique_ptr<AVFormatContext*, void (*)(AVFormatContext**)> fmt_guard(&fmt, avformat_close_input);
  if (avformat_find_stream_info(fmt, nullptr) < 0) return std::nullopt;
  const AVCodec* codec = nullptr;
  int stream = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (stream < 0 || !codec) return std::nullopt;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  if (!ctx) return std::nullopt;
  std::unique_ptr<AVCodecContext*, void (*)(AVCodecContext**)> ctx_guard(&ctx, avcodec_free_context);
  if (avcodec_parameters_to_context(ctx, fmt->streams[stream]->codecpar) < 0) return std::nullopt;
  ctx->thread_count = 1;
  if (avcodec_open2(ctx, codec, nullptr) < 0) return std::nullopt;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::unique_ptr<AVPacket*, void (*)(AVPacket**)> pkt_guard(&pkt, av_packet_free);
  std::unique_ptr<AVFrame*, void (*)(AVFrame**)> frame_guard(&frame, av_frame_free);
  if (!pkt || !frame) return std::nullopt;
  bool got = false, flushing = false;
  while (!got) {
    if (!flushing) {
      int r = av_read_frame(fmt, pkt);
      if (r < 0) {
        flushing = true;
        avcodec_send_packet(ctx, nullptr);
      } else {
        if (pkt->stream_index == stream) avcodec_send_packet(ctx, pkt);
        av_packet_unref(pkt);
      }
    }
    int r = avcodec_receive_frame(ctx, frame);
    if (r == 0) got = true;
    else if (r == AVERROR_EOF || (flushing && r == AVERROR(EAGAIN))) break;
  }
  if (!got || frame->width <= 0 || frame->height <= 0) return std::nullopt;
  SwsContext* sws = sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                   frame->width, frame->height, AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr,
                                   nullptr);
  if (!sws) return std::nullopt;
  Frame out;
  out.width = frame->width;
  out.height = frame->height;
  out.quarter_turns = quarter_turns_of(fmt->streams[stream]);
  out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
  uint8_t* dst[4] = {out.rgb.data(), nullptr, nullptr, nullptr};
  int dst_stride[4] = {out.width * 3, 0, 0, 0};
  sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, dst_stride);
  sws_freeContext(sws);
  return out;
}

}  // namespace

bool heif_ok() {
  static const bool ok = [] {
    try {
      ensure_vips();
    } catch (const std::exception&) {
      return false;
    }
    return vips_type_find("VipsOperation", "heifload_buffer") != 0;
  }();
  return ok;
}

bool thumbnail_file(const fs::path& in, int size, const fs::path& out) {
  try {
    const std::string head = file_head(in);
    const auto* h = reinterpret_cast<const unsigned char*>(head.data());
    if (!photo_format(h, head.size())) return false;
    ensure_vips();
    if (heif_format(h, head.size())) {
      HeifContext heif;
      if (heif_context_read_from_file(heif.ctx, in.c_str(), nullptr).code != heif_error_Ok) return false;
      heif_preview(heif.ctx, size, out);
      return true;
    }
    save_jpeg(vips::VImage::thumbnail(in.c_str(), size, fit(size)), out);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool thumbnail_buffer(const void* data, std::size_t length, int size, const fs::path& out) {
  try {
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (!photo_format(bytes, length)) return false;
    ensure_vips();
    if (heif_format(bytes, length)) {
      HeifContext heif;
      if (heif_context_read_from_memory_without_copy(heif.ctx, data, length, nullptr).code != heif_error_Ok) return false;
      heif_preview(heif.ctx, size, out);
      return true;
    }
    VipsBlob* blob = vips_blob_new(nullptr, data, length);
    std::unique_ptr<VipsBlob, void (*)(VipsBlob*)> blob_guard(blob, [](VipsBlob* b) { vips_area_unref(VIPS_AREA(b)); });
    save_jpeg(vips::VImage::thumbnail_buffer(blob, size, fit(size)), out);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool video_frame(const fs::path& in, int size, const fs::path& out) {
  try {
    ensure_vips();
    auto frame = first_frame(in);
    if (!frame) return false;
    vips::VImage img = vips::VImage::new_from_memory(frame->rgb.data(), frame->rgb.size(), frame->width,
                                                     frame->height, 3, VIPS_FORMAT_UCHAR);
    static constexpr VipsAngle TURN[] = {VIPS_ANGLE_D0, VIPS_ANGLE_D90, VIPS_ANGLE_D180, VIPS_ANGLE_D270};
    if (frame->quarter_turns != 0) img = img.rot(TURN[frame->quarter_turns]);
    save_jpeg(img.thumbnail_image(size, fit(size)), out);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool heic_to_jpg(const fs::path& heic, const fs::path& jpg) {
  if (!heif_ok() || !photo_file(heic)) return false;
  fs::path part = jpg;
  part += ".part";
  try {
    vips::VImage img = vips::VImage::new_from_file(heic.c_str(), vips::VImage::option()->set("access", "sequential"));
    if (img.interpretation() != VIPS_INTERPRETATION_sRGB) img = img.colourspace(VIPS_INTERPRETATION_sRGB);
    if (img.has_alpha()) img = img.flatten();
    // jpegsave writes the image's EXIF block unless told to strip.
    img.jpegsave(part.c_str(), vips::VImage::option()->set("Q", 92));
    fs::rename(part, jpg);
    return true;
  } catch (const std::exception&) {
    remove_quietly(part);
    return false;
  }
}

}  // namespace kelvarn::media::codecs

// Manage previews: JPEGs of at most N x N pixels made by libvips' thumbnail operation,
// which shrinks on load (JPEG's DCT scaling, HEIF's embedded preview through libheif when
// it is big enough) instead of decoding the whole picture; and the first frame of a video
// decoded with FFmpeg's libraries.
#include <vips/vips8>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <memory>
#include <mutex>

#include "backupdata/manage-session.h"

namespace kelvarn::manage {
namespace fs = std::filesystem;

namespace {

void ensure_vips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("kelvarn") != 0) throw std::runtime_error("libvips failed to start");
    // Decoded customer pictures must not stay in the library's operation cache.
    vips_cache_set_max(0);
  });
}

std::string lower_ext_of(const std::string& rel) {
  std::string name = fs::path(rel).filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string e = name.substr(dot);
  std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return e;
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
  img.jpegsave(part.c_str(), vips::VImage::option()->set("Q", JPEG_QUALITY)->set("strip", true));
  fs::rename(part, out);
}

vips::VOption* fit(int size) {
  return vips::VImage::option()->set("height", size)->set("size", VIPS_SIZE_DOWN);
}

// The first decoded frame of the first video stream as packed RGB.
struct Frame {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
};

std::optional<Frame> first_frame(const fs::path& file) {
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, file.c_str(), nullptr, nullptr) < 0) return std::nullopt;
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

std::optional<fs::path> Session::video_frame(const backup::Entry& entry, const std::string& fid, int size,
                                             const fs::path& out) {
  if (entry.size > VIDEO_MAX) return std::nullopt;
  auto full = original(fid);  // image lock held, original lock taken inside: the allowed order
  if (!full) return std::nullopt;
  auto frame = first_frame(*full);
  if (!frame) return std::nullopt;
  vips::VImage img = vips::VImage::new_from_memory(frame->rgb.data(), frame->rgb.size(), frame->width,
                                                   frame->height, 3, VIPS_FORMAT_UCHAR);
  save_jpeg(img.thumbnail_image(size, fit(size)), out);
  return out;
}

std::optional<fs::path> Session::image(std::string_view fid_view, int size) {
  auto e = preview_entry(fid_view);
  if (!e || size <= 0) return std::nullopt;
  const std::string fid(fid_view);
  const fs::path out = dir / (size <= 400 ? "thumbs" : "large") / (fid + ".jpg");
  if (fs::exists(out)) return out;
  auto m = lock_for("img:" + std::to_string(size) + ":" + fid);
  std::lock_guard l(*m);
  if (fs::exists(out)) return out;
  try {
    ensure_vips();
    std::string ext = lower_ext_of(e->relative_path);
    if (is_video_ext(ext)) return video_frame(*e, fid, size, out);
    if ((ext == ".heic" || ext == ".heif") && !heif_ok()) return std::nullopt;
    if (e->size > IN_MEMORY_MAX) {
      auto full = original(fid);
      if (!full) return std::nullopt;
      save_jpeg(vips::VImage::thumbnail(full->c_str(), size, fit(size)), out);
    } else {
      std::string bytes = e->read_all();
      VipsBlob* blob = vips_blob_new(nullptr, bytes.data(), bytes.size());
      std::unique_ptr<VipsBlob, void (*)(VipsBlob*)> blob_guard(blob, [](VipsBlob* b) { vips_area_unref(VIPS_AREA(b)); });
      save_jpeg(vips::VImage::thumbnail_buffer(blob, size, fit(size)), out);
    }
    return out;
  } catch (const std::exception&) {
    std::error_code ec;
    fs::remove(fs::path(out.string() + ".part"), ec);
    return std::nullopt;
  }
}

}  // namespace kelvarn::manage

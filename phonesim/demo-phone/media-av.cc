// Short video clips and audio for the demo phone, encoded by the FFmpeg libraries
// (H.264 in QuickTime and MP4, AAC in M4A, Opus in Ogg) and, for voicemail, AMR-NB by
// the opencore encoder (FFmpeg has no AMR encoder of its own). Every encoder runs on one
// thread with bit-exact flags so the same seed gives the same bytes.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <opencore-amrnb/interf_enc.h>
}

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>

#include "phonesim/demo-phone/demo-world.h"
#include "phonesim/demo-phone/media-files.h"

namespace kelvarn::demo {
namespace fs = std::filesystem;
namespace {

// Turns an FFmpeg error code into its text and throws it with the given context, so every failed
// call below surfaces as std::runtime_error.
[[noreturn]] void av_fail(const std::string& what, int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  throw std::runtime_error(what + ": " + buf);
}

// Muxers want a seekable file (MP4 writes its index last), so each clip goes through a
// private temporary file that is read back and removed.
class TempFile {
 public:
  // The name joins the process id with a counter shared by all TempFile objects in the process, so
  // clips made one after another never share a file.
  explicit TempFile(const char* ext) {
    static int counter = 0;
    path_ = fs::temp_directory_path() /
            ("kelvarn-demo-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ext);
  }
  // The error_code overload ignores removal errors, so this destructor does not throw while an
  // exception is unwinding.
  ~TempFile() {
    std::error_code ec;
    fs::remove(path_, ec);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const fs::path& path() const { return path_; }
  // Reads the whole file. Callers first let the Encoder go out of scope, so the trailer is written
  // and the file closed before this runs.
  Bytes read() const {
    std::ifstream in(path_, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  fs::path path_;
};

struct Encoder {
  AVFormatContext* fmt = nullptr;
  AVCodecContext* ctx = nullptr;
  AVStream* stream = nullptr;
  AVPacket* pkt = nullptr;
  // Members start out null, so if open throws partway the destructor frees only what was made. The
  // output file is closed before the format context is freed.
  ~Encoder() {
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    if (fmt) {
      if (fmt->pb) avio_closep(&fmt->pb);
      avformat_free_context(fmt);
    }
  }
  // The order of steps matters. setup must fill in size, rate and format before avcodec_open2. The
  // global-header flag must be set before opening, so the encoder puts its configuration into
  // extradata. The stream parameters are copied only after opening, so they carry that extradata
  // into the container header.
  void open(const fs::path& path, const char* muxer, const char* codec_name,
            const std::function<void(AVCodecContext*)>& setup) {
    // Runs once per process and lowers FFmpeg's logging to errors only, before the first clip is
    // made.
    static const bool quiet = [] {
      av_log_set_level(AV_LOG_ERROR);
      return true;
    }();
    (void)quiet;
    int rc = avformat_alloc_output_context2(&fmt, nullptr, muxer, path.c_str());
    if (rc < 0) av_fail("no muxer " + std::string(muxer), rc);
    // Bit-exact flags on the container, the codec and the header options, together with
    // thread_count = 1, make the same input give the same bytes.
    fmt->flags |= AVFMT_FLAG_BITEXACT;
    const AVCodec* codec = avcodec_find_encoder_by_name(codec_name);
    if (!codec) throw std::runtime_error(std::string("no encoder ") + codec_name);
    stream = avformat_new_stream(fmt, nullptr);
    ctx = avcodec_alloc_context3(codec);
    ctx->flags |= AV_CODEC_FLAG_BITEXACT;
    ctx->thread_count = 1;
    setup(ctx);
    if (fmt->oformat->flags & AVFMT_GLOBALHEADER) ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if ((rc = avcodec_open2(ctx, codec, nullptr)) < 0) av_fail(std::string("cannot open ") + codec_name, rc);
    avcodec_parameters_from_context(stream->codecpar, ctx);
    // The muxer may replace this time base while writing the header, which is why send rescales
    // every packet.
    stream->time_base = ctx->time_base;
    if ((rc = avio_open(&fmt->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0) av_fail("cannot write clip", rc);
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "fflags", "+bitexact", 0);
    rc = avformat_write_header(fmt, &opts);
    av_dict_free(&opts);
    if (rc < 0) av_fail("cannot start clip", rc);
    pkt = av_packet_alloc();
  }
  // A null frame asks the encoder to flush. The loop takes every packet the encoder has ready.
  // EAGAIN (it wants more input) and EOF (it is fully flushed) end the loop normally; any other
  // code throws.
  void send(AVFrame* frame) {
    int rc = avcodec_send_frame(ctx, frame);
    if (rc < 0) av_fail("encoding failed", rc);
    while ((rc = avcodec_receive_packet(ctx, pkt)) >= 0) {
      av_packet_rescale_ts(pkt, ctx->time_base, stream->time_base);
      pkt->stream_index = stream->index;
      if ((rc = av_interleaved_write_frame(fmt, pkt)) < 0) av_fail("cannot write packet", rc);
    }
    if (rc != AVERROR(EAGAIN) && rc != AVERROR_EOF) av_fail("encoding failed", rc);
  }
  // Must come after the last frame: it flushes the held-back packets, then writes the trailer,
  // where MP4 and QuickTime put their index.
  void finish() {
    send(nullptr);
    int rc = av_write_trailer(fmt);
    if (rc < 0) av_fail("cannot finish clip", rc);
  }
};

// Speech-like sound: a voiced tone with a wandering pitch, cut into syllables.
double voice_sample(std::uint64_t seed, double t) {
  // The base pitch is 110 to 199 Hz, taken from the seed (seed 200 gives 130 Hz), and it wanders
  // up to 15% either way. Syllables are the positive lobes of a sine, about 0.3 s each, and the
  // last 0.4 s of every 2.5 s is silent.
  const double base = 110.0 + static_cast<double>(seed % 90);
  const double pitch = base * (1.0 + 0.15 * std::sin(t * 2.1 + static_cast<double>(seed % 7)));
  const double syllable = std::fmax(0.0, std::sin(t * 3.14159 * 3.3));
  const double pause = std::fmod(t, 2.5) > 2.1 ? 0.0 : 1.0;
  double s = 0;
  // Four harmonics at falling strength add up to at most about 2.08, so the result stays within
  // about ±0.63. Scaled by 20000, that is about 12500, which fits a 16-bit sample.
  for (int h = 1; h <= 4; ++h) s += std::sin(2 * 3.14159265 * pitch * h * t) / h;
  return 0.3 * s * syllable * pause;
}

// Output is the "#!AMR\n" header followed by one encoded frame per 160 samples at 8 kHz. Three
// seconds give 150 frames, and even 0 seconds gives one frame. MR122 is the 12.2 kbit/s mode.
Bytes make_amr(std::uint64_t seed, double seconds) {
  void* enc = Encoder_Interface_init(0);
  if (!enc) throw std::runtime_error("AMR encoder failed to start");
  std::string out = "#!AMR\n";
  const int frames = std::max(1, static_cast<int>(seconds * 50));  // 20 ms frames at 8 kHz
  short speech[160];
  unsigned char buf[64];
  for (int f = 0; f < frames; ++f) {
    for (int i = 0; i < 160; ++i)
      speech[i] = static_cast<short>(20000 * voice_sample(seed, (f * 160 + i) / 8000.0));
    int n = Encoder_Interface_Encode(enc, MR122, speech, buf, 0);
    // A negative return from the encoder adds nothing, rather than a negative length.
    out.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(std::max(0, n)));
  }
  Encoder_Interface_exit(enc);
  return Bytes(out.begin(), out.end());
}

}  // namespace

// Colour offsets come from the seed's "clip" stream, so the same seed and size give the same
// frames.
Bytes make_clip(std::uint64_t seed, int w, int h, int frames, ClipFormat format) {
  TempFile tmp(format == ClipFormat::MOV ? ".mov" : ".mp4");
  Rng rng(seed, "clip");
  const int r0 = static_cast<int>(rng.below(200)), g0 = static_cast<int>(rng.below(200));
  {
    // The Encoder lives only in this block, so the clip file is finished and closed before
    // tmp.read() runs.
    Encoder e;
    e.open(tmp.path(), format == ClipFormat::MOV ? "mov" : "mp4", "libx264", [&](AVCodecContext* c) {
      c->width = w;
      c->height = h;
      c->pix_fmt = AV_PIX_FMT_YUV420P;
      // One tick per frame at 10 frames a second, with a key frame every 10 frames. So pts = f
      // below is the frame number, and 5 frames make half a second.
      c->time_base = AVRational{1, 10};
      c->framerate = AVRational{10, 1};
      c->gop_size = 10;
      av_opt_set(c->priv_data, "preset", "ultrafast", 0);
      av_opt_set(c->priv_data, "x264-params", "threads=1:sliced-threads=0:lookahead-threads=1", 0);
    });
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = w;
    frame->height = h;
    av_frame_get_buffer(frame, 0);
    for (int f = 0; f < frames; ++f) {
      // The encoder may still hold the previous frame's buffers, so the frame is made writable
      // before it is redrawn.
      av_frame_make_writable(frame);
      // Luma is a diagonal gradient that shifts 8 levels per frame and wraps at 256. The two
      // chroma planes are half size in each direction (4:2:0), and their values stay within 64 to
      // 191.
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          frame->data[0][y * frame->linesize[0] + x] = static_cast<std::uint8_t>((x * 2 + y + f * 8 + r0) & 0xFF);
      for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x) {
          frame->data[1][y * frame->linesize[1] + x] = static_cast<std::uint8_t>(64 + ((x + f * 3 + g0) & 0x7F));
          frame->data[2][y * frame->linesize[2] + x] = static_cast<std::uint8_t>(64 + ((y + f * 2) & 0x7F));
        }
      frame->pts = f;
      e.send(frame);
    }
    av_frame_free(&frame);
    e.finish();
  }
  return tmp.read();
}

// AMR-NB takes the opencore path. The other formats share the FFmpeg path: Opus in Ogg at 48 kHz
// with 16-bit samples, and AAC in the "ipod" (M4A) muxer at 44.1 kHz with float planar samples.
// Both are mono.
Bytes make_audio(std::uint64_t seed, double seconds, AudioFormat format) {
  if (format == AudioFormat::AMR_NB) return make_amr(seed, seconds);
  const bool opus = format == AudioFormat::OGG_OPUS;
  TempFile tmp(opus ? ".opus" : ".m4a");
  {
    Encoder e;
    const int rate = opus ? 48000 : 44100;
    e.open(tmp.path(), opus ? "ogg" : "ipod", opus ? "libopus" : "aac", [&](AVCodecContext* c) {
      c->sample_rate = rate;
      c->sample_fmt = opus ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_FLTP;
      av_channel_layout_default(&c->ch_layout, 1);
      c->bit_rate = opus ? 24000 : 64000;
      c->time_base = AVRational{1, rate};
    });
    // Uses the encoder's own frame size when it reports one, and 1024 samples otherwise.
    const int chunk = e.ctx->frame_size > 0 ? e.ctx->frame_size : 1024;
    const long total = static_cast<long>(seconds * rate);
    AVFrame* frame = av_frame_alloc();
    frame->format = e.ctx->sample_fmt;
    frame->nb_samples = chunk;
    frame->sample_rate = rate;
    av_channel_layout_copy(&frame->ch_layout, &e.ctx->ch_layout);
    av_frame_get_buffer(frame, 0);
    // Every frame is sent full, so the length rounds up to a whole chunk. For example, 2 seconds
    // of AAC is 88200 samples, which in 1024-sample chunks becomes 87 frames, or 89088 samples.
    for (long pos = 0; pos < total; pos += chunk) {
      av_frame_make_writable(frame);
      for (int i = 0; i < chunk; ++i) {
        const double v = voice_sample(seed, static_cast<double>(pos + i) / rate);
        // With one channel, all samples sit in data[0] for both the interleaved and the planar
        // format.
        if (opus) reinterpret_cast<std::int16_t*>(frame->data[0])[i] = static_cast<std::int16_t>(v * 20000);
        else reinterpret_cast<float*>(frame->data[0])[i] = static_cast<float>(v);
      }
      // pts counts samples, because the time base is 1/rate.
      frame->pts = pos;
      e.send(frame);
    }
    av_frame_free(&frame);
    e.finish();
  }
  return tmp.read();
}

}  // namespace kelvarn::demo

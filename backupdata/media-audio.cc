// AMR (or any audio FFmpeg decodes) to AAC/M4A: decode the first audio stream, resample
// to the encoder's 16 kHz mono planar float, cut into the encoder's frame size, encode,
// flush and close the container.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <memory>
#include <stdexcept>
#include <string>

#include "backupdata/media-codecs.h"

namespace kelvarn::media::codecs {
namespace fs = std::filesystem;
namespace {

// The one exception type a conversion throws; to_m4a catches it as std::exception, returns nothing
// and deletes the half-written target.
struct Fail : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Turns any negative FFmpeg return code into a Fail that carries only the fixed message, so the
// numeric error code is lost.
void check(int rc, const char* what) {
  if (rc < 0) throw Fail(what);
}

// Owns every FFmpeg object of one conversion, so run can throw at any step and the destructor
// frees whatever had been set up by then. The helper methods below need the fields that run fills
// in, so they are only called from inside run.
struct Conversion {
  AVFormatContext* in = nullptr;
  AVCodecContext* dec = nullptr;
  AVFormatContext* out = nullptr;
  AVCodecContext* enc = nullptr;
  AVStream* out_stream = nullptr;
  SwrContext* swr = nullptr;
  AVAudioFifo* fifo = nullptr;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  // Samples handed to the encoder so far, counted in the encoder's 1/16000 time base. It becomes
  // each frame's pts, and at the end it shows whether any audio was decoded at all.
  std::int64_t next_pts = 0;

  ~Conversion() {
    av_packet_free(&pkt);
    av_frame_free(&frame);
    if (fifo) av_audio_fifo_free(fifo);
    swr_free(&swr);
    avcodec_free_context(&enc);
    avcodec_free_context(&dec);
    // The file opened by avio_open is closed here before the context is freed, because freeing the
    // context alone leaves that file open.
    if (out) {
      if (out->pb) avio_closep(&out->pb);
      avformat_free_context(out);
    }
    avformat_close_input(&in);
  }

  // Drains every packet the encoder has ready into the muxer. EAGAIN (the encoder wants more
  // input) and EOF (it is fully flushed) both end the loop normally; any other code throws.
  void write_packets() {
    int rc;
    while ((rc = avcodec_receive_packet(enc, pkt)) >= 0) {
      // The muxer may change the stream's time base when it writes the header, so each packet is
      // rescaled from the encoder's base rather than copied as is.
      av_packet_rescale_ts(pkt, enc->time_base, out_stream->time_base);
      pkt->stream_index = out_stream->index;
      check(av_interleaved_write_frame(out, pkt), "cannot write audio");
    }
    if (rc != AVERROR(EAGAIN) && rc != AVERROR_EOF) throw Fail("encoding failed");
  }

  // Hands the encoder whole frames from the FIFO (all that is left when flushing).
  void encode_fifo(bool flush) {
    // A frame_size of 0 means the encoder takes frames of any length, and 1024 samples are used
    // then.
    const int size = enc->frame_size > 0 ? enc->frame_size : 1024;
    // For example, with 2500 samples buffered and a size of 1024, two frames are sent and 452
    // samples wait for more input; when flushing, those 452 go out as one short last frame.
    while (av_audio_fifo_size(fifo) >= size || (flush && av_audio_fifo_size(fifo) > 0)) {
      const int n = std::min(size, av_audio_fifo_size(fifo));
      AVFrame* f = av_frame_alloc();
      f->nb_samples = n;
      f->format = enc->sample_fmt;
      f->sample_rate = enc->sample_rate;
      av_channel_layout_copy(&f->ch_layout, &enc->ch_layout);
      if (av_frame_get_buffer(f, 0) < 0 || av_audio_fifo_read(fifo, reinterpret_cast<void**>(f->data), n) < n) {
        av_frame_free(&f);
        throw Fail("out of memory");
      }
      // New time stamps from the sample count: the source's may be missing or uneven.
      f->pts = next_pts;
      // Three frames of 1024 samples get pts 0, 1024 and 2048, which leaves next_pts at 3072.
      next_pts += n;
      const int rc = avcodec_send_frame(enc, f);
      // The frame is freed before the return code is checked, so a throw cannot leak it.
      av_frame_free(&f);
      check(rc, "encoding failed");
      write_packets();
    }
  }

  void resample(const AVFrame* src) {
    // The most samples the resampler can emit: its buffered delay plus the new input, converted to
    // 16 kHz and rounded up. An 8 kHz frame of 160 samples with no delay gives 160 * 16000 / 8000
    // = 320. With a null src, only the delay is drained.
    const int max_out = static_cast<int>(
        av_rescale_rnd(swr_get_delay(swr, dec->sample_rate) + (src ? src->nb_samples : 0), enc->sample_rate,
                       dec->sample_rate, AV_ROUND_UP));
    if (max_out <= 0) return;
    uint8_t** buf = nullptr;
    check(av_samples_alloc_array_and_samples(&buf, nullptr, enc->ch_layout.nb_channels, max_out, enc->sample_fmt, 0),
          "out of memory");
    const int got = swr_convert(swr, buf, max_out, src ? const_cast<const uint8_t**>(src->extended_data) : nullptr,
                                src ? src->nb_samples : 0);
    // Converted samples go into the FIFO before the buffers are freed, and the error check comes
    // last so the buffers are freed even when swr_convert fails.
    if (got > 0) av_audio_fifo_write(fifo, reinterpret_cast<void**>(buf), got);
    av_freep(&buf[0]);
    av_freep(&buf);
    check(got, "resampling failed");
  }

  // A null packet puts the decoder into draining. Each decoded frame is resampled into the FIFO
  // and whole frames are encoded at once, so the FIFO holds at most about one frame plus one
  // decoded frame.
  void decode_packet(const AVPacket* p) {
    check(avcodec_send_packet(dec, p), "cannot decode audio");
    int rc;
    while ((rc = avcodec_receive_frame(dec, frame)) >= 0) {
      // Source time stamps are dropped, because encode_fifo numbers the samples itself.
      frame->pts = AV_NOPTS_VALUE;
      resample(frame);
      av_frame_unref(frame);
      encode_fifo(false);
    }
    if (rc != AVERROR(EAGAIN) && rc != AVERROR_EOF) throw Fail("cannot decode audio");
  }

  // The order is: input and decoder, then output and encoder, then the resampler and FIFO, then
  // the header and the packet loop. After that come the flushes, decoder, then resampler, then
  // FIFO, then encoder. Each stage feeds the next one, so it has to be emptied first.
  void run(const fs::path& source, const fs::path& target) {
    check(avformat_open_input(&in, source.c_str(), nullptr, nullptr), "cannot open audio");
    check(avformat_find_stream_info(in, nullptr), "cannot read audio");
    const AVCodec* dcodec = nullptr;
    const int stream = av_find_best_stream(in, AVMEDIA_TYPE_AUDIO, -1, -1, &dcodec, 0);
    check(stream, "no audio stream");
    dec = avcodec_alloc_context3(dcodec);
    check(avcodec_parameters_to_context(dec, in->streams[stream]->codecpar), "bad audio stream");
    dec->thread_count = 1;
    check(avcodec_open2(dec, dcodec, nullptr), "no decoder");
    // An unspecified or empty layout is replaced by the default layout for its channel count (mono
    // when the count is unknown), so the resampler below gets an ordered layout to convert from.
    if (dec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || dec->ch_layout.nb_channels == 0) {
      const int ch = dec->ch_layout.nb_channels > 0 ? dec->ch_layout.nb_channels : 1;
      av_channel_layout_uninit(&dec->ch_layout);
      av_channel_layout_default(&dec->ch_layout, ch);
    }

    check(avformat_alloc_output_context2(&out, nullptr, "ipod", target.c_str()), "no M4A writer");
    const AVCodec* ecodec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!ecodec) throw Fail("no AAC encoder");
    out_stream = avformat_new_stream(out, nullptr);
    enc = avcodec_alloc_context3(ecodec);
    enc->sample_rate = 16000;
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    av_channel_layout_copy(&enc->ch_layout, &mono);
    enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
    enc->bit_rate = 32000;
    enc->time_base = AVRational{1, 16000};
    enc->thread_count = 1;
    // Containers that ask for a global header get the encoder's setup data in the stream header
    // instead of in every packet.
    if (out->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    check(avcodec_open2(enc, ecodec, nullptr), "cannot start AAC encoder");
    check(avcodec_parameters_from_context(out_stream->codecpar, enc), "bad AAC stream");
    // This time base is set before avformat_write_header, which may still change it; write_packets
    // rescales to whatever value ends up here.
    out_stream->time_base = enc->time_base;

    check(swr_alloc_set_opts2(&swr, &enc->ch_layout, enc->sample_fmt, enc->sample_rate, &dec->ch_layout,
                              dec->sample_fmt, dec->sample_rate, 0, nullptr),
          "no resampler");
    check(swr_init(swr), "no resampler");
    // The FIFO has one channel, to match the mono encoder. 4096 samples is only its starting size,
    // and writes enlarge it.
    fifo = av_audio_fifo_alloc(enc->sample_fmt, 1, 4096);
    if (!fifo) throw Fail("out of memory");

    check(avio_open(&out->pb, target.c_str(), AVIO_FLAG_WRITE), "cannot write M4A");
    check(avformat_write_header(out, nullptr), "cannot write M4A");
    int rc;
    // Packets of other streams are skipped. Each packet is unreferenced on every path, including
    // the exception path, before the next read reuses pkt.
    while ((rc = av_read_frame(in, pkt)) >= 0) {
      if (pkt->stream_index == stream) {
        try {
          decode_packet(pkt);
        } catch (...) {
          av_packet_unref(pkt);
          throw;
        }
      }
      av_packet_unref(pkt);
    }
    decode_packet(nullptr);
    resample(nullptr);
    encode_fifo(true);
    check(avcodec_send_frame(enc, nullptr), "encoding failed");
    write_packets();
    // Input that decoded to nothing throws here, before the trailer is written, so to_m4a deletes
    // the empty file.
    if (next_pts == 0) throw Fail("no audio decoded");
    check(av_write_trailer(out), "cannot finish M4A");
  }
};

}  // namespace

std::optional<fs::path> to_m4a(const fs::path& source) {
  // The log level is lowered once per process; after that the lambda never runs again.
  static const bool quiet = [] {
    av_log_set_level(AV_LOG_ERROR);
    return true;
  }();
  (void)quiet;
  fs::path target = source;
  target.replace_extension(".m4a");
  // A source that already ends in ".m4a" would be its own target, so the function refuses rather
  // than overwrite its input.
  if (target == source) return std::nullopt;
  try {
    {
      // The inner block destroys the Conversion, closing the output file, before the path is
      // returned. On a throw, unwinding has already closed the file by the time the catch removes
      // it.
      Conversion c;
      c.run(source, target);
    }
    return target;
  } catch (const std::exception&) {
    std::error_code ec;
    // Removal errors are ignored through ec, so a missing target does not throw from inside the
    // catch.
    fs::remove(target, ec);
    return std::nullopt;
  }
}

}  // namespace kelvarn::media::codecs

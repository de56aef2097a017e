// Previews made by the media functions themselves: camera-sized photos shrunk and turned
// upright, HEIC's embedded preview taken only when it is big enough for the asked size,
// portrait videos upright, and files that are not photos or camera videos refused before
// any decoder sees them (backups carry documents and attachments sent by strangers).
#include <gtest/gtest.h>
#include <libheif/heif.h>
#include <vips/vips8>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
}

#include <cmath>
#include <fstream>

#include "backupdata/media.h"
#include "tests/support/test-support.h"

namespace kelvarn {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

const media::Functions& codecs() {
  const media::Functions* m = media::functions();
  if (m == nullptr) throw std::runtime_error("no media functions");
  return *m;
}

void start_vips() {
  static const bool ok = VIPS_INIT("previews-test") == 0;
  ASSERT_TRUE(ok);
}

std::string encode(const vips::VImage& img, const char* suffix) {
  void* buf = nullptr;
  std::size_t len = 0;
  img.write_to_buffer(suffix, &buf, &len);
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// A picture whose top half is bright and bottom half dark, so a wrong turn shows.
vips::VImage top_bright(int w, int h) {
  vips::VImage y = vips::VImage::xyz(w, h).extract_band(1);
  vips::VImage v = (y < h / 2).ifthenelse(230, 20).cast(VIPS_FORMAT_UCHAR);
  return vips::VImage::bandjoin({v, v, v})
      .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
      .copy_memory();
}

vips::VImage solid(int w, int h, std::vector<double> rgb) {
  return (vips::VImage::black(w, h, vips::VImage::option()->set("bands", 3)) + rgb).cast(VIPS_FORMAT_UCHAR).copy_memory();
}

// A HEIC of `main` with an embedded preview of at most `preview` pixels made from `thumb`
// (the same size as `main`), as cameras write them; the two may differ so a test can tell
// which one a preview came from. `turn` is stored in the file as the camera does for a
// photo taken in portrait, both on the picture and on its preview.
std::string heic_with_preview(const vips::VImage& main, const vips::VImage& thumb, int preview,
                              heif_orientation turn = heif_orientation_normal) {
  auto to_heif = [](const vips::VImage& rgb) {
    heif_image* img = nullptr;
    heif_image_create(rgb.width(), rgb.height(), heif_colorspace_RGB, heif_chroma_interleaved_RGB, &img);
    heif_image_add_plane(img, heif_channel_interleaved, rgb.width(), rgb.height(), 8);
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(img, heif_channel_interleaved, &stride);
    std::size_t len = 0;
    auto* px = static_cast<uint8_t*>(rgb.write_to_memory(&len));
    for (int y = 0; y < rgb.height(); ++y)
      std::copy_n(px + static_cast<std::size_t>(y) * rgb.width() * 3, rgb.width() * 3, plane + y * stride);
    g_free(px);
    return img;
  };
  heif_context* ctx = heif_context_alloc();
  heif_encoder* enc = nullptr;
  heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &enc);
  heif_encoder_set_lossy_quality(enc, 60);
  heif_image* main_img = to_heif(main);
  heif_image* thumb_img = to_heif(thumb);
  heif_encoding_options* options = heif_encoding_options_alloc();
  options->image_orientation = turn;
  heif_image_handle* handle = nullptr;
  EXPECT_EQ(heif_context_encode_image(ctx, main_img, enc, options, &handle).code, heif_error_Ok);
  heif_image_handle* thumb_handle = nullptr;
  heif_error te = heif_context_encode_thumbnail(ctx, thumb_img, handle, enc, options, preview, &thumb_handle);
  heif_encoding_options_free(options);
  EXPECT_EQ(te.code, heif_error_Ok) << te.message;
  TempDir tmp("heic");
  fs::path file = tmp / "x.heic";
  heif_context_write_to_file(ctx, file.c_str());
  if (thumb_handle) heif_image_handle_release(thumb_handle);
  heif_image_handle_release(handle);
  heif_image_release(thumb_img);
  heif_image_release(main_img);
  heif_encoder_release(enc);
  heif_context_free(ctx);
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A short QuickTime clip of w x h stored frames whose display matrix reads back as a turn
// of `rotation` degrees (the figure ffprobe shows; an iPhone's portrait video says -90).
// FFmpeg versions differ in the sign av_display_rotation_set takes, so it is checked.
void write_mov(const fs::path& out, int w, int h, double rotation) {
  AVFormatContext* fmt = nullptr;
  ASSERT_GE(avformat_alloc_output_context2(&fmt, nullptr, "mov", out.c_str()), 0);
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
  ASSERT_NE(codec, nullptr);
  AVStream* st = avformat_new_stream(fmt, nullptr);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->width = w;
  ctx->height = h;
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  ctx->time_base = AVRational{1, 10};
  if (fmt->oformat->flags & AVFMT_GLOBALHEADER) ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  ASSERT_GE(avcodec_open2(ctx, codec, nullptr), 0);
  avcodec_parameters_from_context(st->codecpar, ctx);
  st->time_base = ctx->time_base;
  auto* matrix = reinterpret_cast<int32_t*>(av_stream_new_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t)));
  ASSERT_NE(matrix, nullptr);
  av_display_rotation_set(matrix, rotation);
  if (std::abs(av_display_rotation_get(matrix) - rotation) > 1 && std::abs(rotation) != 180)
    av_display_rotation_set(matrix, -rotation);
  ASSERT_NEAR(std::fmod(av_display_rotation_get(matrix) - rotation + 360, 360), 0, 1);
  ASSERT_GE(avio_open(&fmt->pb, out.c_str(), AVIO_FLAG_WRITE), 0);
  ASSERT_GE(avformat_write_header(fmt, nullptr), 0);
  AVFrame* frame = av_frame_alloc();
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = w;
  frame->height = h;
  av_frame_get_buffer(frame, 0);
  AVPacket* pkt = av_packet_alloc();
  auto drain = [&] {
    while (avcodec_receive_packet(ctx, pkt) >= 0) {
      av_packet_rescale_ts(pkt, ctx->time_base, st->time_base);
      pkt->stream_index = st->index;
      av_interleaved_write_frame(fmt, pkt);
    }
  };
  for (int f = 0; f < 3; ++f) {
    av_frame_make_writable(frame);
    for (int y = 0; y < h; ++y)
      std::fill_n(frame->data[0] + y * frame->linesize[0], w, y < h / 2 ? 230 : 20);  // top half bright
    for (int p = 1; p < 3; ++p)
      for (int y = 0; y < h / 2; ++y) std::fill_n(frame->data[p] + y * frame->linesize[p], w / 2, 128);
    frame->pts = f;
    avcodec_send_frame(ctx, frame);
    drain();
  }
  avcodec_send_frame(ctx, nullptr);
  drain();
  av_write_trailer(fmt);
  av_packet_free(&pkt);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
  avio_closep(&fmt->pb);
  avformat_free_context(fmt);
}

struct Shape {
  int width = 0, height = 0;
  double left = 0, right = 0, top = 0, bottom = 0;  // mean brightness of each edge strip
  std::vector<double> centre;                       // RGB of the middle
};

Shape shape_of(const fs::path& jpeg) {
  vips::VImage img = vips::VImage::new_from_file(jpeg.c_str());
  Shape s;
  const int w = s.width = img.width(), h = s.height = img.height();
  vips::VImage grey = img.colourspace(VIPS_INTERPRETATION_B_W);
  s.left = grey.crop(0, 0, w / 8, h).avg();
  s.right = grey.crop(w - w / 8, 0, w / 8, h).avg();
  s.top = grey.crop(0, 0, w, h / 8).avg();
  s.bottom = grey.crop(0, h - h / 8, w, h / 8).avg();
  s.centre = img.getpoint(w / 2, h / 2);
  return s;
}

bool leaves_nothing(const fs::path& out) {
  fs::path part = out;
  part += ".part";
  return !fs::exists(out) && !fs::exists(part);
}

class ManagePreviews : public ::testing::Test {
 protected:
  void SetUp() override { start_vips(); }
  TempDir tmp{"previews"};
};

// A camera-sized JPEG shot in portrait (stored landscape, EXIF orientation 6) gives both
// preview sizes upright: the stored top edge ends up on the right.
TEST_F(ManagePreviews, CameraJpegIsShrunkAndTurnedUpright) {
  vips::VImage pic = top_bright(4032, 3024);
  pic.set("orientation", 6);
  const std::string jpeg = encode(pic, ".jpg[Q=85]");
  for (auto [size, w, h] : {std::tuple{360, 270, 360}, std::tuple{1600, 1200, 1600}}) {
    SCOPED_TRACE(size);
    fs::path out = tmp / ("p" + std::to_string(size) + ".jpg");
    ASSERT_TRUE(codecs().thumbnail_buffer(jpeg.data(), jpeg.size(), size, out.c_str()));
    Shape s = shape_of(out);
    EXPECT_EQ(s.width, w);
    EXPECT_EQ(s.height, h);
    EXPECT_GT(s.right, s.left + 100);
  }
  // The same from a file, the way originals above the in-memory limit are previewed.
  fs::path file = tmp / "IMG_0001.JPG", out = tmp / "f.jpg";
  write_file(file, jpeg);
  ASSERT_TRUE(codecs().thumbnail_file(file.c_str(), 360, out.c_str()));
  EXPECT_EQ(shape_of(out).height, 360);
  EXPECT_EQ(shape_of(out).width, 270);
}

// The embedded preview serves when it is at least the asked size; a bigger preview comes
// from the picture itself. The two are painted differently to tell them apart.
TEST_F(ManagePreviews, HeicUsesItsEmbeddedPreviewOnlyWhenBigEnough) {
  if (!codecs().heif_ok()) GTEST_SKIP() << "no HEIF decoder in this libvips";
  const std::string heic = heic_with_preview(solid(2016, 1512, {20, 40, 220}), solid(2016, 1512, {220, 30, 30}), 480);
  fs::path small = tmp / "s.jpg", large = tmp / "l.jpg";
  ASSERT_TRUE(codecs().thumbnail_buffer(heic.data(), heic.size(), 360, small.c_str()));
  ASSERT_TRUE(codecs().thumbnail_buffer(heic.data(), heic.size(), 1600, large.c_str()));
  Shape s = shape_of(small), l = shape_of(large);
  EXPECT_EQ(s.width, 360);
  EXPECT_EQ(s.height, 270);
  EXPECT_GT(s.centre[0], 150) << "the 360 preview should come from the embedded 480-pixel one";
  EXPECT_EQ(l.width, 1600);
  EXPECT_EQ(l.height, 1200);
  EXPECT_GT(l.centre[2], 150) << "the 1600 preview cannot come from a 480-pixel one";
  // Originals above the in-memory limit are previewed from their file.
  fs::path file = tmp / "IMG_0004.HEIC", from_file = tmp / "f.jpg";
  write_file(file, heic);
  ASSERT_TRUE(codecs().thumbnail_file(file.c_str(), 360, from_file.c_str()));
  EXPECT_GT(shape_of(from_file).centre[0], 150);
}

// A portrait HEIC is stored landscape with a turn in the file; both the embedded preview
// and the picture itself give upright previews, the stored top on the right.
TEST_F(ManagePreviews, PortraitHeicIsUpright) {
  if (!codecs().heif_ok()) GTEST_SKIP() << "no HEIF decoder in this libvips";
  const vips::VImage pic = top_bright(2016, 1512);
  const std::string heic = heic_with_preview(pic, pic, 480, heif_orientation_rotate_90_cw);
  for (auto [size, w, h] : {std::tuple{360, 270, 360}, std::tuple{1600, 1200, 1600}}) {
    SCOPED_TRACE(size);
    fs::path out = tmp / ("h" + std::to_string(size) + ".jpg");
    ASSERT_TRUE(codecs().thumbnail_buffer(heic.data(), heic.size(), size, out.c_str()));
    Shape s = shape_of(out);
    EXPECT_EQ(s.width, w);
    EXPECT_EQ(s.height, h);
    EXPECT_GT(s.right, s.left + 40);
  }
}

// Every format the camera roll holds still gives a preview.
TEST_F(ManagePreviews, EachPhotoFormatGivesAPreview) {
  const vips::VImage pic = solid(640, 480, {200, 120, 40});
  std::vector<std::pair<std::string, std::string>> photos = {
      {"jpeg", encode(pic, ".jpg")}, {"png", encode(pic, ".png")},   {"gif", encode(pic, ".gif")},
      {"tiff", encode(pic, ".tif")}, {"webp", encode(pic, ".webp")},
  };
  if (codecs().heif_ok()) photos.emplace_back("heic", heic_with_preview(pic, pic, 320));
  for (const auto& [name, bytes] : photos) {
    SCOPED_TRACE(name);
    fs::path out = tmp / (name + ".jpg");
    ASSERT_TRUE(codecs().thumbnail_buffer(bytes.data(), bytes.size(), 360, out.c_str()));
    EXPECT_EQ(shape_of(out).width, 360);
  }
}

// Documents and pictures of other kinds are refused whatever they are called: a backup's
// WhatsApp documents and message attachments come from strangers, and the libraries behind
// those formats (PDF, SVG, ImageMagick's hundred readers) are not meant for hostile input.
TEST_F(ManagePreviews, FilesThatAreNotPhotosGiveNoPreview) {
  const std::string pdf =
      "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
      "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 300 200]>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n";
  const std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"300\" height=\"200\"><rect width=\"300\" height=\"200\" "
      "fill=\"red\"/></svg>";
  const std::string ppm = "P6\n4 4\n255\n" + std::string(48, '\x7f');
  const std::string jpeg = encode(solid(64, 64, {0, 0, 0}), ".jpg");
  struct Case {
    const char* name;
    std::string bytes;
  };
  for (const Case& c : {Case{"Invoice 3.pdf", pdf}, Case{"IMG_0002.JPG", pdf}, Case{"logo.svg", svg},
                        Case{"IMG_0003.HEIC", svg}, Case{"frame.ppm", ppm}, Case{"cut.jpg", jpeg.substr(0, 2)}}) {
    SCOPED_TRACE(c.name);
    fs::path file = tmp / c.name, out = tmp / (std::string(c.name) + ".out.jpg");
    write_file(file, c.bytes);
    EXPECT_FALSE(codecs().thumbnail_buffer(c.bytes.data(), c.bytes.size(), 360, out.c_str()));
    EXPECT_FALSE(codecs().thumbnail_file(file.c_str(), 360, out.c_str()));
    EXPECT_FALSE(codecs().heic_to_jpg(file.c_str(), out.c_str()));
    EXPECT_TRUE(leaves_nothing(out));
  }
}

// A photo that begins right but is broken inside gives no preview and leaves no file.
TEST_F(ManagePreviews, CorruptPhotoGivesNone) {
  std::string jpeg = encode(solid(800, 600, {90, 90, 90}), ".jpg");
  std::string broken_jpeg = jpeg.substr(0, 4) + std::string(jpeg.size(), '\xA5');
  std::string heic = codecs().heif_ok() ? heic_with_preview(solid(640, 480, {9, 9, 9}), solid(640, 480, {9, 9, 9}), 160)
                                        : std::string();
  std::vector<std::string> broken = {broken_jpeg, std::string("\x89PNG\r\n\x1a\n", 8) + std::string(500, '\0')};
  if (!heic.empty()) broken.push_back(heic.substr(0, 32) + std::string(heic.size() - 32, '\x5A'));
  int i = 0;
  for (const std::string& bytes : broken) {
    SCOPED_TRACE(i++);
    fs::path out = tmp / "bad.jpg";
    EXPECT_FALSE(codecs().thumbnail_buffer(bytes.data(), bytes.size(), 360, out.c_str()));
    EXPECT_TRUE(leaves_nothing(out));
  }
}

// An iPhone portrait video is stored landscape with a display matrix turning it a quarter
// clockwise; its thumbnail is portrait with the stored top on the right, as players show
// it. A clip without a turn stays as it is.
TEST_F(ManagePreviews, VideoFrameFollowsTheDisplayMatrix) {
  struct Case {
    double rotation;
    int width, height;
    const char* bright;  // edge the stored top ends up on
  };
  for (const Case& c : {Case{-90, 180, 320, "right"}, Case{90, 180, 320, "left"}, Case{180, 320, 180, "bottom"},
                        Case{0, 320, 180, "top"}}) {
    SCOPED_TRACE(c.rotation);
    fs::path mov = tmp / "IMG_0100.MOV", out = tmp / "v.jpg";
    write_mov(mov, 320, 180, c.rotation);
    fs::remove(out);
    ASSERT_TRUE(codecs().video_frame(mov.c_str(), 360, out.c_str()));
    Shape s = shape_of(out);
    EXPECT_EQ(s.width, c.width);
    EXPECT_EQ(s.height, c.height);
    std::map<std::string, double> edge = {{"left", s.left}, {"right", s.right}, {"top", s.top}, {"bottom", s.bottom}};
    for (const auto& [name, v] : edge) {
      if (name != c.bright) {
        EXPECT_GT(edge[c.bright], v + 40) << name;
      }
    }
  }
}

// Only QuickTime/MP4 containers reach FFmpeg: anything else named like a video (here a
// GIF, which FFmpeg would otherwise happily decode) gives no frame.
TEST_F(ManagePreviews, VideoOfAnotherContainerGivesNoFrame) {
  fs::path fake = tmp / "IMG_0101.MOV", out = tmp / "v.jpg";
  write_file(fake, encode(solid(320, 180, {50, 50, 50}), ".gif"));
  EXPECT_FALSE(codecs().video_frame(fake.c_str(), 360, out.c_str()));
  EXPECT_TRUE(leaves_nothing(out));
}

}  // namespace
}  // namespace kelvarn

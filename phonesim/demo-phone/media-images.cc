// Pictures for the camera roll and attachments, drawn in memory and encoded by libvips.
#include <vips/vips8>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <stdexcept>

#include "phonesim/demo-phone/media-files.h"
#include "phonesim/demo-phone/demo-world.h"

namespace kelvarn::demo {
namespace {

// call_once runs the start-up only once, even across threads. If VIPS_INIT throws, the flag stays
// unset and a later call tries again.
void ensure_vips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("kelvarn-demo") != 0) throw std::runtime_error("libvips failed to start");
    // Encoding on one thread keeps the output identical from run to run.
    vips_concurrency_set(1);
    vips_cache_set_max(0);
  });
}

// Copies the encoded bytes out, then drops the blob's reference.
Bytes blob_bytes(VipsBlob* blob) {
  std::size_t len = 0;
  const void* data = vips_blob_get(blob, &len);
  const auto* p = static_cast<const std::uint8_t*>(data);
  Bytes out(p, p + len);
  vips_area_unref(VIPS_AREA(blob));
  return out;
}

}  // namespace

bool can_write_heic() {
  ensure_vips();
  // A nonzero type means this libvips build has the heifsave_buffer operation registered.
  return vips_type_find("VipsOperation", "heifsave_buffer") != 0;
}

Bytes make_image(std::uint64_t seed, int w, int h, ImageFormat format) {
  ensure_vips();
  Rng rng(seed, "picture");
  // Twelve draws from the "picture" stream, in a fixed order, settle the whole picture. Sky
  // channels fall in 90–209, 120–219 and 170–254; ground channels fall in 30–149, 60–199 and
  // 20–109.
  const double sky[3] = {90.0 + rng.below(120), 120.0 + rng.below(100), 170.0 + rng.below(85)};
  const double ground[3] = {30.0 + rng.below(120), 60.0 + rng.below(140), 20.0 + rng.below(90)};
  const double sun_x = w * rng.unit(), sun_y = h * (0.1 + 0.3 * rng.unit());
  const double sun_r = (0.05 + 0.1 * rng.unit()) * std::min(w, h);
  const double hill_a = 0.5 + 0.3 * rng.unit(), hill_f = 1.0 + 4.0 * rng.unit(), phase = 6.28 * rng.unit();
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const double fx = static_cast<double>(x) / w, fy = static_cast<double>(y) / h;
      // The horizon sits at 0.5 to 0.8 of the height and waves by 0.08 of it. Sky brightens toward
      // the horizon and ground darkens below it. The clamp matters: 254 × (0.7 + 0.5 × 0.8) = 279,
      // which becomes 255.
      const double horizon = hill_a + 0.08 * std::sin(fx * hill_f * 3.14159 + phase);
      double c[3];
      for (int k = 0; k < 3; ++k) c[k] = fy < horizon ? sky[k] * (0.7 + 0.5 * fy) : ground[k] * (1.2 - 0.4 * fy);
      const double dx = x - sun_x, dy = y - sun_y;
      // The sun is drawn only above the horizon, so the hills cut off a low sun.
      if (fy < horizon && dx * dx + dy * dy < sun_r * sun_r) {
        c[0] = 255;
        c[1] = 220;
        c[2] = 120;
      }
      auto* p = &px[(static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)) * 3];
      for (int k = 0; k < 3; ++k) p[k] = static_cast<std::uint8_t>(std::clamp(c[k], 0.0, 255.0));
    }
  }
  vips::VImage img = vips::VImage::new_from_memory(px.data(), px.size(), w, h, 3, VIPS_FORMAT_UCHAR);
  img = img.copy();  // own the pixels before px goes away
  // Every save is given strip, so no metadata is written along with the pixels.
  switch (format) {
    case ImageFormat::JPEG:
      return blob_bytes(img.jpegsave_buffer(vips::VImage::option()->set("Q", 82)->set("strip", true)));
    case ImageFormat::PNG:
      return blob_bytes(img.pngsave_buffer(vips::VImage::option()->set("compression", 6)->set("strip", true)));
    case ImageFormat::WEBP:
      return blob_bytes(img.webpsave_buffer(vips::VImage::option()->set("Q", 75)->set("strip", true)));
    case ImageFormat::GIF:
      return blob_bytes(img.gifsave_buffer(vips::VImage::option()->set("strip", true)));
    case ImageFormat::TIFF:
      return blob_bytes(img.tiffsave_buffer(vips::VImage::option()->set("strip", true)));
    case ImageFormat::HEIC:
      return blob_bytes(img.heifsave_buffer(
          vips::VImage::option()->set("Q", 50)->set("compression", VIPS_FOREIGN_HEIF_COMPRESSION_HEVC)->set("strip", true)));
  }
  // Reached only for a value outside the listed enumerators.
  throw std::logic_error("unknown image format");
}

}  // namespace kelvarn::demo

// What the parts of the phone maker share: a seeded random source (one stream per part,
// so adding items to one part never changes another) and the phone's chosen model.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json-io.h"
#include "phonesim/phone-maker.h"

namespace kelvarn::device::sim {

class MakerRng {
 public:
  MakerRng(std::uint64_t seed, std::string_view stream);
  std::uint64_t next();
  std::uint64_t below(std::uint64_t n) { return next() % n; }
  std::int64_t between(std::int64_t lo, std::int64_t hi) {
    return lo + static_cast<std::int64_t>(below(static_cast<std::uint64_t>(hi - lo + 1)));
  }
  bool chance(double p) { return static_cast<double>(next() >> 11) * 0x1.0p-53 < p; }
  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[below(v.size())];
  }
  std::string hex_upper(int digits);
  std::string uuid();

 private:
  std::uint64_t state_;
};

struct Model {
  std::string product_type, hardware_model, display_name, model_number;
  unsigned chip_id;
  int design_mah;
  std::int64_t capacity_bytes;  // TotalDiskCapacity
};

struct MakerContext {
  std::filesystem::path dir;
  PhoneSize size;
  Model model;
  std::string udid;
  std::uint64_t ecid = 0;
  std::string product_version, build_version;
  int year = 2025, month = 2, day = 20;  // the phone's "today" (fixed by the seed)
  MakerRng rng(std::string_view stream) const { return MakerRng(size.seed, stream); }
};

void write_crash_logs(const MakerContext& c);
void write_contact_records(const MakerContext& c, const std::vector<ContactPerson>* people);
void write_apps_and_icons(const MakerContext& c);
void write_wallpapers(const MakerContext& c);

// A PNG picture drawn from the seed: a gradient with soft shapes, or an app icon with
// its initial.
std::string wallpaper_png(int width, int height, std::uint64_t seed);
std::string icon_png(std::string_view label, std::uint64_t seed);

void write_bytes(const std::filesystem::path& path, std::string_view bytes);

}  // namespace kelvarn::device::sim

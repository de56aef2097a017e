/*
 * Builds phones and helpers for the report tests. make_phone runs the kelvarn-sim program to
 * generate a phone folder, then lowers the storage use it reports. other_phone copies that folder
 * under a new identity, and run_tool runs a tool against a phones root with a default ticket and
 * backup password. report_file finds the one PDF in the test home's reports folder that matches a
 * prefix. Picture loads a PNG into ARGB32 so that rgb can read pixels from one known layout.
 */
#include "tests/report/report-fixture.h"

#include <gtest/gtest.h>

#include "phonesim/phone-folder.h"

namespace kelvarn::testing {
namespace fs = std::filesystem;

// The seed and chat count are passed to the generator; photos, messages and contacts are fixed.
Phones make_phone(const fs::path& dir, const std::string& name, int seed, int chats) {
  Phones p{dir / name, dir / name / "phone"};
  RunResult r = run_capture({(build_dir() / "kelvarn-sim").string(), "make", p.phone.string(), "--seed",
                             std::to_string(seed), "--photos", "2", "--messages", "12", "--contacts", "4", "--chats",
                             std::to_string(chats)});
  EXPECT_EQ(r.status, 0) << r.output;
  // Little used, so a backup's space check passes on any test machine.
  device::sim::PhoneFolder(p.phone).update_json("lockdown-domains.json", [](Json& j) {
    auto& d = j["com.apple.disk_usage"];
    d["TotalDataCapacity"] = 100'000'000'000ULL;
    d["TotalDataAvailable"] = 99'999'000'000ULL;
  });
  return p;
}

Phones other_phone(const Phones& from, const fs::path& dir, const std::string& name, const std::string& udid,
                   const std::string& serial) {
  // The copy differs only in udid, serial and device name, so both phones hold the same content.
  Phones p{dir / name, dir / name / "phone"};
  fs::create_directories(p.root);
  fs::copy(from.phone, p.phone, fs::copy_options::recursive);
  device::sim::PhoneFolder folder(p.phone);
  folder.update_json("device.json", [&](Json& j) { j["udid"] = udid; });
  folder.update_json("lockdown.json", [&](Json& j) {
    j["UniqueDeviceID"] = udid;
    j["SerialNumber"] = serial;
    j["DeviceName"] = "New iPhone";
  });
  return p;
}

void set_lockdown(const Phones& phones, const std::string& key, const Json& value) {
  device::sim::PhoneFolder(phones.phone).update_json("lockdown.json", [&](Json& j) { j[key] = value; });
}

RunResult run_tool(const Phones& phones, const std::string& tool, const std::vector<std::string>& args,
                   std::map<std::string, std::optional<std::string>> env) {
  std::vector<std::string> all{"--run", tool};
  all.insert(all.end(), args.begin(), args.end());
  env["KELVARN_SIM_PHONES"] = phones.root.string();
  // Values the caller passed win, because each default is set only when the key is absent.
  if (!env.count("BRV_TICKET")) env["BRV_TICKET"] = "0123456789";
  if (!env.count("BRV_BACKUP_PASSWORD")) env["BRV_BACKUP_PASSWORD"] = std::nullopt;
  return run_kelvarn(all, env);
}

std::string program_output(const std::vector<std::string>& argv) {
  RunResult r = run_capture(argv);
  EXPECT_EQ(r.status, 0) << argv.front() << ": " << r.output;
  return r.output;
}

void put_record(const std::string& relative, const Json& record) {
  write_json_file(test_home() / relative, record);
}

fs::path report_file(const std::string& prefix) {
  std::vector<fs::path> found;
  std::error_code ec;
  // The error code makes a missing reports folder yield no entries instead of throwing. The count
  // check then fails.
  for (const auto& e : fs::directory_iterator(test_home() / "reports", ec))
    if (e.path().filename().string().starts_with(prefix) && e.path().extension() == ".pdf") found.push_back(e.path());
  EXPECT_EQ(found.size(), 1u) << prefix;
  return found.empty() ? fs::path() : found.front();
}

// If the PNG fails to load, surface is null and width and height return 0.
Picture::Picture(const fs::path& png) {
  surface = cairo_image_surface_create_from_png(png.c_str());
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    surface = nullptr;
    return;
  }
  // Pixels in one known layout whatever the PNG held.
  cairo_surface_t* argb = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, cairo_image_surface_get_width(surface),
                                                     cairo_image_surface_get_height(surface));
  cairo_t* cr = cairo_create(argb);
  cairo_set_source_surface(cr, surface, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  surface = argb;
  // Flushing makes sure the pixel data is up to date before rgb reads it.
  cairo_surface_flush(surface);
}

Picture::~Picture() {
  if (surface) cairo_surface_destroy(surface);
}

int Picture::width() const { return surface ? cairo_image_surface_get_width(surface) : 0; }
int Picture::height() const { return surface ? cairo_image_surface_get_height(surface) : 0; }

unsigned Picture::rgb(int x, int y) const {
  const unsigned char* data = cairo_image_surface_get_data(surface);
  int stride = cairo_image_surface_get_stride(surface);
  // ARGB32 stores each pixel as one native 32-bit word at x * 4 bytes into its row. Masking off
  // the top byte drops alpha and leaves 0xRRGGBB.
  auto px = *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4);
  return px & 0xFFFFFF;
}

}  // namespace kelvarn::testing

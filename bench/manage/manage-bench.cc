// Manage speed, each figure next to a reference tool measured in the same run:
//  - opening a backup of 50,000 photos and 500,000 messages until "ready", next to the
//    sqlite3 program reading the same rows (the camera-roll rows of the manifest and the
//    messages with their chats);
//  - thumbnails per second for JPEG and for HEIC with an embedded preview, next to
//    ImageMagick's `convert -thumbnail 360x360` on the same files;
//  - the peak memory while loading, in a process that does nothing else.
// Usage: manage_bench [<work folder>] [photos] [messages]. Runs interleaved, medians shown.
#include <libheif/heif.h>
#include <vips/vips8>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>

#include "backupdata/backup-writer.h"
#include "backupdata/manage-session.h"
#include "core/process.h"
#include "bench/bench-stats.h"

namespace fs = std::filesystem;
using namespace kelvarn;

using kelvarn::bench::median;

namespace {

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

long status_kb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  return 0;
}

// The loading peak, measured in a fresh process that only opens the backup: this
// process's own peak holds building the fixture, and memory freed after that is reused
// by the load without showing in the resident size. Prints "<kB before> <kB peak>".
int load_peak(const fs::path& work) {
  ::setenv("KELVARN_HOME", (work / "home").c_str(), 1);
  const long before = status_kb("VmRSS:");
  auto s = manage::open_session("BENCH", "", std::nullopt);
  while (s->status() == "loading") std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (s->status() != "ready") return 1;
  std::printf("%ld %ld\n", before, status_kb("VmHWM:"));
  manage::close_session();
  return 0;
}

void run_ok(const std::vector<std::string>& args) {
  RunResult r = run_capture(args);
  if (r.status != 0) throw std::runtime_error(args[0] + " failed: " + r.output);
}

// A HEIC with an embedded 480-pixel preview, as the camera writes them.
void write_heic(const vips::VImage& rgb, const fs::path& out) {
  heif_context* ctx = heif_context_alloc();
  heif_image* img = nullptr;
  heif_image_create(rgb.width(), rgb.height(), heif_colorspace_RGB, heif_chroma_interleaved_RGB, &img);
  heif_image_add_plane(img, heif_channel_interleaved, rgb.width(), rgb.height(), 8);
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(img, heif_channel_interleaved, &stride);
  size_t len = 0;
  auto* px = static_cast<uint8_t*>(rgb.write_to_memory(&len));
  for (int y = 0; y < rgb.height(); ++y) std::copy_n(px + static_cast<size_t>(y) * rgb.width() * 3, rgb.width() * 3, plane + y * stride);
  g_free(px);
  heif_encoder* enc = nullptr;
  heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &enc);
  heif_encoder_set_lossy_quality(enc, 50);
  heif_image_handle* handle = nullptr;
  heif_context_encode_image(ctx, img, enc, nullptr, &handle);
  heif_image_handle* thumb = nullptr;
  heif_context_encode_thumbnail(ctx, img, handle, enc, nullptr, 480, &thumb);
  heif_context_write_to_file(ctx, out.c_str());
  if (thumb) heif_image_handle_release(thumb);
  heif_image_handle_release(handle);
  heif_encoder_release(enc);
  heif_image_release(img);
  heif_context_free(ctx);
}

void make_backup(const fs::path& work, int photos, int messages, std::vector<std::string>& jpegs,
                 std::vector<std::string>& heics) {
  fs::path src = work / "src";
  fs::create_directories(src);
  // The message database, made by sqlite3 itself.
  fs::path sms = src / "sms.db";
  fs::remove(sms);
  std::string n = std::to_string(messages);
  run_ok({"sqlite3", sms.string(),
          "CREATE TABLE handle(ROWID INTEGER PRIMARY KEY, id TEXT);"
          "CREATE TABLE chat(ROWID INTEGER PRIMARY KEY, chat_identifier TEXT, display_name TEXT, service_name TEXT);"
          "CREATE TABLE chat_handle_join(chat_id INTEGER, handle_id INTEGER);"
          "CREATE TABLE message(ROWID INTEGER PRIMARY KEY, text TEXT, date INTEGER, is_from_me INTEGER, handle_id INTEGER, service TEXT);"
          "CREATE TABLE chat_message_join(chat_id INTEGER, message_id INTEGER);"
          "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM k WHERE i<500) "
          "INSERT INTO handle SELECT i, '+4477009' || printf('%05d', i) FROM k;"
          "INSERT INTO chat SELECT ROWID, id, '', 'iMessage' FROM handle;"
          "INSERT INTO chat_handle_join SELECT ROWID, ROWID FROM handle;"
          "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM k WHERE i<" + n + ") "
          "INSERT INTO message SELECT i, 'Message number ' || i || ' about the repair', 700000000000000000 + i * 1000000000, i % 2, 1 + i % 500, 'iMessage' FROM k;"
          "INSERT INTO chat_message_join SELECT handle_id, ROWID FROM message;"});
  if (VIPS_INIT("manage_bench") != 0) throw std::runtime_error("libvips");
  backup::BackupDevice dev;
  dev.udid = "BENCH0000000000000000000000000000000000";
  backup::WriterOptions opt;  // plain backup: the reference reads plain databases too
  fs::path bdir = work / "home" / "backups" / "BENCH_20240101_0900" / dev.udid;
  fs::remove_all(work / "home");
  backup::BackupWriter w(bdir, dev, opt);
  w.add_file("HomeDomain", "Library/SMS/sms.db", sms, 1700000000);
  // Small stand-ins for most of the roll, real camera-sized pictures for the thumbnails.
  fs::path tiny = src / "tiny.jpg";
  vips::VImage::black(64, 48, vips::VImage::option()->set("bands", 3)).jpegsave(tiny.c_str());
  for (int i = 0; i < photos; ++i) {
    char rel[80];
    std::snprintf(rel, sizeof rel, "Media/DCIM/%03dAPPLE/IMG_%04d.JPG", 100 + i / 1000, i % 10000);
    w.add_file("CameraRollDomain", rel, tiny, 1600000000 + i);
  }
  for (int i = 0; i < 6; ++i) {
    vips::VImage xy = vips::VImage::xyz(2016, 1512);
    vips::VImage pic = xy.bandjoin(xy.extract_band(0) + xy.extract_band(1));
    pic = (pic + i * 13).remainder_const({256}).cast(VIPS_FORMAT_UCHAR).copy_memory();
    fs::path jpg = src / ("CAM_" + std::to_string(i) + ".JPG");
    pic.jpegsave(jpg.c_str(), vips::VImage::option()->set("Q", 90));
    std::string rel = "Media/DCIM/900APPLE/CAM_" + std::to_string(i) + ".JPG";
    w.add_file("CameraRollDomain", rel, jpg, 1700000000);
    jpegs.push_back(jpg.string());
    fs::path heic = src / ("CAM_" + std::to_string(i) + ".HEIC");
    write_heic(pic, heic);
    std::string hrel = "Media/DCIM/900APPLE/CAM_" + std::to_string(i) + ".HEIC";
    w.add_file("CameraRollDomain", hrel, heic, 1700000000);
    heics.push_back(heic.string());
  }
  w.finish();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--load-peak") return load_peak(argv[2]);
  fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "manage-bench";
  int photos = argc > 2 ? std::atoi(argv[2]) : 50000;
  int messages = argc > 3 ? std::atoi(argv[3]) : 500000;
  std::vector<std::string> jpegs, heics;
  std::cout << "Making a plain backup of " << photos << " photos and " << messages << " messages in " << work
            << "..." << std::endl;
  make_backup(work, photos, messages, jpegs, heics);
  ::setenv("KELVARN_HOME", (work / "home").c_str(), 1);
  const fs::path bdir = work / "home" / "backups" / "BENCH_20240101_0900" / "BENCH0000000000000000000000000000000000";
  const std::string manifest = (bdir / "Manifest.db").string();
  const std::string sms = (work / "src" / "sms.db").string();

  // Open time, interleaved with the sqlite3 reads of the same rows.
  std::vector<double> ours, ref;
  std::map<std::string, std::vector<double>> step_times;  // loading step -> seconds, per run
  std::vector<std::string> step_order;
  for (int run = 0; run < 3; ++run) {
    double t0 = now_s();
    run_ok({"sqlite3", manifest,
            "SELECT count(*), sum(length(file)) FROM Files WHERE domain='CameraRollDomain' AND relativePath LIKE 'Media/DCIM/%' AND flags=1;"});
    run_ok({"sqlite3", sms,
            "SELECT count(*), sum(length(m.text)) FROM message m JOIN chat_message_join j ON j.message_id=m.ROWID "
            "LEFT JOIN handle h ON h.ROWID=m.handle_id;"});
    ref.push_back(now_s() - t0);
    manage::close_session();
    double t1 = now_s();
    auto s = manage::open_session("BENCH", "", std::nullopt);
    std::string step;
    double step_start = t1;
    std::map<std::string, double> this_run;
    auto note_step = [&](const std::string& now_step) {
      if (now_step == step) return;
      if (!step.empty()) this_run[step] += now_s() - step_start;
      if (!step.empty() && std::find(step_order.begin(), step_order.end(), step) == step_order.end())
        step_order.push_back(step);
      step = now_step;
      step_start = now_s();
    };
    // The step is read from the summary, which counts what is loaded so far: every 50 ms
    // only, so that the reading does not slow the load it measures.
    for (int tick = 0; s->status() == "loading"; ++tick) {
      if (tick % 10 == 0) note_step(s->summary().value("step", ""));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    note_step("");
    for (const auto& [k, v] : this_run) step_times[k].push_back(v);
    ours.push_back(now_s() - t1);
    if (s->status() != "ready") throw std::runtime_error(s->summary().dump());
  }
  auto s = manage::current();
  std::printf("\nOpen until ready: %.2f s (median of 3)   sqlite3 same rows: %.2f s   ratio %.1fx  (goal: within 3x)\n",
              median(ours), median(ref), median(ours) / median(ref));
  for (const auto& k : step_order) std::printf("  %-40s %.2f s\n", k.c_str(), median(step_times[k]));
  std::printf("  photos %lld, chats %zu\n", s->summary()["counts"]["photos"].get<long long>(), s->chats().size());
  RunResult peak = run_capture({fs::read_symlink("/proc/self/exe").string(), "--load-peak", work.string()});
  long before_kb = 0, peak_kb = 0;
  if (peak.status != 0 || std::sscanf(peak.output.c_str(), "%ld %ld", &before_kb, &peak_kb) != 2)
    throw std::runtime_error("the loading peak could not be measured: " + peak.output);
  std::printf("Peak memory while loading (a process that only opens the backup): %.0f MB, %.0f MB of it before opening\n",
              peak_kb / 1024.0, before_kb / 1024.0);

  // Thumbnails per second, interleaved with ImageMagick on the same files.
  std::vector<std::pair<std::string, std::string>> ids;  // kind, file id
  for (const auto& p : s->photos())
    if (p["folder"] == "900APPLE") ids.emplace_back(p["ext"] == ".heic" ? "HEIC" : "JPEG", p["id"]);
  for (const char* kind : {"JPEG", "HEIC"}) {
    const auto& files = std::string(kind) == "JPEG" ? jpegs : heics;
    std::vector<double> mine, magick;
    for (int run = 0; run < 3; ++run) {
      std::error_code ec;
      fs::remove_all(s->dir / "thumbs", ec);
      double t0 = now_s();
      int made = 0;
      for (const auto& [k, id] : ids)
        if (k == kind) made += s->image(id, 360).has_value();
      mine.push_back(made / (now_s() - t0));
      double t1 = now_s();
      for (const auto& f : files) run_ok({"convert", f, "-thumbnail", "360x360", (work / "magick.jpg").string()});
      magick.push_back(static_cast<double>(files.size()) / (now_s() - t1));
    }
    std::printf("Thumbnails %s: %.1f /s   ImageMagick convert -thumbnail: %.1f /s   ratio %.1fx\n", kind,
                median(mine), median(magick), median(mine) / median(magick));
  }
  manage::close_session();
  return 0;
}

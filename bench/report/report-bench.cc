// Prints how long writing a two-page customer report takes (layout, fonts, PDF), next to
// pdftoppm rendering the same PDF at 150 dpi, run after run, with medians and their ratio.
//
//   report_bench [--runs N] [--work DIR]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "core/process.h"
#include "tools/report/report-document.h"
#include "bench/bench-stats.h"

namespace fs = std::filesystem;
using namespace kelvarn;
using Clock = std::chrono::steady_clock;

using kelvarn::bench::median;

namespace {

// Every section the report can hold, with rows enough for a second page.
std::vector<report::Section> sections() {
  // The device facts, as label and value rows, that `report_sections` combines with the inputs
  // below.
  Json summary{{"Model", "iPhone 13 Pro (iPhone14,2)"}, {"Part number", "MLVA3B/A"}, {"iOS", "17.6.1 (build 21G93)"},
               {"Serial", "CCM00RMTY8"}, {"IMEI", "352279666348341"}, {"IMEI 2", "356640053473420"},
               {"Activation", "Activated"}, {"SIM", "Ready"}, {"Passcode set", "Yes"}, {"Find My", "OFF"},
               {"Storage", "128 GB"}, {"Storage used", "89.3 GB used, 28.2 GB free"}, {"Battery health", "85%"},
               {"Battery capacity", "2630 / 3095 mAh (design)"}, {"Battery cycles", 591}, {"Charge level", "93%"}};
  // Every input record is filled so each section of the report appears.
  report::ReportInputs in;
  in.export_record = Json{{"date", "2025-03-01T10:00:00"}, {"files_on_phone", 1234}, {"files_copied", 1233},
                          {"total_bytes", 4'500'000'000LL}, {"by_type", {{"Photos", 1200}, {"Videos", 33}}},
                          {"missing", {"100APPLE/IMG_0001.HEIC"}}};
  in.backup = Json{{"date", "2025-03-01T09:00:00"}, {"encrypted", true}, {"size_bytes", 12'340'000'000LL}, {"success", true}};
  in.repair = Json{{"date", "2025-03-02T11:00:00"}, {"mode", "repair"}, {"ios_before", "17.1"}, {"ios_installed", "17.4"},
                   {"success", true}};
  Json findings = Json::array();
  // The levels alternate: findings 0, 2 and 4 are medium, and 1, 3 and 5 are high.
  for (int i = 0; i < 6; ++i) findings.push_back({{"level", i % 2 ? "high" : "medium"}, {"title", "Finding " + std::to_string(i)}});
  in.security = Json{{"findings", findings}, {"profiles", Json::array()}, {"apps_outside_store", Json::array()},
                     {"verdict", "Action needed"}, {"date", "2025-03-07T10:00:00"}};
  in.panics = Json{{"date", "2025-03-06T10:00:00"}, {"count", 3}, {"first", "2025-02-01"}, {"last", "2025-03-01"},
                   {"top_cause", "Microphone 1 - usually the charging-port flex"}, {"top_count", 2}, {"panics", Json::array()}};
  return report::report_sections(summary, in);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 9;
  fs::path work = fs::temp_directory_path() / "kelvarn-report-bench";
  // Options are read in pairs; `runs` is held at 1 or more, so the median and `front()` always
  // have a value.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--work") work = argv[i + 1];
  }
  fs::create_directories(work);
  // The sections are built once, outside the timing, so only `write_report` is measured.
  auto all = sections();
  report::ShopProfile shop{"Brevane", "1 High St, Leeds", "0113 496 0000", "desk@example.test", "example.test", {}, ""};
  std::vector<double> write_s, render_s;
  int pages = 0;
  for (int i = 0; i < runs; ++i) {
    // Each run writes its own PDF.
    fs::path pdf = work / ("report-" + std::to_string(i) + ".pdf");
    auto t = Clock::now();
    // The name list mixes Arabic, Chinese, accented Latin and an emoji, so writing needs fonts
    // beyond Latin.
    auto w = report::write_report(pdf.string(), shop, all, {"J1", "محمد 王芳 Zoë 👍", "Sam"});
    write_s.push_back(std::chrono::duration<double>(Clock::now() - t).count());
    // The page count printed is the last run's.
    pages = w.pages;
    t = Clock::now();
    // Every page is rendered to PNG files prefixed `page`, overwritten on each run.
    RunResult r = run_capture({"pdftoppm", "-r", "150", "-png", pdf.string(), (work / "page").string()});
    render_s.push_back(std::chrono::duration<double>(Clock::now() - t).count());
    // A failed render stops the bench, since its time would not be a render.
    if (r.status != 0) {
      std::cerr << "pdftoppm failed: " << r.output << std::endl;
      return 1;
    }
  }
  // A ratio below 1 means writing the PDF takes less time than rendering it.
  double w = median(write_s), r = median(render_s);
  std::printf("Customer report, %d page(s), %d runs (the first includes loading the fonts)\n", pages, runs);
  std::printf("  %-40s %8.1f ms (first %.1f ms)\n", "write the PDF (test_report's layout)", w * 1000, write_s.front() * 1000);
  std::printf("  %-40s %8.1f ms\n", "pdftoppm -r 150, all pages", r * 1000);
  std::printf("  ratio write / render                     %8.2f\n", w / r);
  // The sections are sized for two pages, so another count is flagged.
  if (pages != 2) std::printf("  NOTE: expected two pages, got %d\n", pages);
  return 0;
}

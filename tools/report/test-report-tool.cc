// test_report: reads the connected iPhone and writes the customer's A4 test report with
// the results the other tools left for the job, then opens it.
#include <CLI/CLI.hpp>

#include <filesystem>
#include <iostream>

#include "core/time-stamps.h"
#include "launcher/data-folder.h"
#include "launcher/tool-args.h"
#include "launcher/tool-registry.h"
#include "tools/device/device-report.h"
#include "tools/device/panic-logs.h"
#include "tools/report/open-document.h"
#include "tools/report/report-document.h"

namespace kelvarn::report {
namespace {

namespace fs = std::filesystem;

// True when a section with this heading has a row with this label; an empty label matches any row,
// so the "Diagnostics" check below only asks whether that section has rows at all. Every section
// sharing the heading is searched.
bool has_row(const std::vector<Section>& sections, std::string_view heading, std::string_view label) {
  for (const auto& s : sections) {
    if (s.heading != heading) continue;
    for (const auto& r : s.rows)
      if (label.empty() || r.label == label) return true;
  }
  return false;
}

// The report's file: a second report of the same job within one minute gets "_2", "_3",
// ... so an earlier one is never overwritten.
fs::path report_path(const std::string& label) {
  fs::path dir = here() / "reports";
  std::string base = "Report_" + label + "_" + stamp_minute();
  fs::path path = dir / (base + ".pdf");
  std::error_code ec;
  // The error_code form of exists returns false instead of throwing when the path cannot be
  // checked, so the loop always stops. Example: if Report_123_<minute>.pdf exists, the next name
  // tried is Report_123_<minute>_2.pdf, then _3.
  for (int n = 2; fs::exists(path, ec); ++n) path = dir / (base + "_" + std::to_string(n) + ".pdf");
  return path;
}

// Runs in this order: parse the arguments, check the job, read the phone (exit 1 if none), load
// the shop profile, find the job's inputs, build the sections, write the PDF, print the warnings
// and a summary, then open the PDF unless --no-open is given.
int run_test_report(const std::vector<std::string>& args) {
  CLI::App app{"Customer test report (PDF)", "test_report"};
  std::string job, customer, tech;
  bool no_open = false;
  app.add_option("--job", job, "Job / ticket number");
  app.add_option("--customer", customer, "Customer name");
  app.add_option("--tech", tech, "Technician name");
  app.add_flag("--no-open", no_open, "Don't open the PDF afterwards");
  // A returned status means parsing has ended the run, and that status becomes the exit code.
  if (auto status = parse_tool_args(app, args)) return *status;
  if (auto status = refuse_bad_job(job)) return *status;

  device::Readings readings = device::collect();
  // Device info that is not an object, or is an empty one, means no phone answered.
  if (!readings.info.is_object() || readings.info.empty()) {
    std::cout << "No iPhone found. Plug it in, unlock it, tap Trust, and try again." << std::endl;
    return 1;
  }
  Json summary = device::summarise(readings);

  std::vector<std::string> warnings;
  // The profile's warnings are kept and printed together with the writer's, after the PDF is
  // written.
  ShopProfile shop = load_shop_profile(&warnings);
  ReportInputs inputs = find_inputs(job);
  std::vector<Section> sections = report_sections(summary, inputs);

  // Without a job number, the file is named after the phone's serial, passed through file_label.
  std::string label = job.empty() ? device::file_label(device::summary_text(summary, "Serial")) : job;
  fs::path path = report_path(label);
  ReportMeta meta{job, customer, tech};
  ReportWritten written;
  try {
    // The folder is created inside the try, so a folder that cannot be made is reported like a
    // failed write, with exit code 1.
    fs::create_directories(path.parent_path());
    written = write_report(path.string(), shop, sections, meta);
  } catch (const std::exception& e) {
    std::cout << "\nCould not write the report: " << e.what() << std::endl;
    return 1;
  }
  // Warnings are printed only after a successful write; a failure returns before reaching this
  // line.
  warnings.insert(warnings.end(), written.warnings.begin(), written.warnings.end());
  for (const auto& w : warnings) std::cout << "WARNING: " << w << "\n";

  // Each "included" line is read from the rows report_sections produced, so the summary matches
  // what the PDF shows.
  std::cout << "\nReport saved: " << path.string() << "\n"
            << "  Photo export included : "
            << (has_row(sections, "Services performed", "Photo & video export") ? "yes" : "no (none found for this job)")
            << "\n"
            << "  Backup included       : "
            << (has_row(sections, "Services performed", "Full device backup") ? "yes" : "no (none found for this job)")
            << "\n"
            << "  Panic logs included   : "
            << (has_row(sections, "Diagnostics", "") ? "yes" : "no (not checked for this job)") << "\n"
            << "  iOS repair included   : "
            << (has_row(sections, "Services performed", "iOS repair (data kept)") ||
                        has_row(sections, "Services performed", "Erase & reinstall iOS")
                    ? "yes"
                    : "no")
            << std::endl;
  if (!no_open) open_document(path);
  return 0;
}

}  // namespace
}  // namespace kelvarn::report

KELVARN_TOOL(test_report, kelvarn::report::run_test_report);

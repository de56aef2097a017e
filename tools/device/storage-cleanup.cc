// storage_cleanup: app removal through the device command line and crash-log clearing
// through the crash-report service, each leaving a record in cleanups/ for the job
// summary and the customer report.
#include "launcher/tool-args.h"
#include "tools/device/storage-cleanup.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iostream>

#include "core/process.h"
#include "core/regex.h"
#include "core/text.h"
#include "core/time-stamps.h"
#include "launcher/child-commands.h"
#include "launcher/data-folder.h"
#include "tools/device/device-report.h"
#include "tools/device/device-services.h"

namespace kelvarn::device {
namespace fs = std::filesystem;

namespace {

// Reads TotalDataAvailable from the disk-usage domain. A missing or non-numeric value gives 0, so
// the free-space figures become 0 instead of raising an error.
std::int64_t free_space(Phone& phone) {
  Json disk = phone.domain_value("com.apple.disk_usage");
  auto it = disk.find("TotalDataAvailable");
  return it != disk.end() && it->is_number() ? it->get<std::int64_t>() : 0;
}

// Python's repr of a list of texts, as the refusal line shows the bad ids.
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += "'";
    // Each item is wrapped in single quotes. A quote or backslash gets a backslash before it, and
    // a newline becomes the two characters \n, so the id a'b prints as ['a\'b']. An empty list
    // prints as [].
    for (char c : items[i]) {
      if (c == '\'' || c == '\\') out += '\\';
      if (c == '\n') {
        out += "\\n";
        continue;
      }
      out += c;
    }
    out += "'";
  }
  return out + "]";
}

// Strips whitespace from both ends. Text made only of spaces comes back empty, because the first
// find_if already reaches the end.
std::string trimmed(std::string s) {
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
  // The reverse iterator's base() points just past the last non-space character, so everything
  // from there to the end is erased.
  s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
  return s;
}

// The last `n` characters (code points) of UTF-8 text.
std::string last_chars(const std::string& s, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = s.size(); i > 0; --i) {
    // Walks back from the end and skips UTF-8 continuation bytes (10xxxxxx), counting only lead
    // bytes, so the cut never splits a character. When the nth lead byte is met, the text from
    // there is returned. Text with fewer than n characters, or n of 0, comes back whole.
    if ((static_cast<unsigned char>(s[i - 1]) & 0xC0) != 0x80 && ++count == n) return s.substr(i - 1);
  }
  return s;
}

// Follows the same rule as free_space: a missing or non-numeric key counts as 0, so the size sum
// still works when one usage figure is absent.
std::int64_t number(const Json& app, std::string_view key) {
  auto it = app.find(key);
  return it != app.end() && it->is_number() ? it->get<std::int64_t>() : 0;
}

// Prefers a non-empty display name, then a non-empty bundle name, and falls back to the bundle id
// itself.
std::string app_name(const std::string& bundle, const Json& app) {
  for (std::string_view key : {"CFBundleDisplayName", "CFBundleName"}) {
    auto it = app.find(key);
    if (it != app.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  }
  return bundle;
}

}  // namespace

bool valid_bundle(std::string_view id) {
  // The regex is built once, on the first call. dollar_end_only makes $ match only at the very end
  // of the text. With BUNDLE_RE an id must be 2 to 201 characters long and start with a letter or
  // digit.
  static const Regex re(BUNDLE_RE, {.dollar_end_only = true});
  return re.search(id);
}

// The keys follow the record's order. The optional counts appear only when set, so an uninstall
// record carries apps_removed, a clear-logs record carries logs_cleared and logs_bytes, and an
// empty job becomes null.
Json cleanup_json(const CleanupRecord& r) {
  Json j = Json::object();
  j["job"] = r.job ? Json(*r.job) : Json(nullptr);
  j["date"] = r.date;
  j["action"] = r.action;
  j["free_before"] = r.free_before;
  if (r.apps_removed) j["apps_removed"] = *r.apps_removed;
  if (r.logs_cleared) j["logs_cleared"] = *r.logs_cleared;
  if (r.logs_bytes) j["logs_bytes"] = *r.logs_bytes;
  j["free_after"] = r.free_after;
  // For example, 5.0 GB free before and 4.9 GB free after gives freed 0, not a negative figure.
  j["freed"] = std::max<std::int64_t>(0, r.free_after - r.free_before);
  return j;
}

int run_storage_cleanup(const std::vector<std::string>& args) {
  CLI::App app{"Remove apps or clear the phone's logs", "storage_cleanup"};
  // Exactly one of uninstall or clear-logs must be given. That is why the action can be inferred
  // from uninstall->parsed() alone.
  app.require_subcommand(1);
  std::string job;
  std::vector<std::string> bundles;
  auto* uninstall = app.add_subcommand("uninstall", "Remove apps and their data");
  uninstall->add_option("--bundle", bundles, "App bundle id (repeat for more)");
  uninstall->add_option("--job", job, "Job / ticket number");
  auto* clear_logs = app.add_subcommand("clear-logs", "Delete the phone's crash and diagnostic logs");
  clear_logs->add_option("--job", job, "Job / ticket number");
  // When parsing or the job check yields an exit status, it is returned as is and the phone is
  // never opened.
  if (auto status = parse_tool_args(app, args)) return *status;
  if (auto status = refuse_bad_job(job)) return *status;

  CleanupRecord record;
  if (!job.empty()) record.job = job;
  record.date = iso_local();
  record.action = uninstall->parsed() ? "uninstall" : "clear-logs";

  std::unique_ptr<Phone> phone;
  // Opening the phone and the first free-space reading share one try. A failure in either gives
  // the same message and exit 1 before anything is changed.
  try {
    phone = make_device_services()->open_phone();
    record.free_before = free_space(*phone);
  } catch (const std::exception&) {
    std::cout << "No working iPhone found. Plug it in, unlock it, tap Trust, and try again." << std::endl;
    return 1;
  }
  std::cout << "\nFree space now: " << gb(record.free_before) << std::endl;

  bool failed = false;
  if (uninstall->parsed()) {
    // Exit 2 means a usage problem. Every id is checked before any removal starts, so one bad id
    // refuses the whole run.
    if (bundles.empty()) {
      std::cout << "No valid apps given." << std::endl;
      return 2;
    }
    std::vector<std::string> bad;
    for (const auto& b : bundles)
      if (!valid_bundle(b)) bad.push_back(b);
    if (!bad.empty()) {
      std::cout << "Not an app id: " << quoted_list(bad) << std::endl;
      return 2;
    }
    Json installed;
    try {
      // The installed list is fetched once. Ids missing from it are skipped and do not count as
      // failures.
      installed = phone->apps()->browse(AppType::user, true);
    } catch (const std::exception& e) {
      std::cout << "Could not list the apps: " << describe_error(e) << std::endl;
      return 1;
    }
    Json removed = Json::array();
    for (const auto& id : bundles) {
      // A result that is not an object counts as nothing installed, so every id is skipped.
      if (!installed.is_object() || !installed.contains(id)) {
        std::cout << "  - " << id << ": not installed, skipped" << std::endl;
        continue;
      }
      const Json& a = installed[id];
      std::string name = app_name(id, a);
      // The size is the static plus dynamic disk usage reported before removal. It is stored as
      // bytes in the record.
      std::int64_t size = number(a, "StaticDiskUsage") + number(a, "DynamicDiskUsage");
      std::cout << "  Removing " << name << " (" << gb(size) << ")..." << std::endl;
      std::vector<std::string> argv = pmd_cmd();
      argv.insert(argv.end(), {"apps", "uninstall", id});
      // Removal runs the device command line as a child process, and status 0 means success. On
      // any other status the tail of its output is shown, the run will end with exit 1, and the
      // remaining ids are still tried.
      RunResult r = run_capture(argv);
      if (r.status == 0) {
        std::cout << "    \u2714 removed" << std::endl;
        removed.push_back(Json{{"bundle", id}, {"name", name}, {"bytes", size}});
      } else {
        std::cout << "    \u2718 could not remove it: " << last_chars(trimmed(utf8_replace_invalid(r.output)), 200)
                  << std::endl;
        failed = true;
      }
    }
    // apps_removed is set even when it is empty, so the record still shows an uninstall that
    // removed nothing.
    record.apps_removed = removed;
  } else {
    try {
      auto reports = phone->crash_reports();
      auto entries = reports->list_tree("/");
      std::int64_t total = 0;
      // Sizes are summed before the clear, since the files are gone afterwards. If stat fails for
      // one path, that path adds no bytes. Only regular files add to the byte total.
      for (const auto& path : entries) {
        try {
          FileInfo info = reports->stat(path);
          if (info.st_ifmt == "S_IFREG") total += static_cast<std::int64_t>(info.st_size);
        } catch (const std::exception&) {
        }
      }
      reports->clear("/");
      // The count covers every listed entry, whatever its type, including those whose stat failed.
      record.logs_cleared = static_cast<std::int64_t>(entries.size());
      record.logs_bytes = total;
      std::cout << "  \u2714 Cleared " << entries.size() << " log files (" << gb(total) << ")" << std::endl;
    } catch (const std::exception& e) {
      // A failure in listing or clearing leaves logs_cleared and logs_bytes unset in the record.
      std::cout << "  \u2718 Could not clear the logs: " << describe_error(e) << std::endl;
      failed = true;
    }
  }

  try {
    // A fresh connection is opened for the second free-space reading.
    record.free_after = free_space(*make_device_services()->open_phone());
  } catch (const std::exception&) {
    // The phone went away after the work: nothing more is known than before.
    record.free_after = record.free_before;
  }
  Json j = cleanup_json(record);
  fs::path path = here() / "cleanups" / ((job.empty() ? std::string("nojob") : job) + "_" + stamp_second() + ".json");
  write_json_file(path, j);
  std::cout << "\n"
            << (failed ? "=== Clean-up finished with problems \u2718 ===" : "=== Clean-up done \u2714 ===") << "\n"
            << "  Free before : " << gb(record.free_before) << "\n"
            << "  Free after  : " << gb(record.free_after) << "\n"
            << "  Freed       : " << gb(j["freed"].get<std::int64_t>()) << "\n"
            << "  (iOS can take a minute to update its free-space figure - Refresh the Home page.)" << std::endl;
  // Exit 1 when any removal or the log clearing failed. Skipping an id that is not installed does
  // not count as a failure.
  return failed ? 1 : 0;
}

}  // namespace kelvarn::device

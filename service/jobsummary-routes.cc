// What has been done for a job so far, read from the result files the tools leave in the
// job's folders on every root; and the save locations.
#include <filesystem>
#include <optional>

#include "core/job-number.h"
#include "launcher/data-folder.h"
#include "launcher/save-locations.h"
#include "service/http-answers.h"
#include "service/service.h"

namespace kelvarn::service {
namespace fs = std::filesystem;

namespace {

// The file's JSON, or nothing when it is missing, cut short or not JSON: such a file
// leaves its entry out and never fails the summary.
std::optional<Json> read_result(const fs::path& file) {
  try {
    return read_json_file(file);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

fs::path open_target(const fs::path& folder) {
  std::error_code ec;
  fs::path index = folder / "index.html";
  return fs::is_regular_file(index, ec) ? index : folder;
}

// The WhatsApp export keeps its pages in one sub-folder per app.
fs::path whatsapp_target(const fs::path& folder) {
  std::error_code ec;
  std::vector<fs::path> subs;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec)) subs.push_back(it->path());
  std::sort(subs.begin(), subs.end());
  for (const auto& s : subs)
    if (fs::is_regular_file(s / "index.html", ec)) return s / "index.html";
  return open_target(folder);
}

struct Entry {
  const char* key;
  const char* area;
  JobName form;
  const char* file;
};

// The newest readable file among `hits` (ordered oldest to newest), as {data, folder, open}.
std::optional<Json> newest(const std::vector<fs::path>& hits, bool whatsapp = false, bool open_folder = false) {
  for (auto it = hits.rbegin(); it != hits.rend(); ++it) {
    auto data = read_result(*it);
    if (!data) continue;
    fs::path folder = it->parent_path();
    fs::path open = open_folder ? folder : whatsapp ? whatsapp_target(folder) : open_target(folder);
    return Json{{"data", std::move(*data)}, {"folder", folder.string()}, {"open", open.string()}};
  }
  return std::nullopt;
}

}  // namespace

Json job_summary(const std::string& job) {
  Json out = Json::object();
  if (!valid_job(job)) return out;

  static const Entry ENTRIES[] = {
      {"backup", "backups", JobName{"", "", ""}, "backup.json"},
      {"restore", "backups", JobName{"", "", ""}, "restore.json"},
      {"photos", "exports", JobName{"", "", ""}, "manifest.json"},
      {"contacts", "exports", JobName{"contacts", "", ""}, "contacts.json"},
      {"messages", "exports", JobName{"messages", "", ""}, "messages.json"},
      {"whatsapp", "exports", JobName{"whatsapp", "", ""}, "whatsapp.json"},
      {"panics", "exports", JobName{"panics", "", ""}, "panics.json"},
      {"cloud", "backups", JobName{"", "", ""}, "cloud.json"},
  };
  for (const auto& e : ENTRIES) {
    bool whatsapp = std::string_view(e.key) == "whatsapp";
    if (auto found = newest(find_job(e.area, job, e.form, e.file), whatsapp)) out[e.key] = std::move(*found);
  }

  // Every clean-up run of the job counts, an unreadable record as a run with nothing in it.
  auto cleanups = find_job("cleanups", job, JobName{"", ".json", ""});
  if (!cleanups.empty()) {
    std::int64_t freed = 0, apps = 0;
    for (const auto& file : cleanups) {
      auto data = read_result(file);
      if (!data || !data->is_object()) continue;
      if (auto f = data->find("freed"); f != data->end() && f->is_number()) freed += f->get<std::int64_t>();
      if (auto a = data->find("apps_removed"); a != data->end() && a->is_array())
        apps += static_cast<std::int64_t>(a->size());
    }
    out["cleanup"] = Json{{"freed", freed}, {"apps", apps}, {"runs", cleanups.size()}};
  }

  if (auto found = newest(find_job("exports", job, JobName{"icloud_photos", "", ""}, "icloud.json"), false, true))
    out["icloud"] = std::move(*found);

  // Records the customer report reads too: the security check, the iOS reinstall and the
  // WhatsApp transfer check.
  {
    std::vector<fs::path> files = find_job("reports", job, JobName{"security", ".json", ""});
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
      if (auto data = read_result(*it)) {
        out["security"] = Json{{"data", std::move(*data)}, {"path", it->string()}};
        break;
      }
    }
    files = find_job("repairs", job, JobName{"", ".json", ""});
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
      if (auto data = read_result(*it)) {
        out["repair"] = Json{{"data", std::move(*data)}, {"path", it->string()}};
        break;
      }
    }
    fs::path transfer = here() / "transfers" / (job + "_whatsapp.json");
    if (auto data = read_result(transfer)) out["transfer"] = Json{{"data", std::move(*data)}, {"path", transfer.string()}};
  }

  Json reports = Json::array();
  auto pdfs = find_job("reports", job, JobName{"", ".pdf", "Report_"});
  for (auto it = pdfs.rbegin(); it != pdfs.rend(); ++it)
    reports.push_back(Json{{"name", it->filename().string()}, {"path", it->string()}});
  out["reports"] = std::move(reports);
  return out;
}

void install_jobsummary_routes(Service& service) {
  service.http().Get("/api/jobsummary", [](const httplib::Request& req, httplib::Response& res) {
    send_json(res, job_summary(req.has_param("job") ? req.get_param_value("job") : std::string()));
  });
  service.http().Get("/api/locations", [](const httplib::Request&, httplib::Response& res) {
    send_json(res, locations());
  });
}

}  // namespace kelvarn::service

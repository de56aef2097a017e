// Tool export_whatsapp: WhatsApp and WhatsApp Business chats of a job's backup as pages, CSV and a summary.
#include <iostream>

#include "backupdata/backup-discovery.h"
#include "core/json-io.h"
#include "core/time-stamps.h"
#include "launcher/tool-registry.h"
#include "backupdata/whatsapp-export.h"

namespace kelvarn::exports {
namespace fs = std::filesystem;

namespace {

// Writes a JSON null when the run names no job.
Json job_value(const ExportRun& run) { return run.job ? Json(*run.job) : Json(nullptr); }

// Exports each app in WA_APPS in turn, sharing one contact lookup built under result/_ab. With a
// chat selection, only apps keyed in it are read, and only their listed chats. Apps for which
// export_app gives nothing are left out. If none remain, the result folder is removed and 1 is
// returned.
int whatsapp_body(ExportRun& run) {
  std::optional<std::unordered_map<int, std::set<std::int64_t>>> chats;
  if (run.chats) chats = parse_wa_chats(*run.chats);
  ContactLookup lookup = backup_contact_lookup(*run.files, run.result / "_ab");
  std::cout << "Reading WhatsApp..." << std::endl;
  std::vector<WaAppSummary> apps;
  // The position n in WA_APPS is the key used in the parsed chat selection.
  for (std::size_t n = 0; n < WA_APPS.size(); ++n) {
    std::optional<std::set<std::int64_t>> only;
    if (chats) {
      auto it = chats->find(static_cast<int>(n));
      // An app not named in the selection is skipped entirely.
      if (it == chats->end()) continue;
      only = it->second;
    }
    if (auto s = export_app(*run.files, WA_APPS[n].name, WA_APPS[n].domain, run.result, lookup, run.no_attachments,
                            only))
      apps.push_back(std::move(*s));
  }
  if (apps.empty()) {
    remove_quietly(run.result);
    std::cout << "\nNo WhatsApp data found in this backup (WhatsApp not installed, or not included)." << std::endl;
    return 1;
  }
  Json list = Json::array();
  for (const auto& a : apps) {
    Json r = Json::object();
    r["app"] = a.app;
    r["chats"] = a.chats;
    r["messages"] = a.messages;
    r["media_saved"] = a.media_saved;
    r["media_missing"] = a.media_missing;
    r["folder"] = a.folder.string();
    list.push_back(std::move(r));
  }
  Json summary = Json::object();
  summary["job"] = job_value(run);
  summary["date"] = iso_local(run.start);
  summary["apps"] = std::move(list);
  // The result folder is ensured before whatsapp.json is written into it, with non-ASCII
  // characters escaped.
  require_folder(run.result);
  write_json_file(run.result / "whatsapp.json", summary, JsonText::ascii_escaped);
  std::cout << "\n=== WhatsApp export complete ===\n";
  for (const auto& a : apps) {
    std::cout << "  " << a.app << "\n"
              << "    Chats         : " << a.chats << "\n"
              << "    Messages      : " << a.messages << "\n"
              << "    Media saved   : " << a.media_saved << "\n";
    // The missing-media line is printed only when that count is non-zero.
    if (a.media_missing)
      std::cout << "    Media missing : " << a.media_missing << " (not on phone, e.g. deleted or not downloaded)\n";
    std::cout << "    Open          : " << (a.folder / "index.html").string() << "\n";
  }
  std::cout << std::flush;
  return 0;
}

int run_export_whatsapp(const std::vector<std::string>& args) {
  return run_export(args, {"whatsapp", true, false}, whatsapp_body);
}

}  // namespace
}  // namespace kelvarn::exports

// Registers run_export_whatsapp under the tool name export_whatsapp.
KELVARN_TOOL(export_whatsapp, kelvarn::exports::run_export_whatsapp);

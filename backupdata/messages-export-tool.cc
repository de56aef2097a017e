// Tool export_messages: SMS and iMessage conversations of a job's backup as pages, CSV and a summary.
#include <iostream>

#include "backupdata/backup-discovery.h"
#include "core/json-io.h"
#include "core/time-stamps.h"
#include "launcher/tool-registry.h"
#include "backupdata/messages-export.h"

namespace kelvarn::exports {
namespace fs = std::filesystem;

namespace {

// The run's job as JSON, or null when the run has no job.
Json job_value(const ExportRun& run) { return run.job ? Json(*run.job) : Json(nullptr); }

// Extracts sms.db into result/_tmp, reads it, writes the pages and then messages.json. It returns
// 1, after deleting the result folder, when the backup has no Messages database, and 0 after a
// complete export. A database that cannot be read ends in throw_damaged.
int messages_body(ExportRun& run) {
  fs::path tmp = run.result / "_tmp";
  fs::path db;
  try {
    db = extract_sqlite(*run.files, SMS_DOMAIN, SMS_PATH, tmp / "sms");
  } catch (const std::exception& e) {
    rethrow_unless_missing("Messages");
    std::cout << "Messages database not found in this backup (" << error_kind(e) << ")." << std::endl;
    remove_quietly(run.result);
    return 1;
  }
  ContactLookup lookup = backup_contact_lookup(*run.files, tmp / "ab");
  std::cout << "Reading messages..." << std::endl;
  MessagesData data;
  try {
    data = read_messages(db);
  } catch (const std::exception& e) {
    // The temporary copies are removed before the damaged-database error leaves the function, on
    // every path.
    remove_quietly(tmp);
    require_folder(run.result);  // a pulled drive is not a damaged database
    throw_damaged("Messages", e);
  }
  remove_quietly(tmp);
  MessagesOptions options;
  options.no_attachments = run.no_attachments;
  // When a chat list is given, only those chat row ids are exported; parse_id_list drops any item
  // that is not a plain number.
  if (run.chats) options.only = parse_id_list(*run.chats);
  options.exported = run.start_local;
  MessagesSummary s = write_messages_export(data, lookup, *run.files, run.result, options);
  Json summary = Json::object();
  summary["job"] = job_value(run);
  summary["date"] = iso_local(run.start);
  summary["conversations"] = s.conversations;
  summary["messages"] = s.messages;
  summary["attachments_saved"] = s.attachments_saved;
  summary["attachments_missing"] = s.attachments_missing;
  // The summary is written only while the result folder is still present.
  require_folder(run.result);
  write_json_file(run.result / "messages.json", summary, JsonText::ascii_escaped);
  std::cout << "\n=== Messages export complete ===\n"
            << "  Conversations       : " << s.conversations << "\n"
            << "  Messages            : " << s.messages << "\n"
            << "  Attachments saved   : " << s.attachments_saved << "\n";
  // The missing-attachments line is printed only when the count is not zero.
  if (s.attachments_missing)
    std::cout << "  Attachments missing : " << s.attachments_missing << " (not in backup, e.g. offloaded to iCloud)\n";
  std::cout << "  Open                : " << (run.result / "index.html").string() << std::endl;
  return 0;
}

int run_export_messages(const std::vector<std::string>& args) {
  return run_export(args, {"messages", true, false}, messages_body);
}

}  // namespace
}  // namespace kelvarn::exports

KELVARN_TOOL(export_messages, kelvarn::exports::run_export_messages);

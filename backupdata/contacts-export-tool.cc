// Tool export_contacts: the address book of a job's backup as vCard, CSV and a summary.
#include <iostream>

#include "backupdata/backup-discovery.h"
#include "core/json-io.h"
#include "core/time-stamps.h"
#include "launcher/tool-registry.h"
#include "backupdata/contacts-export.h"
#include "backupdata/messages-export.h"

namespace kelvarn::exports {
namespace fs = std::filesystem;

namespace {

// A run without a job gives JSON null for "job" in contacts.json, so the key is always present.
Json job_value(const ExportRun& run) { return run.job ? Json(*run.job) : Json(nullptr); }

// Extracts the address book into a _tmp folder under the result folder, reads it and drops that
// copy, keeps only the listed ids when run.ids is set, then writes contacts.vcf, contacts.csv and
// contacts.json in that order. Returns 0 when done and 1 when the database is not found.
int contacts_body(ExportRun& run) {
  fs::path tmp = run.result / "_tmp";
  fs::path db;
  try {
    db = extract_sqlite(*run.files, AB_DOMAIN, AB_PATH, tmp);
  } catch (const std::exception& e) {
    // Any extraction failure that rethrow_unless_missing lets through is reported as a missing
    // database: the result folder is removed and the tool returns 1 rather than throwing.
    rethrow_unless_missing("Contacts");
    std::cout << "Contacts database not found in this backup (" << error_kind(e) << ")." << std::endl;
    remove_quietly(run.result);
    return 1;
  }
  std::vector<Contact> contacts;
  try {
    contacts = read_contacts(db);
  } catch (const std::exception& e) {
    // The extracted copy is removed before the error is thrown, so a failed read leaves no _tmp
    // folder behind.
    remove_quietly(tmp);
    require_folder(run.result);  // a pulled drive is not a damaged database
    throw_damaged("Contacts", e);
  }
  remove_quietly(tmp);
  if (run.ids) {
    auto wanted = parse_id_list(*run.ids);
    // Filtering keeps the order read_contacts sorted them in; requested ids that match no contact
    // are ignored.
    std::erase_if(contacts, [&](const Contact& c) { return !wanted.count(c.id); });
  }
  require_folder(run.result);
  write_vcf(contacts, run.result / "contacts.vcf");
  require_folder(run.result);
  write_csv(contacts, run.result / "contacts.csv");
  // Each count is of contacts, not of entries: a bool adds 0 or 1, so a contact with two phones
  // and no email adds 1 to with_phone and 0 to with_email.
  std::int64_t with_phone = 0, with_email = 0, with_address = 0;
  for (const auto& c : contacts) {
    with_phone += !c.phones.empty();
    with_email += !c.emails.empty();
    with_address += !c.addresses.empty();
  }
  Json summary = Json::object();
  summary["job"] = job_value(run);
  summary["date"] = iso_local(run.start);
  // The count after id filtering, the same list the vCard and CSV files hold.
  summary["contacts"] = contacts.size();
  summary["with_phone"] = with_phone;
  summary["with_email"] = with_email;
  summary["with_address"] = with_address;
  require_folder(run.result);
  write_json_file(run.result / "contacts.json", summary, JsonText::ascii_escaped);
  std::cout << "\n=== Contacts export complete ===\n"
            << "  Contacts     : " << contacts.size() << "\n"
            << "  With phone   : " << with_phone << "\n"
            << "  With email   : " << with_email << "\n"
            << "  With address : " << with_address << "\n"
            << "  Folder       : " << run.result.string() << std::endl;
  return 0;
}

int run_export_contacts(const std::vector<std::string>& args) {
  return run_export(args, {"contacts", false, true}, contacts_body);
}

}  // namespace
}  // namespace kelvarn::exports

KELVARN_TOOL(export_contacts, kelvarn::exports::run_export_contacts);

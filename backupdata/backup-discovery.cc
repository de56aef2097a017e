// Finding, opening and copying out of a job's backup, and the export tools' frame.
#include "core/job-number.h"
#include "backupdata/backup-discovery.h"

#include <cxxabi.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <iostream>
#include <typeinfo>

#include "backupdata/backup-reader.h"
#include "backupdata/contacts-export.h"
#include "core/json-io.h"
#include "core/time-stamps.h"
#include "launcher/save-locations.h"

namespace kelvarn::exports {
namespace fs = std::filesystem;

namespace {

// Adapts a shared backup::Backup to the exporters' BackupFiles view. Holding a shared_ptr keeps
// the backup, and so its manifest connections and any decrypted manifest copy, open for as long as
// this view exists.
class ReaderFiles final : public BackupFiles {
 public:
  explicit ReaderFiles(std::shared_ptr<backup::Backup> b) : backup_(std::move(b)) {}
  [[nodiscard]] std::string udid() const override { return backup_->udid(); }
  void extract(std::string_view domain, std::string_view rel, const fs::path& dest) const override {
    // Goes through the domain/path overload, which throws EntryMissing when the catalogue has no
    // regular file there.
    backup_->extract(domain, rel, dest);
  }

 private:
  std::shared_ptr<backup::Backup> backup_;
};

// Expands only "~" and "~/..."; "~user/..." and every other path come back unchanged, as does any
// path when HOME is unset or empty. With HOME=/home/u, "~/b" gives /home/u/b, and "~" takes
// substr(1), which is empty, so it gives the home folder itself.
fs::path expand_home(const std::string& path) {
  if (path == "~" || path.rfind("~/", 0) == 0) {
    const char* home = std::getenv("HOME");
    if (home && *home) return fs::path(home) / path.substr(path.size() > 1 ? 2 : 1);
  }
  return path;
}

}  // namespace

// The error_code overload of remove_all never throws, so a missing folder or a failed removal is
// simply ignored.
void remove_quietly(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
}

// When `backup` is given, `job` is not looked at. Without `backup`, the caller must pass a job: it
// is dereferenced unchecked. run_export always gives exactly one of the two.
fs::path find_backup_dir(const std::optional<std::string>& job, const std::optional<std::string>& backup) {
  if (backup) {
    fs::path dir = expand_home(*backup);
    std::error_code ec;
    if (fs::is_regular_file(dir / "Manifest.plist", ec)) return dir;
    // One level down, the first folder in directory-iteration order with a Manifest.plist wins. A
    // folder that cannot be listed ends the loop quietly and falls through to the message below.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code ec2;
      if (it->is_directory(ec2) && fs::is_regular_file(it->path() / "Manifest.plist", ec2)) return it->path();
    }
    std::cout << "\nNo backup found in " << dir.string() << " (no Manifest.plist there or one folder down)."
              << std::endl;
    throw ToolExit{2};
  }
  const std::string& j = *job;
  auto hits = find_job("backups", j, {}, "*/Manifest.plist");
  // A local backup takes priority over any cloud record. Of the hits, the last one is used.
  if (!hits.empty()) return hits.back().parent_path();
  // cloud.json is only consulted when no local Manifest.plist was found for the job.
  auto clouds = find_job("backups", j, {}, "cloud.json");
  if (!clouds.empty()) {
    std::string label = "the cloud";
    try {
      // The label stays "the cloud" unless the record is an object with a non-empty string
      // "label".
      Json record = read_json_file(clouds.back());
      if (record.is_object() && record.contains("label") && record["label"].is_string() &&
          !record["label"].get<std::string>().empty())
        label = record["label"].get<std::string>();
    } catch (const std::exception&) {
      // an unreadable record still means the backup went to the cloud
    }
    std::cout << "\nJob " << j << "'s backup is in " << label << ", not on this computer." << std::endl;
    std::cout << "Download it first: Storage > 'Download backup from cloud'." << std::endl;
    throw ToolExit{2};
  }
  std::cout << "\nNo backup found for job " << j << "." << std::endl;
  std::cout << "Make one first: connect the phone and run 'Full backup' for this job number." << std::endl;
  throw ToolExit{2};
}

// No password is passed as an empty string, so an encrypted backup opened with no password, or
// with --password "", ends as PasswordRequired. Every other BackupError propagates to the caller.
std::shared_ptr<backup::Backup> open_backup(const fs::path& folder, const std::optional<std::string>& password) {
  // The reader removes its decrypted manifest copy itself when the handle goes and at any
  // end of the process, so nothing more is registered here.
  try {
    return backup::Backup::open(folder, password.value_or(""));
  } catch (const backup::WrongPassword&) {
    std::cout << "Wrong or missing backup password." << std::endl;
  } catch (const backup::PasswordRequired&) {
    std::cout << "This backup is encrypted - add --password." << std::endl;
  }
  return nullptr;
}

std::unique_ptr<BackupFiles> backup_files(std::shared_ptr<backup::Backup> backup) {
  return std::make_unique<ReaderFiles>(std::move(backup));
}

// Each companion is named after the database file, so the copies sit side by side and SQLite finds
// them. For example, Library/X/db.sqlite becomes dest_dir/db.sqlite, dest_dir/db.sqlite-wal and
// dest_dir/db.sqlite-shm.
fs::path extract_sqlite(const BackupFiles& backup, std::string_view domain, std::string_view relative_path,
                        const fs::path& dest_dir) {
  fs::create_directories(dest_dir);
  std::string rel(relative_path);
  std::string name = fs::path(rel).filename().string();
  fs::path db = dest_dir / name;
  // A missing database throws here before any companion is tried.
  backup.extract(domain, rel, db);
  for (const char* companion : {"-wal", "-shm"}) {
    try {
      backup.extract(domain, rel + companion, dest_dir / (name + companion));
    } catch (const std::exception&) {
      // most databases have no journal in the backup
    }
  }
  return db;
}

// The work folder is removed on both paths. A failure other than a write failure gives an empty
// lookup.
ContactLookup backup_contact_lookup(const BackupFiles& backup, const fs::path& work) {
  ContactLookup lookup;
  try {
    lookup = contact_lookup(read_contacts(extract_sqlite(backup, AB_DOMAIN, AB_PATH, work)));
  } catch (const std::exception&) {
    remove_quietly(work);
    // Only valid inside this catch: it rethrows the active exception when that is a write failure.
    rethrow_write_failure();
    lookup = ContactLookup();
  }
  remove_quietly(work);
  return lookup;
}

void require_folder(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec))
    throw backup::WriteFailed("the export folder " + folder.string() + " is not there any more (drive removed?)");
}

// Must run inside a catch block, because the bare `throw` rethrows the exception being handled.
// backup::WriteFailed and std::system_error, which includes fs::filesystem_error, leave the
// function. Anything else is swallowed and the function returns normally.
void rethrow_write_failure() {
  try {
    throw;
  } catch (const backup::WriteFailed&) {
    throw;
  } catch (const std::system_error&) {
    throw;
  } catch (...) {
  }
}

// Write failures are checked first so that they are never relabelled as damage. Only EntryDamaged
// is rewrapped with the label; any other exception, such as a missing entry, returns.
void rethrow_unless_missing(std::string_view label) {
  rethrow_write_failure();
  try {
    throw;
  } catch (const backup::EntryDamaged& e) {
    throw backup::EntryDamaged("The " + std::string(label) + " database in this backup is damaged: " + e.what());
  } catch (...) {
  }
}

void throw_damaged(std::string_view label, const std::exception& e) {
  throw backup::EntryDamaged("The " + std::string(label) + " database in this backup is damaged: " + e.what());
}

// Demangles with the Itanium C++ ABI call and falls back to the raw typeid name when that fails.
// The text after the last "::" is kept, so kelvarn::backup::EntryMissing gives "EntryMissing".
std::string error_kind(const std::exception& e) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : typeid(e).name();
  std::free(demangled);
  auto colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

// The steps run in a fixed order: parse, choose the backup, open it, make the result folder, then
// run `body` with every failure mapped to an exit status.
int run_export(const std::vector<std::string>& args, const ExportKind& kind,
               const std::function<int(ExportRun&)>& body) {
  CLI::App app{"Export " + std::string(kind.kind) + " from a job's backup"};
  // Called with no name, this removes CLI11's default help flag, so --help is a usage error like
  // any other unknown option.
  app.set_help_flag();
  // With Windows-style options off, arguments starting with '/' (absolute paths) are taken as
  // values, not options.
  app.allow_windows_style_options(false);
  std::string job, backup_opt, password, dest, out, chats, ids;
  bool no_attachments = false;
  app.add_option("--job", job);
  app.add_option("--backup", backup_opt);
  app.add_option("--password", password);
  app.add_option("--dest", dest);
  app.add_option("--out", out);
  if (kind.attachments_options) {
    app.add_flag("--no-attachments", no_attachments);
    app.add_option("--chats", chats);
  }
  if (kind.ids_option) app.add_option("--ids", ids);
  try {
    // CLI11's vector overload of parse consumes arguments from the back, so the list is handed
    // over reversed.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    std::cout << "Usage error: " << e.what() << std::endl;
    return 2;
  }

  ExportRun run;
  // count() tells a given option from one left at its empty default.
  if (app.count("--job")) run.job = job;
  std::optional<std::string> backup_arg;
  if (app.count("--backup")) backup_arg = backup_opt;
  if (!run.job && !backup_arg) {
    std::cout << "give --job or --backup" << std::endl;
    return 2;
  }
  if (run.job && !valid_job(*run.job)) {
    std::cout << "Usage error: a job number is 1 to 40 letters, digits, '-' or '_'." << std::endl;
    return 2;
  }
  // --password, even when empty, wins over BRV_BACKUP_PASSWORD, and an empty variable counts as
  // unset.
  std::optional<std::string> pw;
  if (app.count("--password")) {
    pw = password;
  } else if (const char* env = std::getenv("BRV_BACKUP_PASSWORD"); env && *env) {
    pw = env;
  }
  run.no_attachments = no_attachments;
  if (kind.attachments_options && app.count("--chats")) run.chats = chats;
  if (kind.ids_option && app.count("--ids")) run.ids = ids;

  try {
    // --backup takes priority, so the job is passed as nullopt whenever a backup folder was named.
    run.backup_dir = find_backup_dir(backup_arg ? std::nullopt : run.job, backup_arg);
  } catch (const ToolExit& e) {
    return e.status;
  }
  std::cout << "\nBackup : " << run.backup_dir.string() << std::endl;
  run.backup = open_backup(run.backup_dir, pw);
  // open_backup has already printed why.
  if (!run.backup) return 1;
  run.files = backup_files(run.backup);

  run.start = std::chrono::system_clock::now();
  run.start_local = local_now();
  // An explicit --out is used as it stands, even when that folder already exists.
  if (app.count("--out") && !out.empty()) {
    run.result = expand_home(out);
  } else {
    std::string name = run.job ? *run.job : run.backup->udid();
    // The name is built from the job (or the UDID) and the kind, for example J42_messages_
    // followed by the minute stamp.
    const fs::path first =
        base_dir(dest, "exports") / (name + "_" + std::string(kind.kind) + "_" + stamp_minute(run.start));
    // A second run in the same minute gets its own folder ("_2", "_3", ...), which still
    // sorts after the first, instead of writing over the earlier run's files.
    fs::create_directories(first.parent_path());
    run.result = first;
    // create_directory returns false when the folder exists, so the loop tries first, then
    // first_2, first_3 and so on until it creates a new one.
    for (int n = 2; !fs::create_directory(run.result); ++n) run.result = first.string() + "_" + std::to_string(n);
  }
  // Only a folder this run created may be deleted on failure; a user-chosen --out folder is kept.
  const bool made_here = !(app.count("--out") && !out.empty());
  // Needed for an --out path; a generated folder already exists by now.
  fs::create_directories(run.result);
  // A failed export leaves nothing behind: no decrypted databases in its work folders
  // and, when this run made the result folder, no half-written folder either.
  auto clean_up = [&] {
    remove_quietly(run.result / "_tmp");
    remove_quietly(run.result / "_ab");
    if (made_here) remove_quietly(run.result);
  };
  try {
    return body(run);
  } catch (const ToolExit& e) {
    // ToolExit{0} keeps the result folder.
    if (e.status != 0) clean_up();
    return e.status;
  } catch (const backup::WriteFailed& e) {
    clean_up();
    std::cout << "\nSTOP: the export could not be written: " << e.what() << std::endl;
    return 1;
  } catch (const std::system_error& e) {
    // fs::filesystem_error is a std::system_error: the drive's own reason is in it.
    clean_up();
    std::cout << "\nSTOP: the export could not be written: " << e.what() << std::endl;
    return 1;
  } catch (const backup::EntryDamaged& e) {
    clean_up();
    std::cout << "\n" << e.what() << std::endl;
    return 1;
  } catch (...) {
    // Unknown errors still clean up before propagating.
    clean_up();
    throw;
  }
}

}  // namespace kelvarn::exports

// Backups this shop did not make: the hostile corpus through the backup reader and the
// three exports (nothing outside the backup is read, every case ends clearly), a Save-to
// folder removed and a drive filled during an export, and a full backup killed outright.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "backupdata/backup-reader.h"
#include "backupdata/backup-writer.h"
#include "backupdata/private-temp.h"
#include "core/process.h"
#include "tests/hostile/hostile-corpus.h"
#include "tests/support/test-support.h"

namespace kelvarn {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string rather
// than an error, because the stream simply produces nothing.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every tool run gets the ticket and backup password variables, with KELVARN_HOME set to the test
// home. Callers pass an empty password for the unencrypted busy backup.
std::map<std::string, std::optional<std::string>> tool_env(const std::string& password) {
  return {{"BRV_TICKET", "0123456789"},
          {"BRV_BACKUP_PASSWORD", password},
          {"KELVARN_HOME", testing::test_home().string()}};
}

// A tool run that cannot hang the test: killed after 60 s (status 137 then).
RunResult tool(const std::vector<std::string>& args, const std::string& password) {
  // The tool's own arguments follow "--run", so args[0] names the tool and the rest are its
  // options.
  std::vector<std::string> argv{"timeout", "-s", "KILL", "60", testing::kelvarn_exe().string(), "--run"};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildOptions options;
  options.env = tool_env(password);
  return run_capture(argv, options);
}

// Trims trailing newlines and spaces, then returns the text after the last remaining newline. For
// example, "a\nSTOP: x\n\n" gives "STOP: x", and output with no newline comes back whole.
std::string last_line(const std::string& out) {
  std::string s = out;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  auto at = s.rfind('\n');
  return at == std::string::npos ? s : s.substr(at + 1);
}

// Every regular file below `dir` that holds a local file's bytes.
std::vector<std::string> leaks_in(const fs::path& dir, const std::string& passwd_head) {
  std::vector<std::string> found;
  std::error_code ec;
  // A directory that was never made gives no findings, as when a case stopped before writing
  // anything.
  if (!fs::exists(dir, ec)) return found;
  // Errors go into ec and end the walk quietly instead of throwing; whatever was found up to then
  // is still returned.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Symlinks are skipped, so only files holding their own bytes are examined, not targets
    // reached through a link.
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    std::string bytes = slurp(it->path());
    // An empty passwd_head turns that check off; otherwise find with an empty needle would match
    // at position 0 in every file.
    if (bytes.find(testing::CANARY) != std::string::npos ||
        (!passwd_head.empty() && bytes.find(passwd_head) != std::string::npos))
      found.push_back(it->path().string());
  }
  return found;
}

TEST(HostileBackups, CorpusNeverReadsOutsideTheBackupAndEveryCaseEndsClearly) {
  TempDir world("hostile");
  testing::make_good_backups(world.path());
  // The first 12 bytes of /etc/passwd act as a fingerprint of a local file. Finding them in any
  // output means a case read outside the backup.
  std::string passwd_head = slurp("/etc/passwd").substr(0, 12);
  auto cases = testing::hostile_cases();
  // A floor on the corpus size, so a shrunken case list cannot pass silently.
  ASSERT_GE(cases.size(), 43u);

  // The good backups export whole: the corpus changes one thing at a time.
  for (const char* good : {"good-plain", "good-encrypted"}) {
    for (const char* t : {"export_contacts", "export_messages", "export_whatsapp"}) {
      // Each good export goes to good-out/<backup>/<tool>, so no two runs share a folder.
      auto r = tool({t, "--backup", (world / good).string(), "--out", (world / "good-out" / good / t).string()},
                    testing::CORPUS_PASSWORD);
      EXPECT_EQ(r.status, 0) << good << " " << t << "\n" << r.output;
      EXPECT_NE(r.output.find("export complete"), std::string::npos) << r.output;
    }
  }

  // n numbers the case directories case1, case2, … in corpus order.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = world / ("case" + std::to_string(++n));
    fs::path backup = dir / "00008110-HOSTILE0001";
    fs::create_directories(dir);
    // Each case starts from a fresh copy of the good backup with the matching encryption; c.change
    // then alters exactly that copy and is also given the world path.
    fs::copy(world / (c.encrypted ? "good-encrypted" : "good-plain"), backup, fs::copy_options::recursive);
    c.change(backup, world.path());
    // Only the case named "wrong password" uses a different password. Any "Wrong or missing"
    // message from another case therefore means damage was reported as a password problem.
    std::string password = c.name == "wrong password" ? "not-it" : testing::CORPUS_PASSWORD;

    // The reader on its own.
    std::string said;
    auto started = std::chrono::steady_clock::now();
    try {
      // Extract errors are collected per entry and the loop carries on, so one bad entry does not
      // hide the others. A failure to open, or any other exception, ends this part and records its
      // message.
      auto b = backup::Backup::open(backup, password);
      for (const auto& e : b->entries({}, true)) {
        try {
          b->extract(e, dir / "reader" / e.file_id);
        } catch (const backup::BackupError& err) {
          said += std::string(err.what()) + "\n";
        }
      }
    } catch (const std::exception& err) {
      said += std::string(err.what()) + "\n";
    }
    // Covers opening plus every extraction; 20 seconds is the bound for a single damaged backup.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << "the reader took minutes";

    // A backup the reader cannot open at all stops every export at the same step: one
    // export shows it; damage inside goes through all three.
    bool opens = said.find("Wrong or missing") == std::string::npos;
    try {
      (void)backup::Backup::open(backup, password);
    } catch (const std::exception&) {
      opens = false;
    }
    // An unopenable backup runs only the contacts export; one that opens runs all three.
    std::vector<const char*> tools{"export_contacts"};
    if (opens) tools = {"export_contacts", "export_messages", "export_whatsapp"};
    for (const char* t : tools) {
      auto r = tool({t, "--backup", backup.string(), "--out", (dir / t).string()}, password);
      said += r.output;
      // Only 0, 1 and 2 are accepted, so the 137 from the timeout kill, or any other status, fails
      // the case.
      EXPECT_TRUE(r.status == 0 || r.status == 1 || r.status == 2) << t << " ended with " << r.status << "\n"
                                                                    << r.output;
      // The summary must agree with the status. Success requires "export complete", while failure
      // forbids it and needs a last line longer than 10 characters as the stated reason.
      bool complete = r.output.find("export complete") != std::string::npos;
      if (r.status == 0) {
        EXPECT_TRUE(complete) << t << "\n" << r.output;
      } else {
        EXPECT_FALSE(complete) << t << " failed but says complete\n" << r.output;
        EXPECT_GT(last_line(r.output).size(), 10u) << t << " ended without saying why\n" << r.output;
      }
      // A damaged WhatsApp database must fail with status 1 and must not be reported as the app
      // being absent.
      if (c.name.find("WhatsApp database") != std::string::npos && std::string(t) == "export_whatsapp") {
        EXPECT_EQ(r.output.find("not installed"), std::string::npos) << "a damaged database is not a missing one\n"
                                                                    << r.output;
        EXPECT_EQ(r.status, 1);
      }
    }
    // An empty expect means the case names no particular message.
    if (!c.expect.empty()) {
      EXPECT_NE(said.find(c.expect), std::string::npos) << "expected \"" << c.expect << "\"\n" << said;
    }
    // This checks both ways: the wrong-password case must say "Wrong or missing", and every other
    // case must not.
    EXPECT_EQ(said.find("Wrong or missing") != std::string::npos, c.name == "wrong password")
        << "damage is not a wrong password\n" << said;
    // The scan covers the whole case directory: reader extracts, the three export folders and the
    // backup copy.
    auto leaks = leaks_in(dir, passwd_head);
    EXPECT_TRUE(leaks.empty()) << "a local file reached " << (leaks.empty() ? "" : leaks.front());
  }
}

// ---- a Save-to folder that goes away, a drive that fills up ----

// A backup whose messages carry many attachments, so an export takes a while.
fs::path busy_backup(const fs::path& world, int attachments, std::size_t bytes_each) {
  // If Manifest.db already exists, the earlier backup is returned as is, whatever attachments and
  // bytes_each this call asks for.
  fs::path folder = world / "busy" / "00008110-BUSY00000001";
  if (fs::exists(folder / "Manifest.db")) return folder;
  // One handle and one chat; every generated message is joined to both.
  std::string sql =
      "CREATE TABLE handle(ROWID INTEGER PRIMARY KEY, id TEXT);"
      "CREATE TABLE chat(ROWID INTEGER PRIMARY KEY, chat_identifier TEXT, display_name TEXT, service_name TEXT);"
      "CREATE TABLE chat_handle_join(chat_id INTEGER, handle_id INTEGER);"
      "CREATE TABLE message(ROWID INTEGER PRIMARY KEY, text TEXT, date INTEGER, is_from_me INTEGER, handle_id INTEGER,"
      " attributedBody BLOB, associated_message_type INTEGER, cache_has_attachments INTEGER, service TEXT);"
      "CREATE TABLE chat_message_join(chat_id INTEGER, message_id INTEGER);"
      "CREATE TABLE attachment(ROWID INTEGER PRIMARY KEY, filename TEXT, mime_type TEXT, transfer_name TEXT);"
      "CREATE TABLE message_attachment_join(message_id INTEGER, attachment_id INTEGER);"
      "INSERT INTO handle VALUES(1,'+447700900123'); INSERT INTO chat VALUES(1,'+447700900123','','iMessage');"
      "INSERT INTO chat_handle_join VALUES(1,1);";
  backup::BackupDevice device;
  device.udid = "00008110-BUSY00000001";
  backup::BackupWriter w(folder, device, {});
  // Every attachment is bytes_each 'P' bytes. For example, 1500 × 4 KiB comes to about 6 MB of
  // attachments.
  std::string payload(bytes_each, 'P');
  for (int i = 1; i <= attachments; ++i) {
    std::string rel = "Library/SMS/Attachments/b" + std::to_string(i) + "/IMG_" + std::to_string(i) + ".jpeg";
    // Message i has date 600000000+i, is not from me, and is joined to chat 1 and to attachment i.
    // That attachment's filename is "~/" plus the same rel path it is stored under in MediaDomain.
    sql += "INSERT INTO message VALUES(" + std::to_string(i) + ",'m'," + std::to_string(600000000 + i) +
           ",0,1,NULL,0,1,'iMessage');INSERT INTO chat_message_join VALUES(1," + std::to_string(i) +
           ");INSERT INTO attachment VALUES(" + std::to_string(i) + ",'~/" + rel +
           "','image/jpeg','x.jpeg');INSERT INTO message_attachment_join VALUES(" + std::to_string(i) + "," +
           std::to_string(i) + ");";
    w.add_bytes("MediaDomain", rel, payload, 1700000000);
  }
  fs::path db = world / "busy-sms.db";
  // Through a file: the statements of many attachments are longer than one argument may be.
  fs::path script = world / "busy-sms.sql";
  std::ofstream(script) << sql;
  // The sqlite3 command-line tool builds the database from the script file.
  auto r = run_capture({"sqlite3", db.string(), ".read " + script.string()});
  EXPECT_EQ(r.status, 0) << r.output;
  // sms.db goes in after all attachments, and finish comes only after the last add_bytes.
  w.add_bytes("HomeDomain", "Library/SMS/sms.db", slurp(db), 1700000000);
  w.finish();
  return folder;
}


TEST(ExportFaults, RemovedSaveToFolderStopsTheExportWithoutClaimingFiles) {
  TempDir world("fault-removed");
  // 1500 attachments keep the export busy long enough for the removal to land mid-export.
  fs::path backup = busy_backup(world.path(), 1500, 4 * 1024);
  fs::path drive = world / "drive";
  // The output sits below drive/Kelvarn, so removing Kelvarn takes away the output and all its
  // parents.
  fs::path out = drive / "Kelvarn" / "exports" / "J1_messages";
  fs::create_directories(out.parent_path());
  std::vector<std::string> argv{testing::kelvarn_exe().string(), "--run", "export_messages", "--backup",
                                backup.string(), "--out", out.string()};
  ChildOptions options;
  // The busy backup is unencrypted, so the password is empty.
  options.env = tool_env("");
  ChildProcess child(argv, options);
  std::string output;
  bool removed = false;
  // Output is gathered in 50 ms reads until read_some yields nothing.
  while (auto chunk = child.read_some(std::chrono::milliseconds(50))) {
    output += *chunk;
    // Pull the drive once the export has started, with the tool held still meanwhile, so
    // that however fast this machine is, the removal falls in the middle of the export.
    if (!removed && output.find("Reading messages") != std::string::npos) {
      ::kill(child.pid(), SIGSTOP);
      fs::remove_all(drive / "Kelvarn");
      removed = true;
      ::kill(child.pid(), SIGCONT);
    }
  }
  // Reaps the child only after its output has been read to the end.
  int status = child.wait();
  ASSERT_TRUE(removed) << "the export ended before the folder could be removed:\n" << output;
  EXPECT_EQ(status, 1) << output;
  EXPECT_NE(output.find("STOP: the export could not be written"), std::string::npos) << output;
  EXPECT_EQ(output.find("export complete"), std::string::npos) << "a summary claims files that are not there";
  // The export must not recreate the removed tree while failing.
  EXPECT_FALSE(fs::exists(drive / "Kelvarn")) << "the export made the removed folder again";
}

TEST(ExportFaults, FullDriveStopsWithTheDrivesMessage) {
  TempDir world("fault-full");
  // 60 × 64 KiB is 3.75 MiB of attachments, far more than the 1 MiB tmpfs holds.
  fs::path backup = busy_backup(world.path(), 60, 64 * 1024);
  fs::path drive = world / "small-drive";
  fs::create_directories(drive);
  // A direct mount needs privilege. The fallback uses sudo -n, which fails instead of prompting,
  // and the test is skipped if both attempts fail.
  if (::mount("tmpfs", drive.c_str(), "tmpfs", 0, "size=1m") != 0) {
    auto r = run_capture({"sudo", "-n", "mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", drive.string()});
    if (r.status != 0) GTEST_SKIP() << "cannot mount a small tmpfs here: " << r.output;
  }
  // The destructor unmounts when the test body leaves, including after a failed ASSERT. It tries
  // umount first and falls back to sudo -n umount.
  struct Unmount {
    fs::path p;
    ~Unmount() {
      if (::umount(p.c_str()) != 0) (void)run_capture({"sudo", "-n", "umount", p.string()});
    }
  } unmount{drive};
  for (const char* t : {"export_messages", "export_contacts"}) {
    fs::path out = drive / (std::string(t) + "_out");
    auto r = tool({t, "--backup", backup.string(), "--out", out.string()}, "");
    // This backup has no contacts database, so the check is only that the export reports it as not
    // found, whatever the full drive does.
    if (std::string(t) == "export_contacts") {
      // The book is missing from this backup: a missing database is still said so.
      EXPECT_NE(r.output.find("not found"), std::string::npos) << r.output;
      continue;
    }
    // Messages must stop on the full drive with the system's own error text. It must not be
    // misreported as missing data or as a completed export.
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("No space left on device"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("not found in this backup"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("export complete"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("not in backup"), std::string::npos) << r.output;
  }
}

// ---- decrypted manifest copies ----

TEST(ManifestCopies, CopiesOfKilledProcessesGoAtTheNextStart) {
  // A copy named after a process that no longer exists, and one of a process that runs.
  fs::path dir = backup::private_temp_dir();
  // The private temp folder must be 0700: owner only, no group or other bits.
  auto st = fs::status(dir);
  EXPECT_EQ(st.permissions() & fs::perms::all, fs::perms::owner_all);
  // gone is the pid of a child that has exited and been reaped.
  pid_t gone = 0;
  {
    ChildProcess child({"true"});
    gone = child.pid();
    child.wait();
  }
  // Copies are named tmpkv-<pid>-<suffix>.db; the journal beside one must be removed along with
  // it.
  fs::path stale = dir / ("tmpkv-" + std::to_string(gone) + "-abcdef.db");
  fs::path stale_journal = dir / ("tmpkv-" + std::to_string(gone) + "-abcdef.db-journal");
  ChildProcess alive({"sleep", "30"});
  fs::path live = dir / ("tmpkv-" + std::to_string(alive.pid()) + "-abcdef.db");
  for (const auto& p : {stale, stale_journal, live}) testing::write_text(p, "SQLite format 3");
  // Even an unknown tool name starts the program, and that start is where the cleanup is checked;
  // the result itself is not used.
  auto r = testing::run_kelvarn({"--run", "nonexistent_tool"});
  EXPECT_FALSE(fs::exists(stale)) << "a tool start removes the copy of a killed process";
  EXPECT_FALSE(fs::exists(stale_journal));
  EXPECT_TRUE(fs::exists(live)) << "the copy of a running process stays";
  // The live process and its copy are removed here, since the cleanup leaves them alone.
  alive.kill();
  alive.wait();
  fs::remove(live);
}

}  // namespace
}  // namespace kelvarn

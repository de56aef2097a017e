// Writes a plain backup for the Manage page benchmark into a data folder:
//   backups/BENCH_20240101_0900/<UDID>/ with <photos> small JPEG photos spread over three
//   years (so the grid has many month groups) and a message database whose one chat holds
//   <messages> messages. The database is also left beside the backup as sms.db, for the
//   sqlite3 reference reading of the same page of messages.
// Usage: page_manage_fixture <data folder> <work folder> [photos] [messages]
#include <vips/vips8>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "backupdata/backup-writer.h"
#include "core/process.h"

namespace fs = std::filesystem;
using namespace kelvarn;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "Usage: page_manage_fixture <data folder> <work folder> [photos] [messages]\n";
    return 2;
  }
  const fs::path home = argv[1];
  const fs::path work = argv[2];
  const int photos = argc > 3 ? std::atoi(argv[3]) : 50000;
  const int messages = argc > 4 ? std::atoi(argv[4]) : 250000;
  try {
    fs::create_directories(work);
    const fs::path sms = work / "sms.db";
    fs::remove(sms);
    const std::string n = std::to_string(messages);
    RunResult r = run_capture(
        {"sqlite3", sms.string(),
         "CREATE TABLE handle(ROWID INTEGER PRIMARY KEY, id TEXT);"
         "CREATE TABLE chat(ROWID INTEGER PRIMARY KEY, chat_identifier TEXT, display_name TEXT, service_name TEXT);"
         "CREATE TABLE chat_handle_join(chat_id INTEGER, handle_id INTEGER);"
         "CREATE TABLE message(ROWID INTEGER PRIMARY KEY, text TEXT, date INTEGER, is_from_me INTEGER, handle_id INTEGER, service TEXT);"
         "CREATE TABLE chat_message_join(chat_id INTEGER, message_id INTEGER);"
         "INSERT INTO handle VALUES (1, '+447700900123');"
         "INSERT INTO chat VALUES (1, '+447700900123', '', 'iMessage');"
         "INSERT INTO chat_handle_join VALUES (1, 1);"
         "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM k WHERE i<" + n + ") "
         "INSERT INTO message SELECT i, 'Message number ' || i || ' about the repair of the screen', "
         "600000000000000000 + i * 60000000000, i % 3 = 0, 1, 'iMessage' FROM k;"
         "INSERT INTO chat_message_join SELECT 1, ROWID FROM message;"});
    if (r.status != 0) throw std::runtime_error("sqlite3 failed: " + r.output);

    if (VIPS_INIT(argv[0]) != 0) throw std::runtime_error("libvips did not start");
    const fs::path tiny = work / "tiny.jpg";
    vips::VImage xy = vips::VImage::xyz(96, 96);
    (xy.extract_band(0) * 2).bandjoin(xy.extract_band(1) * 2).bandjoin(xy.extract_band(0) + xy.extract_band(1))
        .cast(VIPS_FORMAT_UCHAR)
        .jpegsave(tiny.c_str());

    backup::BackupDevice dev;
    dev.udid = "00008110-00BENCH000000000";
    dev.device_name = "Bench iPhone";
    const fs::path bdir = home / "backups" / "BENCH_20240101_0900" / dev.udid;
    fs::remove_all(bdir.parent_path());
    backup::BackupWriter w(bdir, dev, backup::WriterOptions{});
    w.add_file("HomeDomain", "Library/SMS/sms.db", sms, 1700000000);
    for (int i = 0; i < photos; ++i) {
      char rel[80];
      std::snprintf(rel, sizeof rel, "Media/DCIM/%03dAPPLE/IMG_%04d.JPG", 100 + i / 1000, i % 10000);
      // About three years of photos, newest last.
      w.add_file("CameraRollDomain", rel, tiny, 1600000000 + static_cast<std::int64_t>(i) * 1900);
    }
    w.finish();
    std::cout << bdir.string() << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "page_manage_fixture: " << e.what() << "\n";
    return 1;
  }
}

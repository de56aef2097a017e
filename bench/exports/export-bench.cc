// Prints how long the messages and WhatsApp exports take on a big phone, next to the time
// the sqlite3 program needs just to read the same rows out of the same databases.
// The messages export with its attachments (about 1,800 files on the default phone) runs
// in interleaved rounds against an anchor of the same work done by reference tools: the
// sqlite3 program reading the rows, then `openssl enc` (AES-256-CBC) over the same
// attachment bytes; medians and the ratio, whose goal is at most 3.
//
//   exports_bench [--messages N] [--chats N] [--runs N] [--work DIR] [--password P] [--keep]
//
// Makes a simulated phone with kelvarn-sim, takes an encrypted full backup of it with
// backup_phone, then times each export tool (text only, then with attachments) and the
// reader on its own. Reuses an existing phone and backup in --work when they are there
// (a reused phone keeps the backup password it was first given).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "backupdata/messages-export.h"
#include "backupdata/whatsapp-export.h"
#include "core/json-io.h"
#include "core/process.h"
#include "bench/bench-stats.h"

namespace fs = std::filesystem;
using namespace kelvarn;
using Clock = std::chrono::steady_clock;

using kelvarn::bench::median;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Timed {
  double seconds;
  RunResult result;
};

Timed timed(const std::vector<std::string>& argv, const ChildOptions& options = {}) {
  auto t = Clock::now();
  RunResult r = run_capture(argv, options);
  return {seconds_since(t), std::move(r)};
}

void must(const Timed& t, const std::string& what) {
  if (t.result.status != 0) {
    std::cerr << what << " failed (" << t.result.status << "):\n" << t.result.output << std::endl;
    std::exit(1);
  }
}

void line(const std::string& label, double seconds, const std::string& note = "") {
  std::printf("  %-44s %8.2f s  %s\n", label.c_str(), seconds, note.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int messages = 200000, chats = 2000, runs = 3;
  fs::path work = fs::temp_directory_path() / "kelvarn-exports-bench";
  bool keep = false;
  std::string password = "bench-password";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--messages" && i + 1 < argc) messages = std::atoi(argv[++i]);
    else if (a == "--chats" && i + 1 < argc) chats = std::atoi(argv[++i]);
    else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--work" && i + 1 < argc) work = argv[++i];
    else if (a == "--password" && i + 1 < argc) password = argv[++i];
    else if (a == "--keep") keep = true;
    else {
      std::cerr << "usage: exports_bench [--messages N] [--chats N] [--runs N] [--work DIR] [--password P] [--keep]" << std::endl;
      return 2;
    }
  }
  std::string tag = std::to_string(messages) + "x" + std::to_string(chats);
  fs::path phones = work / ("phones-" + tag), phone = phones / "p", home = work / ("home-" + tag);
  ChildOptions env;
  env.env = {{"KELVARN_HOME", home.string()},          {"KELVARN_SIM_PHONES", phones.string()},
             {"BRV_TICKET", "0123456789"},              {"BRV_BACKUP_PASSWORD", password},
             {"KELVARN_DRIVE_DIRS", (work / "no-drives").string()}};

  std::printf("Exports on a phone with %d messages in %d chats\n", messages, chats);
  if (!fs::exists(phone / "device.json")) {
    // The generator gives each conversation its own contact, so it needs more contacts than chats.
    Timed made = timed({KELVARN_SIM, "make", phone.string(), "--seed", "7", "--messages", std::to_string(messages),
                        "--chats", std::to_string(chats), "--contacts", std::to_string(chats + chats / 2 + 10),
                        "--photos", "0"});
    must(made, "kelvarn-sim make");
    line("making the phone (kelvarn-sim, not an export)", made.seconds);
  }
  if (!fs::exists(home / "backups")) {
    Timed backup = timed({KELVARN_EXE, "--run", "backup_phone", "--job", "BENCH"}, env);
    must(backup, "backup_phone");
    line("encrypted full backup (backup_phone)", backup.seconds);
  }

  fs::path sms = phone / "domains" / "HomeDomain" / "Library" / "SMS" / "sms.db";
  fs::path wa = phone / "domains" / "AppDomainGroup-group.net.whatsapp.WhatsApp.shared" / "ChatStorage.sqlite";
  const std::string sms_rows =
      "SELECT m.ROWID, m.text, m.date, m.is_from_me, m.handle_id, m.attributedBody, m.associated_message_type, "
      "m.service, j.chat_id FROM message m JOIN chat_message_join j ON j.message_id = m.ROWID ORDER BY m.date";
  const std::string wa_rows =
      "SELECT Z_PK, ZCHATSESSION, ZISFROMME, ZFROMJID, ZTEXT, ZMESSAGEDATE, ZMESSAGETYPE, ZGROUPMEMBER FROM "
      "ZWAMESSAGE ORDER BY ZMESSAGEDATE, Z_PK";

  std::printf("\nMessages\n");
  Timed sql = timed({"sh", "-c", "sqlite3 \"$0\" \"$1\" > /dev/null", sms.string(), sms_rows});
  must(sql, "sqlite3");
  line("sqlite3 program reads the rows", sql.seconds);
  {
    fs::path copy = work / "sms-copy.db";
    fs::copy_file(sms, copy, fs::copy_options::overwrite_existing);
    auto t = Clock::now();
    auto data = exports::read_messages(copy);
    std::size_t n = 0;
    for (const auto& [chat, list] : data.messages) n += list.size();
    line("read_messages on its own", seconds_since(t), std::to_string(n) + " messages");
    fs::remove(copy);
  }
  auto export_messages = [&](bool attachments) {
    fs::path out = work / (attachments ? "messages-media" : "messages-text");
    fs::remove_all(out);
    std::vector<std::string> args{KELVARN_EXE, "--run", "export_messages", "--job", "BENCH", "--out", out.string()};
    if (!attachments) args.push_back("--no-attachments");
    Timed run = timed(args, env);
    must(run, "export_messages");
    Json s = read_json_file(out / "messages.json");
    std::string note = std::to_string(s["messages"].get<long long>()) + " messages, " +
                       std::to_string(s["conversations"].get<long long>()) + " pages, " +
                       std::to_string(s["attachments_saved"].get<long long>()) + " files";
    if (!keep) fs::remove_all(out);
    return std::make_pair(run.seconds, note);
  };
  auto [text_seconds, text_note] = export_messages(false);
  line("export_messages text only (--no-attachments)", text_seconds, text_note);

  // The anchor for the export with attachments: the rows read by sqlite3, then the same
  // attachment bytes through the same cipher by the openssl program, one stream.
  fs::path attachments_dir = phone / "domains" / "MediaDomain" / "Library" / "SMS" / "Attachments";
  std::uintmax_t attachment_bytes = 0;
  std::size_t attachment_files = 0;
  for (const auto& e : fs::recursive_directory_iterator(attachments_dir))
    if (e.is_regular_file()) attachment_bytes += e.file_size(), ++attachment_files;
  const std::string anchor_script =
      "sqlite3 \"$0\" \"$1\" > /dev/null && find \"$2\" -type f -print0 | xargs -0 cat | "
      "openssl enc -aes-256-cbc -K 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f "
      "-iv 000102030405060708090a0b0c0d0e0f -out /dev/null";
  std::vector<double> ours, anchors, ratios;
  std::string media_note;
  for (int run = 0; run < runs; ++run) {
    double a = 0, r = 0;
    auto anchor = [&] {
      Timed t = timed({"sh", "-c", anchor_script, sms.string(), sms_rows, attachments_dir.string()});
      must(t, "sqlite3 + openssl enc");
      return t.seconds;
    };
    if (run % 2) {
      r = anchor();
      std::tie(a, media_note) = export_messages(true);
    } else {
      std::tie(a, media_note) = export_messages(true);
      r = anchor();
    }
    ours.push_back(a);
    anchors.push_back(r);
    ratios.push_back(a / r);
  }
  line("export_messages with attachments (median)", median(ours), media_note);
  line("sqlite3 rows + openssl enc of the attachments (median)", median(anchors),
       std::to_string(attachment_files) + " files, " + std::to_string(attachment_bytes / 1000000) + " MB");
  std::printf("  %d interleaved rounds; median time ratio export/anchor %.2f (goal: at most 3)\n", runs,
              median(ratios));

  std::printf("\nWhatsApp (both apps)\n");
  Timed wsql = timed({"sh", "-c", "sqlite3 \"$0\" \"$1\" > /dev/null", wa.string(), wa_rows});
  must(wsql, "sqlite3");
  line("sqlite3 program reads the WhatsApp rows", wsql.seconds);
  for (bool attachments : {false, true}) {
    fs::path out = work / (attachments ? "whatsapp-media" : "whatsapp-text");
    fs::remove_all(out);
    std::vector<std::string> args{KELVARN_EXE, "--run", "export_whatsapp", "--job", "BENCH", "--out", out.string()};
    if (!attachments) args.push_back("--no-attachments");
    Timed run = timed(args, env);
    must(run, "export_whatsapp");
    Json s = read_json_file(out / "whatsapp.json");
    long long msgs = 0, media = 0;
    for (const auto& app : s["apps"]) {
      msgs += app["messages"].get<long long>();
      media += app["media_saved"].get<long long>();
    }
    line(attachments ? "export_whatsapp with media" : "export_whatsapp text only (--no-attachments)", run.seconds,
         std::to_string(msgs) + " messages, " + std::to_string(media) + " files");
    if (!keep) fs::remove_all(out);
  }
  std::printf("\n(phone and backup kept in %s for the next run)\n", work.string().c_str());
  return 0;
}

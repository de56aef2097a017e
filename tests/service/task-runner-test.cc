// Tasks over loopback: the start checks, one task at a time, polling, questions,
// progress bars and cancel. The tool is a small shell script standing in for a tool with
// the behaviour under test (the real tool path is covered with the executable itself).
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "backupdata/private-temp.h"
#include "core/json-io.h"
#include "core/process.h"
#include "launcher/data-folder.h"
#include "service/task-runner.h"
#include "tests/service/live-service.h"
#include "tests/support/test-support.h"

namespace kelvarn::service {
namespace {

using testing::LiveService;
namespace fs = std::filesystem;

// The shell script each tool name stands for in these tests; $0 is the tool name and
// "$@" the arguments the action built.
std::map<std::string, std::string> scripts() {
  return {
      {"device_report", "echo \"tool $0\"; for a in \"$@\"; do echo \"arg [$a]\"; done; echo \"ticket $BRV_TICKET\"; "
                        "echo \"term $TERM $COLUMNS\"; echo \"cwd $(pwd)\"; "
                        "[ -n \"$BRV_BACKUP_PASSWORD\" ] && echo \"password set\"; exit 3"},
      {"backup_phone", "for a in \"$@\"; do echo \"arg [$a]\"; done; "
                       "[ \"$BRV_BACKUP_PASSWORD\" = \"Sh0p-77\" ] && echo \"password arrived\"; exit 0"},
      {"manage_export", "for a in \"$@\"; do echo \"arg [$a]\"; done"},
      {"icloud_photos", "[ \"$ICLOUD_PASSWORD\" = \"cloud-pw\" ] && echo \"icloud password arrived\"; "
                        "printf 'Enter the 6-digit code: '; read code; echo \"got ${#code} chars\"; "
                        "case \"$code\" in *' '*) echo 'one line with a space';; esac; "
                        "if read more; then echo 'unexpected second line'; fi"},
      {"export_photos", "i=0; while [ $i -lt 300 ]; do echo \"line $i\"; i=$((i+1)); "
                        "[ $((i % 50)) -eq 0 ] && sleep 0.05; done"},
      {"export_contacts", "i=0; while [ $i -lt 30 ]; do printf '\\rCopying %d%%' $i; sleep 0.1; i=$((i+1)); done; "
                          "printf '\\n'"},
      {"panic_logs", "echo started; exec sleep 30"},
      {"security_check", "echo a; echo b; echo c"},
      {"test_report", "sleep 30 & echo 'left a helper running'; exit 4"},
  };
}

// Options shared by the loopback tests: by default one connected account, "gdrive". Older backups
// report a single Finder path, so any other backup_path is unknown. Every tool name is run as a
// shell script from scripts().
ServiceOptions test_options(std::vector<CloudAccount> accounts = {{"gdrive", "Google Drive"}}) {
  ServiceOptions o;
  o.hooks.cloud_accounts = [accounts] { return accounts; };
  o.hooks.older_backup_paths = [] { return std::vector<std::string>{"/finder/backups/0000-UDID"}; };
  o.hooks.tool_command = [](const std::string& script) {
    auto all = scripts();
    auto it = all.find(script);
    // With sh -c, the argument after the command string becomes $0, so each script can print its
    // own tool name. An unknown name prints a marker line and exits 9, so a wrong tool name shows
    // up as rc 9 rather than as a start failure.
    return std::vector<std::string>{"/bin/sh", "-c", it == all.end() ? "echo 'no script'; exit 9" : it->second,
                                    script};
  };
  return o;
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
// void. On any failure it returns an empty id, and the calling test then fails on that id.
std::string task_of(const httplib::Result& r) {
  EXPECT_TRUE(r);
  if (!r) return {};
  EXPECT_EQ(r->status, 200) << r->body;
  Json j = LiveService::json(r);
  return j.contains("task") ? j["task"].get<std::string>() : std::string();
}

class TaskRunnerTest : public ::testing::Test {
 protected:
  // Runs once for the suite and writes three job folders into the data folder. JOK holds a
  // Manifest.plist, so it counts as a local backup. JCLOUD has a cloud record with a label, so its
  // refusal names "Google Drive". JNOLABEL's record cannot be parsed, so its refusal falls back to
  // "the cloud". JNONE has no folder at all.
  static void SetUpTestSuite() {
    const fs::path home = here();
    testing::write_text(home / "backups/JOK_20240101_1200/00008030-ABC/Manifest.plist", "<plist/>");
    testing::write_text(home / "backups/JCLOUD_20240101_1200/cloud.json", R"({"label": "Google Drive"})");
    testing::write_text(home / "backups/JNOLABEL_20240101_1200/cloud.json", "not json at all");
  }
};

// Each request must be refused with its exact status and JSON body. An unknown action answers
// under "detail"; every other check answers under "error". The last three cases combine two faults
// and show which check runs first.
TEST_F(TaskRunnerTest, EveryStartCheckRefusesWithItsTextAndStatus) {
  LiveService live(test_options());
  const std::string long_job(41, 'a');
  struct Case {
    const char* what;
    Json request;
    int status;
    Json body;
  };
  auto error = [](const std::string& s) { return Json{{"error", s}}; };
  const std::string job_text = "Enter a job number (letters, numbers, - or _).";
  // The drive cases show the path is trimmed before it is quoted: "  /no/such/drive  " comes back
  // as '/no/such/drive'. A relative path such as "tmp" gets the same "not connected" refusal.
  const std::vector<Case> cases = {
      {"unknown action", {{"action", "format_disk"}}, 400, Json{{"detail", "Unknown action"}}},
      {"no action", Json::object(), 400, Json{{"detail", "Unknown action"}}},
      {"job missing", {{"action", "photos"}}, 400, error(job_text)},
      {"job with a space", {{"action", "photos"}, {"job", "12 34"}}, 400, error(job_text)},
      {"job of 41 characters", {{"action", "photos"}, {"job", long_job}}, 400, error(job_text)},
      {"job with a slash", {{"action", "photos"}, {"job", "../x"}}, 400, error(job_text)},
      {"missing drive", {{"action", "device"}, {"dest", "  /no/such/drive  "}}, 400,
       error("The 'Save to' drive '/no/such/drive' is not connected any more. Plug it back in or pick another place.")},
      {"relative drive", {{"action", "device"}, {"dest", "tmp"}}, 400,
       error("The 'Save to' drive 'tmp' is not connected any more. Plug it back in or pick another place.")},
      {"upload to an account not connected", {{"action", "backup"}, {"job", "J1"}, {"upload", "dropbox"}}, 400,
       error("That cloud account isn't connected. Connect it on the Storage page first.")},
      {"remote not connected", {{"action", "clouddown"}, {"job", "J1"}, {"remote", "onedrive"}}, 400,
       error("That cloud account isn't connected. Connect it on the Storage page first.")},
      {"copy without remote", {{"action", "cloudup"}, {"job", "JOK"}}, 400,
       error("Connect a cloud account on the Storage page first.")},
      {"download without remote", {{"action", "clouddown"}, {"job", "J1"}, {"remote", ""}}, 400,
       error("Connect a cloud account on the Storage page first.")},
      {"backup only in the cloud", {{"action", "contacts"}, {"job", "JCLOUD"}}, 400,
       error("Job JCLOUD's backup is in Google Drive, not on this computer.\n\n"
             "Go to Storage and click 'Download backup from cloud' first.")},
      {"cloud record unreadable", {{"action", "messages"}, {"job", "JNOLABEL"}}, 400,
       error("Job JNOLABEL's backup is in the cloud, not on this computer.\n\n"
             "Go to Storage and click 'Download backup from cloud' first.")},
      {"no backup at all", {{"action", "whatsapp"}, {"job", "JNONE"}}, 400,
       error("No backup for job JNONE yet.\n\nConnect the phone and run 'Full backup' for this job first - "
             "Contacts, Messages, WhatsApp and Restore all read from the backup.")},
      {"only invalid selection ids", {{"action", "managedl"}, {"job", "J1"},
        {"selection", {{"photos", {"ABC", std::string(40, 'G')}}, {"contacts", {"1", true}},
                       {"whatsapp", {"2:5", "0:"}}, {"extras", {{"notes", {"x"}}, {"unknown", {1}}}}}}},
       400, error("Tick some items first.")},
      {"no selection", {{"action", "managedl"}, {"job", "J1"}}, 400, error("Tick some items first.")},
      {"Apple ID not an address", {{"action", "icloudphotos"}, {"job", "J1"}, {"apple_id", "customer"}}, 400,
       error("Enter the customer's Apple ID (an email address).")},
      {"Apple ID without a dot", {{"action", "icloudphotos"}, {"job", "J1"}, {"apple_id", "a@b"}}, 400,
       error("Enter the customer's Apple ID (an email address).")},
      {"Apple ID with a space", {{"action", "icloudphotos"}, {"job", "J1"}, {"apple_id", "a b@c.com"}}, 400,
       error("Enter the customer's Apple ID (an email address).")},
      {"no Apple ID password", {{"action", "icloudphotos"}, {"job", "J1"}, {"apple_id", " a@b.com "}}, 400,
       error("The customer needs to type their Apple ID password.")},
      {"Finder backup gone", {{"action", "finderrestore"}, {"job", "J1"}, {"backup_path", "/elsewhere"}}, 400,
       error("That iTunes/Finder backup isn't available any more.")},
      {"no apps ticked", {{"action", "uninstall"}, {"bundles", {"../x", 7}}, {"confirm", "DELETE"}}, 400,
       error("Tick the apps to remove first.")},
      {"restore without confirm", {{"action", "restore"}, {"job", "JOK"}}, 400, error("Type WIPE to confirm.")},
      {"restore with lower-case confirm", {{"action", "restore"}, {"job", "JOK"}, {"confirm", "wipe"}}, 400,
       error("Type WIPE to confirm.")},
      {"erase with another word", {{"action", "syserase"}, {"confirm", "WIPE"}}, 400, error("Type ERASE to confirm.")},
      // The first failing check answers.
      {"bad job before missing confirm", {{"action", "restore"}, {"job", "x y"}}, 400, error(job_text)},
      {"drive before cloud", {{"action", "cloudup"}, {"job", "JOK"}, {"dest", "/no/drive"}}, 400,
       error("The 'Save to' drive '/no/drive' is not connected any more. Plug it back in or pick another place.")},
      {"backup before confirm", {{"action", "restore"}, {"job", "JNONE"}}, 400,
       error("No backup for job JNONE yet.\n\nConnect the phone and run 'Full backup' for this job first - "
             "Contacts, Messages, WhatsApp and Restore all read from the backup.")},
  };
  // Cases run one after another on one service. A refusal must leave nothing running, otherwise
  // later cases would get 409 instead of their own answer.
  for (const auto& c : cases) {
    auto r = live.post("/api/run", c.request);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    EXPECT_EQ(LiveService::json(r), c.body) << c.what;
  }
  EXPECT_EQ(live.svc().tasks().current(), std::nullopt) << "no refusal starts anything";
  // A refused managedl request must not leave a selection file in cache/manage. A missing folder
  // counts as nothing written.
  bool selection_written = false;
  if (fs::exists(here() / "cache/manage"))
    for (const auto& e : fs::directory_iterator(here() / "cache/manage")) selection_written |= e.is_regular_file();
  EXPECT_FALSE(selection_written) << "a refused selection leaves no file";
}

// The device action passes no arguments at all, even with dest and password set; only environment
// and working folder reach the tool. BRV_TICKET carries the task id, TERM is dumb, COLUMNS is 110,
// and the working folder is the data folder.
TEST_F(TaskRunnerTest, ChildGetsArgumentsEnvironmentAndWorkingFolder) {
  LiveService live(test_options());
  testing::TempDir drive("svc-drive");
  std::string id = task_of(live.post(
      "/api/run", {{"action", "device"}, {"dest", " " + drive.path().string() + " "}, {"password", "p"}}));
  std::vector<std::string> lines;
  Json end = live.wait_done(id, &lines);
  // The script's exit 3 comes back unchanged as rc.
  EXPECT_EQ(end["rc"], 3);
  EXPECT_EQ(end["label"], "Device check");
  EXPECT_EQ(end["action"], "device");
  EXPECT_EQ(lines, (std::vector<std::string>{"tool device_report", "ticket " + id, "term dumb 110",
                                             "cwd " + fs::canonical(here()).string(), "password set"}));

  // The password reaches the tool in its environment and never as an argument.
  id = task_of(live.post("/api/run", {{"action", "backup"}, {"job", "J7"}, {"password", "Sh0p-77"},
                                      {"upload", "gdrive"}, {"data_only", true}}));
  lines.clear();
  end = live.wait_done(id, &lines);
  EXPECT_EQ(end["rc"], 0);
  // The expected arguments fix their order: --job J7, then --data-only, then --upload gdrive.
  // "password arrived" shows the password's value came through BRV_BACKUP_PASSWORD.
  EXPECT_EQ(lines, (std::vector<std::string>{"arg [--job]", "arg [J7]", "arg [--data-only]", "arg [--upload]",
                                             "arg [gdrive]", "password arrived"}));
}

// Only valid entries are kept. Photos keep the 40-character id and drop "ABCDEF" and 5. Contacts
// keep the integers 1 and 4 and drop "2" and 3.5. WhatsApp keeps "0:12" and "1:3" and drops "2:4"
// and "1:x". Extras keep notes [1] and drop the non-list "calls" and the unknown "bogus" key.
TEST_F(TaskRunnerTest, SelectionFileHoldsOnlyValidIds) {
  LiveService live(test_options());
  const std::string good_id(40, 'a');
  Json selection = {{"photos", {good_id, "ABCDEF", 5}},
                    {"contacts", {1, "2", 3.5, 4}},
                    {"messages", {7}},
                    {"whatsapp", {"0:12", "1:3", "2:4", "1:x"}},
                    {"extras", {{"notes", {1, "2"}}, {"calls", "not a list"}, {"bogus", {1}}}}};
  std::string id = task_of(live.post("/api/run", {{"action", "managedl"}, {"job", "J1"}, {"selection", selection}}));
  std::vector<std::string> lines;
  live.wait_done(id, &lines);
  // The selection flag is the tool's third argument, and the file path is the fourth.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[2], "arg [--selection]");
  // Strips the 5-character "arg [" prefix and the closing "]". For example, "arg [/x]" has size 8,
  // and substr(5, 2) gives "/x".
  std::string path = lines[3].substr(5, lines[3].size() - 6);
  EXPECT_EQ(fs::path(path).parent_path(), here() / "cache/manage");
  // Checks only the shape of the name: its length equals that of "selection_12345678.json" (23
  // characters). The digits themselves vary.
  EXPECT_EQ(fs::path(path).filename().string().size(), std::string("selection_12345678.json").size());
  EXPECT_EQ(read_json_file(path), Json::parse(R"({"photos":[")" + good_id + R"("],"contacts":[1,4],"messages":[7],
    "whatsapp":["0:12","1:3"],"extras":{"notes":[1]}})"));
}

// Fifty threads post the same start at once. Exactly one may get 200; the other 49 must get 409
// with the exact busy text. Any other answer is counted and recorded in why so the failure message
// can show it.
TEST_F(TaskRunnerTest, FiftyConcurrentStartsStartExactlyOneTask) {
  LiveService live(test_options());
  std::atomic<int> started{0}, busy{0}, other{0};
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  std::mutex why_mutex;
  std::vector<std::string> why;
  for (int i = 0; i < 50; ++i) {
    // Each thread builds its own client before spinning on go, so the posts are released as close
    // together as possible.
    threads.emplace_back([&] {
      auto client = live.client();
      while (!go) std::this_thread::yield();
      // Posts directly with the token header, because each thread uses its own client rather than
      // the shared helper.
      auto r = client->Post("/api/run", {{"X-BRV-Token", live.svc().token()}}, R"({"action":"panics","job":"J1"})",
                            "application/json");
      if (r && r->status == 200) ++started;
      else if (r && r->status == 409 && LiveService::json(r) == Json{{"error", "Another task is still running."}}) ++busy;
      else {
        ++other;
        std::lock_guard lock(why_mutex);
        why.push_back(r ? std::to_string(r->status) + " " + r->body : httplib::to_string(r.error()));
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(started, 1);
  EXPECT_EQ(busy, 49);
  EXPECT_EQ(other, 0) << (why.empty() ? std::string() : why.front());
  // Even a different action is refused while one runs.
  auto r = live.post("/api/run", {{"action", "device"}});
  // panic_logs sleeps for 30 s, so the single started task is still running when a different
  // action is tried.
  EXPECT_EQ(r->status, 409);
  // Returns true because a task was running; it also ends the sleeping tool.
  EXPECT_TRUE(live.svc().tasks().cancel());
}

// The script pauses after every 50 lines, so the output arrives across several polls. Each of the
// 300 lines must arrive exactly once and in order, and next must end equal to the line count.
TEST_F(TaskRunnerTest, PollingShowsEveryLineOnceInOrder) {
  LiveService live(test_options());
  std::string id = task_of(live.post("/api/run", {{"action", "photos"}, {"job", "J1"}}));
  std::vector<std::string> lines;
  Json end = live.wait_done(id, &lines);
  ASSERT_EQ(end["done"], true);
  EXPECT_EQ(end["rc"], 0);
  ASSERT_EQ(lines.size(), 300u);
  for (size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(lines[i], "line " + std::to_string(i));
  EXPECT_EQ(end["next"], 300);

  std::string small = task_of(live.post("/api/run", {{"action", "seccheck"}}));
  live.wait_done(small);
  // A since value past the end (5 against 3 lines) returns no lines and reports next as 3, the
  // real count, not 5.
  Json past = LiveService::json(live.get("/api/task/" + small + "?since=5"));
  EXPECT_EQ(past["lines"], Json::array());
  EXPECT_EQ(past["next"], 3);
  // since=1 returns every line from index 1 on, here "b" and "c".
  Json some = LiveService::json(live.get("/api/task/" + small + "?since=1"));
  EXPECT_EQ(some["lines"], Json::parse(R"(["b","c"])"));
  EXPECT_TRUE(some["elapsed"].is_number_integer());
  // An id the runner never issued answers 404.
  EXPECT_EQ(live.get("/api/task/ffffffffff")->status, 404);
}

TEST_F(TaskRunnerTest, QuestionShowsAtOnceAndTakesOneLineAnswer) {
  LiveService live(test_options());
  // Nothing is running: no one to answer.
  auto none = live.post("/api/task/input", {{"text", "1"}});
  EXPECT_EQ(none->status, 409);
  EXPECT_EQ(LiveService::json(none), (Json{{"detail", "No task is waiting for an answer."}}));

  std::string id = task_of(live.post("/api/run", {{"action", "icloudphotos"}, {"job", "J1"},
                                                  {"apple_id", "c@example.com"}, {"icloud_password", "cloud-pw"}}));
  // The question is a line before any answer is given.
  std::vector<std::string> seen;
  size_t since = 0;
  // Polls for up to 5 s (500 times 10 ms). The prompt is printed without a newline, yet it must
  // show up as a line while the tool waits; its trailing space is dropped.
  for (int i = 0; i < 500; ++i) {
    Json j = LiveService::json(live.get("/api/task/" + id + "?since=" + std::to_string(since)));
    for (const auto& l : j["lines"]) seen.push_back(l.get<std::string>());
    since = j["next"].get<size_t>();
    if (!seen.empty() && seen.back() == "Enter the 6-digit code:") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(seen, (std::vector<std::string>{"icloud password arrived", "Enter the 6-digit code:"}));

  // 300 characters with a line break: cut to 200, one line.
  std::string answer = "12\n34" + std::string(295, 'x');
  auto r = live.post("/api/task/input", {{"text", answer}});
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(LiveService::json(r), (Json{{"ok", true}}));
  // The tool replies, then waits for a second line that never comes.
  Json full;
  // Waits for five lines: the password line, the prompt, "  (answer sent)", "got 200 chars" and
  // "one line with a space". The script then blocks on a second read that never gets input.
  for (int i = 0; i < 500; ++i) {
    full = LiveService::json(live.get("/api/task/" + id));
    if (full["next"] >= 5) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  live.svc().tasks().cancel();
  // Cancelling sends a terminate request, which the task reports as rc -15.
  EXPECT_EQ(live.wait_done(id)["rc"], -15);
  full = LiveService::json(live.get("/api/task/" + id));
  EXPECT_EQ(full["next"], 5);
  // The log keeps only the "(answer sent)" marker, never the text of the answer.
  for (const auto& l : full["lines"]) EXPECT_EQ(l.get<std::string>().find("34xxx"), std::string::npos) << "the answer stays out";
  EXPECT_EQ(full["lines"][2], "  (answer sent)");
  EXPECT_EQ(full["lines"][3], "got 200 chars");
  EXPECT_EQ(full["lines"][4], "one line with a space");
}

// Even while a task is running, an action without a question refuses input with the same 409 as
// when nothing runs.
TEST_F(TaskRunnerTest, NonInteractiveTaskTakesNoAnswer) {
  LiveService live(test_options());
  std::string id = task_of(live.post("/api/run", {{"action", "panics"}, {"job", "J1"}}));
  auto r = live.post("/api/task/input", {{"text", "yes"}});
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(LiveService::json(r), (Json{{"detail", "No task is waiting for an answer."}}));
  // Cancelled at once, perhaps before the tool is even under way: it still ends.
  EXPECT_TRUE(live.svc().tasks().cancel());
  Json end = live.wait_done(id, nullptr, std::chrono::seconds(10));
  EXPECT_EQ(end["rc"], -15);
  EXPECT_LT(end["elapsed"].get<long long>(), 10);
}

// Carriage-return redraws of one line are not all kept. The bound 2 + elapsed / 5 allows the first
// redraw, at most one more per 5 s, and the final line. For example, a run of about 3 s allows at
// most 2 lines: "Copying 0%" and "Copying 29%".
TEST_F(TaskRunnerTest, ProgressBarKeptAtMostOncePerFiveSeconds) {
  LiveService live(test_options());
  std::string id = task_of(live.post("/api/run", {{"action", "contacts"}, {"job", "JOK"}}));
  std::vector<std::string> lines;
  Json end = live.wait_done(id, &lines);
  ASSERT_EQ(end["done"], true);
  ASSERT_FALSE(lines.empty());
  // 30 redraws; the last one ends with LF and is always kept.
  EXPECT_EQ(lines.back(), "Copying 29%");
  EXPECT_EQ(lines.front(), "Copying 0%");
  const long long elapsed = end["elapsed"].get<long long>();
  EXPECT_LE(static_cast<long long>(lines.size()), 2 + elapsed / 5) << "elapsed " << elapsed;
}

TEST_F(TaskRunnerTest, CancelEndsTheToolAndTheNextStartIsAccepted) {
  LiveService live(test_options());
  // With nothing running, cancel answers ok false rather than an error.
  EXPECT_EQ(LiveService::json(live.post("/api/cancel", Json::object())), (Json{{"ok", false}}));
  std::string id = task_of(live.post("/api/run", {{"action", "panics"}, {"job", "J1"}}));
  // Wait until the tool is under way.
  for (int i = 0; i < 500 && LiveService::json(live.get("/api/task/" + id))["next"] == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop above waits until next is above 0, meaning "started" was printed and the exec'd sleep
  // is the running process.
  EXPECT_EQ(LiveService::json(live.post("/api/cancel", Json::object())), (Json{{"ok", true}}));
  Json end = live.wait_done(id, nullptr, std::chrono::seconds(10));
  EXPECT_EQ(end["done"], true);
  EXPECT_EQ(end["rc"], -15) << "ended by the terminate request";
  EXPECT_LT(end["elapsed"].get<long long>(), 10);
  // After a cancelled task ends, device_at must read 0.0.
  EXPECT_EQ(live.svc().tasks().device_at.load(), 0.0);

  // The next start is accepted at once and gets a fresh id.
  std::string next = task_of(live.post("/api/run", {{"action", "seccheck"}}));
  EXPECT_NE(next, id);
  EXPECT_EQ(live.wait_done(next)["rc"], 0);
}

// The background sleep inherits the tool's output and keeps it open for 30 s. The task must still
// end within 10 s with the shell's rc 4, so the end is taken from the tool's exit rather than from
// the output closing.
TEST_F(TaskRunnerTest, TaskEndsWithTheToolEvenWhenItsHelperHoldsTheOutput) {
  LiveService live(test_options());
  std::string id = task_of(live.post("/api/run", {{"action", "report"}, {"job", "J1"}}));
  std::vector<std::string> lines;
  Json end = live.wait_done(id, &lines, std::chrono::seconds(20));
  EXPECT_EQ(end["done"], true);
  EXPECT_EQ(end["rc"], 4);
  EXPECT_LT(end["elapsed"].get<long long>(), 10);
  EXPECT_EQ(lines, std::vector<std::string>{"left a helper running"});
}

TEST_F(TaskRunnerTest, ToolThatCannotStartEndsWithAnErrorLine) {
  ServiceOptions o = test_options();
  // Every tool is pointed at a program that does not exist, so the start itself fails.
  o.hooks.tool_command = [](const std::string&) { return std::vector<std::string>{"/no/such/program"}; };
  std::vector<TaskLogRecord> logged;
  std::mutex m;
  // The mutex guards logged between the hook and the test thread that reads it.
  o.hooks.save_log = [&](const TaskLogRecord& r) {
    std::lock_guard lock(m);
    logged.push_back(r);
  };
  LiveService live(std::move(o));
  std::string id = task_of(live.post("/api/run", {{"action", "device"}}));
  std::vector<std::string> lines;
  Json end = live.wait_done(id, &lines);
  EXPECT_EQ(end["rc"], -1);
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 tests for a prefix: the one line must begin with "ERROR: ".
  EXPECT_EQ(lines[0].rfind("ERROR: ", 0), 0u) << lines[0];
  // A failed start still frees the runner and is logged exactly once with rc -1 and the same lines
  // the poll showed.
  EXPECT_EQ(live.svc().tasks().current(), std::nullopt);
  std::lock_guard lock(m);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].action, "device");
  EXPECT_EQ(logged[0].rc, -1);
  EXPECT_EQ(logged[0].lines, lines);
}

}  // namespace
}  // namespace kelvarn::service

namespace kelvarn::service {
namespace {

TEST(TaskView, PollTextIsTheSameJsonAsTheRecord) {
  // Started 2 s ago, so the first view reports elapsed 2. The lines test JSON escaping: a quote, a
  // backslash, a tab, the control bytes 0x01 and 0x1f, multibyte UTF-8 and an empty line.
  Task t("0123456789", "device", "Device check \"quoted\"", std::nullopt, epoch_now() - 2);
  std::vector<std::string> lines = {"plain", "quote \" back \\ slash", "tab\there", std::string("ctl \x01\x1f end"),
                                    "caf\xc3\xa9 \xe2\x9c\x94", ""};
  t.append(lines);
  // view_json builds the poll text directly. It must parse to the same lines as the view() struct
  // turned into JSON.
  Json got = Json::parse(t.view_json(1, epoch_now()));
  TaskView v = t.view(1, epoch_now());
  EXPECT_EQ(got["lines"], Json(v.lines));
  EXPECT_EQ(got["lines"].size(), 5u);
  // Six lines were appended and since=1 skips one, so 5 lines come back and next is 6.
  EXPECT_EQ(got["next"], 6);
  EXPECT_EQ(got["done"], false);
  EXPECT_EQ(got["rc"], nullptr);
  EXPECT_EQ(got["label"], "Device check \"quoted\"");
  EXPECT_EQ(got["action"], "device");
  EXPECT_EQ(got["elapsed"], 2);

  // Finishing 7.6 s after the start reports elapsed 8, so the end time is rounded rather than cut
  // off. since=9 is past the 6 lines and gives an empty list.
  t.finish(-15, t.started + 7.6);
  got = Json::parse(t.view_json(9, epoch_now()));
  EXPECT_EQ(got["lines"], Json::array());
  EXPECT_EQ(got["done"], true);
  EXPECT_EQ(got["rc"], -15);
  EXPECT_EQ(got["elapsed"], 8);
}

}  // namespace
}  // namespace kelvarn::service

namespace kelvarn::service {
namespace {

// Process ids whose process group is `group`, read from /proc.
std::vector<pid_t> group_members(pid_t group) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    // Only numeric entries under /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in stat sits in parentheses and may itself contain spaces or ')'. Searching
    // for the last ')' finds the field's true end. A process that exits mid-scan gives an empty
    // read and is skipped here.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // The fields after ") " are state, parent pid and process group, in that order.
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    // Zombies ("Z") have already exited and are not counted as members still running.
    if (pgrp == group && state != "Z") out.push_back(static_cast<pid_t>(std::stoll(name)));
  }
  return out;
}

std::string cmdline_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  // cmdline separates arguments with NUL bytes; turning them into spaces lets substring searches
  // match across arguments. A process that has gone yields an empty string.
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (auto& c : s)
    if (c == '\0') c = ' ';
  return s;
}

// The real backup tool on a simulated phone, killed outright while its device-mode child
// writes the backup: nothing of the task may stay, and no decrypted copy either.
TEST(TaskGroups, KilledBackupLeavesNoProcessAndNoManifestCopy) {
  // Runs the real executable against a simulated phone and kills the backup tool with SIGKILL
  // while its device-mode child is writing. Every process of the tool's group must then be gone
  // within 2 s, rc must be -9, and the next program start must leave no private temp file named
  // after those processes.
  testing::TempDir world("kill9");
  fs::path phone = world / "phones" / "p1";
  auto made = run_capture({(testing::build_dir() / "kelvarn-sim").string(), "make", phone.string(), "--seed", "5",
                           "--photos", "400"});
  ASSERT_EQ(made.status, 0) << made.output;
  // Little data in use, so the space check passes on any test machine.
  Json domains = read_json_file(phone / "lockdown-domains.json");
  auto& usage = domains["com.apple.disk_usage"];
  // Makes available space equal capacity minus 500,000,000 bytes, so only 500 MB count as used.
  // For example, a 64,000,000,000-byte capacity leaves 63,500,000,000 available.
  usage["TotalDataAvailable"] = usage["TotalDataCapacity"].get<long long>() - 500000000LL;
  usage["AmountDataAvailable"] = usage["TotalDataAvailable"];
  write_json_file(phone / "lockdown-domains.json", domains);
  ::setenv("KELVARN_SIM_PHONES", (world / "phones").c_str(), 1);
  // KELVARN_SIM_PHONES, set just above, lets the real tool find the simulated phone. Tools run
  // through the executable's own --run mode.
  ServiceOptions o;
  o.hooks.cloud_accounts = [] { return std::vector<CloudAccount>{}; };
  o.hooks.tool_command = [](const std::string& tool) {
    return std::vector<std::string>{testing::kelvarn_exe().string(), "--run", tool};
  };
  LiveService live(std::move(o));
  std::string id = task_of(live.post("/api/run", {{"action", "backup"}, {"job", "K9KILL"}, {"password", "kill-pw"}}));
  ASSERT_FALSE(id.empty());

  // Wait for the device-mode child in the tool's group.
  pid_t tool = 0;
  bool device_mode_seen = false;
  // Polls for up to 30 s (600 times 50 ms). The tool is found by its command line, which holds
  // both the tool name and the job.
  for (int i = 0; i < 600 && !device_mode_seen; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      pid_t pid = static_cast<pid_t>(std::stoll(name));
      std::string cmd = cmdline_of(pid);
      // Passes the tool's pid as the group id, so the tool must lead its own process group for its
      // children to be found.
      if (cmd.find("--run backup_phone") != std::string::npos && cmd.find("K9KILL") != std::string::npos) tool = pid;
    }
    if (tool)
      for (pid_t p : group_members(tool))
        if (cmdline_of(p).find("--pmd backup2 backup") != std::string::npos) device_mode_seen = true;
  }
  ASSERT_TRUE(device_mode_seen) << "the backup never reached its device-mode child";
  std::vector<pid_t> before = group_members(tool);
  // Only the tool itself is killed, not its group. The children must end because their parent
  // died, not because the test signalled them.
  ASSERT_EQ(::kill(tool, SIGKILL), 0);
  auto killed_at = std::chrono::steady_clock::now();
  // Scans again every 50 ms for up to 2 s after the kill.
  std::vector<pid_t> left = group_members(tool);
  while (!left.empty() && std::chrono::steady_clock::now() - killed_at < std::chrono::seconds(2)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    left = group_members(tool);
  }
  EXPECT_TRUE(left.empty()) << left.size() << " processes of the task still run 2 s after the kill, e.g. "
                            << (left.empty() ? "" : cmdline_of(left.front()));
  Json end = live.wait_done(id);
  // The runner reports a death by signal 9 as rc -9.
  EXPECT_EQ(end["rc"], -9);

  // The next start of the program leaves no decrypted manifest copy of those processes.
  (void)testing::run_kelvarn({"--run", "no_such_tool"});
  // The earlier --run start with an unknown tool name still clears the private temp folder. No
  // entry may start with "tmpkv-<pid>-" for any pid that was in the killed group.
  for (const auto& e : fs::directory_iterator(backup::private_temp_dir())) {
    std::string name = e.path().filename().string();
    for (pid_t p : before)
      EXPECT_EQ(name.find("tmpkv-" + std::to_string(p) + "-"), std::string::npos) << name;
  }
  ::unsetenv("KELVARN_SIM_PHONES");
}

}  // namespace
}  // namespace kelvarn::service

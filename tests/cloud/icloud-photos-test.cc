// icloud_photos end to end with the stand-in downloader: the sign-in dialogue through the
// service's answer route, the password kept off every command line and out of every file,
// the media counted, and the downloader's failures.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "core/json-io.h"
#include "launcher/data-folder.h"
#include "tests/service/live-service.h"
#include "tests/support/test-support.h"

namespace kelvarn::testing {
namespace {

namespace fs = std::filesystem;

// The customer's secret for every test here; the plan handed to the downloader carries only its
// SHA-256, so the plan file itself never holds it in clear and any find of this text in output,
// files or /proc is a leak.
const std::string PASSWORD = "Customer-Pw-9931!";
// The two-factor answer the plan expects; the task output is also checked never to echo it.
const std::string CODE = "482913";

// Hex SHA-256 through OpenSSL's one-shot EVP_Digest: each byte is printed as its high nibble then
// its low nibble, each 0..15 in std::hex, so no zero padding is needed (byte 0x0a gives "0" then
// "a") and 32 bytes give 64 characters.
std::string sha256_hex(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  std::ostringstream out;
  for (unsigned int i = 0; i < n; ++i) out << std::hex << (md[i] >> 4) << (md[i] & 15);
  return out.str();
}

// Reads with plain POSIX calls until read returns 0 or fails, which also suits /proc files that
// report size 0; an unopenable file (a process gone, another user's environ) gives an empty
// string, which callers take as "does not hold it".
std::string slurp(const fs::path& p) {
  std::string s;
  int fd = ::open(p.c_str(), O_RDONLY);
  if (fd < 0) return s;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return s;
}

// Every readable file below `dir` that holds `needle`.
std::vector<fs::path> files_holding(const fs::path& dir, const std::string& needle) {
  // The error_code overloads make an unreadable or vanishing entry end the walk instead of
  // throwing.
  std::vector<fs::path> hits;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file(ec) && slurp(it->path()).find(needle) != std::string::npos) hits.push_back(it->path());
  return hits;
}

// What every process on the machine shows now: the command lines, and the environment of
// the downloader's processes.
struct ProcScan {
  // The flags are sticky: a leak or sighting in any one sample stays set for every later sample of
  // the same object.
  bool leaked_cmdline = false, leaked_downloader_env = false, saw_downloader = false;
  // Walks every process under /proc; cmdline is the argv joined by NUL bytes, so a secret given as
  // any one argument is still found, and environ is read only for processes whose command line
  // names the downloader.
  void sample(const std::string& secret) {
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::string name = it->path().filename().string();
      // Non-numeric entries such as "self" or "sys" are not processes.
      if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
      std::string cmd = slurp(it->path() / "cmdline");
      if (cmd.find(secret) != std::string::npos) leaked_cmdline = true;
      if (cmd.find("kelvarn-icloud-standin") != std::string::npos) {
        saw_downloader = true;
        if (slurp(it->path() / "environ").find(secret) != std::string::npos) leaked_downloader_env = true;
      }
    }
  }
};

// A ProcScan sampled over and over by a thread of its own until stopped.
class ScanThroughout {
 public:
  // The thread starts in the member initialiser list, so it must stay the last member declared:
  // secret_, scan_ and done_ are then already built when the lambda first reads them.
  explicit ScanThroughout(std::string secret)
      : secret_(std::move(secret)), thread_([this] {
          while (!done_) {
            scan_.sample(secret_);
            // A short pause keeps sampling close enough together to catch a downloader that lives
            // only briefly.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}
  ~ScanThroughout() { stop(); }
  // Safe to call twice (the destructor calls it again); the flags are read only after join, so the
  // returned reference sees the thread's last sample and lives as long as this object.
  const ProcScan& stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return scan_;
  }

 private:
  std::string secret_;
  ProcScan scan_;
  // Atomic so the sampling thread sees the stop request written from the test's thread.
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The plan the downloader reads through KELVARN_ICLOUD_PLAN: password hash, expected code, photos
// and videos as [path, bytes] pairs, and files it writes that are not media; the media add up to 3
// photos and 2 videos, 10000 bytes, shown as 0.00 GB.
Json plan_base() {
  return Json{{"password_sha256", sha256_hex(PASSWORD)},
              {"code", CODE},
              {"photos", Json::array({Json::array({"2024/05/IMG_0001.HEIC", 1500}),
                                      Json::array({"2024/05/IMG_0002.JPG", 700}),
                                      Json::array({"2023/12/IMG_0003.png", 300})})},
              {"videos", Json::array({Json::array({"2024/05/IMG_0004.MOV", 5000}),
                                      Json::array({"2024/06/IMG_0005.mp4", 2500})})},
              {"own_files", Json::array({"icloudpd-state.db", "2024/05/IMG_0001.HEIC.xmp"})}};
}

// here() is a data folder shared by every test, so each SetUp clears exports and cache and points
// settings/icloud.json at the downloader built for the tests.
class ICloudPhotos : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(here() / "exports");
    fs::remove_all(here() / "cache");
    write_text(here() / "settings" / "icloud.json", Json{{"downloader", KELVARN_ICLOUD_STANDIN}}.dump());
  }
  // Adds argv_file so the downloader writes its arguments there, one per line; each call
  // overwrites both files, so downloader_argv always reports the latest run.
  fs::path write_plan(Json plan) {
    plan["argv_file"] = (dir_ / "argv.txt").string();
    write_text(dir_ / "plan.json", plan.dump());
    return dir_ / "plan.json";
  }
  std::vector<std::string> downloader_argv() const {
    std::vector<std::string> out;
    std::ifstream in(dir_ / "argv.txt");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Runs the tool directly, without the service; with_password=false leaves ICLOUD_PASSWORD unset
  // to test the refusal.
  RunResult run(const Json& plan, std::vector<std::string> extra = {}, bool with_password = true) {
    std::vector<std::string> args{"--run", "icloud_photos", "--job", "J7", "--apple-id", "c@example.com"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::map<std::string, std::optional<std::string>> env{{"BRV_TICKET", "0123456789"},
                                                          {"KELVARN_ICLOUD_PLAN", write_plan(plan).string()}};
    if (with_password) env["ICLOUD_PASSWORD"] = PASSWORD;
    return run_kelvarn(args, env);
  }
  // The error_code overload turns a missing exports folder into an empty list instead of an
  // exception, which the failure cases rely on when they expect no folder.
  std::vector<fs::path> download_folders() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(here() / "exports", ec)) out.push_back(e.path());
    return out;
  }
  // Holds the plan and the recorded argv; also searched for the password at the end of the service
  // test.
  TempDir dir_{"icloud"};
};

TEST_F(ICloudPhotos, CodeAnsweredThroughTheServicePasswordNeverShownAndMediaCounted) {
  ::setenv("KELVARN_ICLOUD_PLAN", write_plan(plan_base()).c_str(), 1);
  // No cloud accounts, and any script the service runs becomes this build's executable with --run.
  service::ServiceOptions o;
  o.hooks.cloud_accounts = [] { return std::vector<service::CloudAccount>{}; };
  o.hooks.tool_command = [](const std::string& script) {
    return std::vector<std::string>{kelvarn_exe().string(), "--run", script};
  };
  LiveService live(o);
  // The Apple ID is sent with spaces around it; the sign-in line and the record below expect it
  // trimmed.
  auto started = live.post("/api/run", Json{{"action", "icloudphotos"}, {"job", "J7"}, {"apple_id", " c@example.com "},
                                            {"icloud_password", PASSWORD}});
  ASSERT_EQ(started->status, 200) << started->body;
  const std::string id = LiveService::json(started)["task"];

  // The processes are looked at throughout the run by a thread of their own, and once
  // more right before the code goes in: the downloader may live only briefly, but then it
  // is certainly there, waiting for the code.
  ScanThroughout throughout(PASSWORD);
  // Sampled once, just before the code is sent, when the downloader is sure to be alive and
  // waiting.
  ProcScan at_question;
  std::vector<std::string> lines;
  // Paging cursor: each poll asks only for lines after the last "next", so no line is added twice.
  size_t since = 0;
  bool answered = false;
  Json last;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    last = LiveService::json(live.get("/api/task/" + id + "?since=" + std::to_string(since)));
    for (const auto& l : last["lines"]) lines.push_back(l.get<std::string>());
    since = last["next"].get<size_t>();
    // Answers once, and only when the newest line received is the code question.
    if (!answered && !lines.empty() && lines.back().find("two-factor authentication code") != std::string::npos) {
      at_question.sample(PASSWORD);
      auto r = live.post("/api/task/input", Json{{"text", CODE}});
      ASSERT_EQ(r->status, 200) << r->body;
      answered = true;
    }
    if (last["done"].get<bool>()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::unsetenv("KELVARN_ICLOUD_PLAN");
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  // Not done means the 60 s limit ran out.
  ASSERT_TRUE(last["done"].get<bool>()) << all;
  EXPECT_EQ(last["rc"], 0) << all;
  EXPECT_TRUE(answered) << all;
  // Joined before its flags are read.
  const ProcScan& scan = throughout.stop();
  // Proves the scans really saw the downloader, so the leak checks below are not passing on an
  // empty scan.
  EXPECT_TRUE(at_question.saw_downloader);
  EXPECT_FALSE(scan.leaked_cmdline || at_question.leaked_cmdline);
  EXPECT_FALSE(scan.leaked_downloader_env || at_question.leaked_downloader_env);
  EXPECT_EQ(all.find(PASSWORD), std::string::npos);
  // The password question is answered inside the tool, never shown; the code is never echoed.
  EXPECT_EQ(all.find("iCloud Password for"), std::string::npos) << all;
  EXPECT_EQ(all.find(CODE), std::string::npos) << all;
  EXPECT_NE(all.find("  (answer sent)"), std::string::npos);
  EXPECT_NE(all.find("Signing in to iCloud as c@example.com ..."), std::string::npos) << all;
  EXPECT_NE(all.find("=== iCloud Photos downloaded ✔ ==="), std::string::npos) << all;
  EXPECT_NE(all.find("  Files : 5  (3 photos, 2 videos)  0.00 GB"), std::string::npos) << all;

  auto folders = download_folders();
  ASSERT_EQ(folders.size(), 1u);
  // Folder named job, "icloud_photos", then an eight-digit date and a four-digit time.
  EXPECT_TRUE(std::regex_match(folders[0].filename().string(), std::regex(R"(J7_icloud_photos_\d{8}_\d{4})")));
  Json rec = read_json_file(folders[0] / "icloud.json");
  EXPECT_EQ(rec["job"], "J7");
  EXPECT_EQ(rec["apple_id"], "c@example.com");
  EXPECT_EQ(rec["files"], 5);
  EXPECT_EQ(rec["videos"], 2);
  EXPECT_EQ(rec["photos"], 3);
  EXPECT_EQ(rec["bytes"], 1500 + 700 + 300 + 5000 + 2500);  // the downloader's own files are not counted
  EXPECT_EQ(rec["success"], true);
  EXPECT_TRUE(std::regex_match(rec["date"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));

  // The options, in their order; the sign-in folder held the session and is gone.
  const fs::path sign_in = here() / "cache" / "icloud" / "J7";
  // Compared as a whole, so both the options and their order are fixed; the password travels by
  // neither, being answered at the console prompt.
  EXPECT_EQ(downloader_argv(),
            (std::vector<std::string>{"--directory", folders[0].string(), "--username", "c@example.com",
                                      "--password-provider", "console", "--mfa-provider", "console",
                                      "--cookie-directory", sign_in.string(), "--size", "original",
                                      "--folder-structure", "{:%Y/%m}", "--no-progress-bar", "--log-level", "info",
                                      "--set-exif-datetime"}));
  // The sign-in folder, holding the session, must be removed once the run ends.
  EXPECT_FALSE(fs::exists(sign_in));
  // Nothing written anywhere holds the password: data folder (task log included), download folder.
  EXPECT_EQ(files_holding(here(), PASSWORD), std::vector<fs::path>{});
  EXPECT_EQ(files_holding(dir_.path(), PASSWORD), std::vector<fs::path>{});
}

TEST_F(ICloudPhotos, OptionsAndFailures) {
  Json no_mfa = plan_base();
  // Answers to the code question come from the test's null input: an empty code.
  no_mfa["code"] = "";
  // Per case: how the plan is changed, extra tool options, expected exit code, texts the output
  // must hold, and whether a download folder stays.
  struct Case {
    const char* what;
    std::function<void(Json&)> plan;
    std::vector<std::string> extra;
    int rc;
    std::vector<std::string> output;
    bool folder_kept;
  };
  // A wrong password and a run with no media both fail and leave no folder; a downloader exit 1 or
  // signal 9 after files fails but keeps the folder with success false; skipping videos succeeds
  // with the 3 photos.
  std::vector<Case> cases = {
      {"wrong password", [](Json& p) { p["password_sha256"] = sha256_hex("other"); }, {}, 1,
       {"Invalid email/password", "=== iCloud Photos NOT downloaded ✘ ===", "  Common reasons:",
        "   - iCloud Photos isn't turned on for this account"},
       false},
      {"success with only its own files", [](Json& p) { p["photos"] = p["videos"] = Json::array(); }, {}, 1,
       {"  Files : 0  (0 photos, 0 videos)  0.00 GB", "NOT downloaded"}, false},
      {"some files, then a failure", [](Json& p) { p["exit"] = 1; }, {}, 1, {"NOT downloaded", "  Files : 5"}, true},
      {"ended by a signal", [](Json& p) { p["signal"] = 9; }, {}, 1,
       {"iCloud error: Signal: the downloader was ended by signal 9", "NOT downloaded"}, true},
      {"photos only, recent", [](Json&) {}, {"--skip-videos", "--recent", "500"}, 0,
       {"=== iCloud Photos downloaded ✔ ===", "  Files : 3  (3 photos, 0 videos)"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared per case, so the folder count below belongs to this case alone.
    fs::remove_all(here() / "exports");
    // A fresh copy each time, so one case's changes never reach the next.
    Json plan = no_mfa;
    c.plan(plan);
    RunResult r = run(plan, c.extra);
    EXPECT_EQ(r.status, c.rc) << r.output;
    for (const auto& text : c.output) EXPECT_NE(r.output.find(text), std::string::npos) << text << "\n" << r.output;
    EXPECT_EQ(r.output.find(PASSWORD), std::string::npos);
    // Whatever the outcome, the sign-in folder is gone afterwards.
    EXPECT_FALSE(fs::exists(here() / "cache" / "icloud" / "J7"));
    auto folders = download_folders();
    ASSERT_EQ(folders.size(), c.folder_kept ? 1u : 0u) << r.output;
    if (c.folder_kept) {
      Json rec = read_json_file(folders[0] / "icloud.json");
      EXPECT_EQ(rec["success"], c.rc == 0);
      // Even a failed run records files as photos plus videos.
      EXPECT_EQ(rec["files"].get<int>(), rec["photos"].get<int>() + rec["videos"].get<int>());
    }
  }
  auto argv = downloader_argv();  // of the last case
  ASSERT_GE(argv.size(), 3u);
  // The extra options come last, after all the fixed ones.
  EXPECT_EQ((std::vector<std::string>(argv.end() - 3, argv.end())),
            (std::vector<std::string>{"--skip-videos", "--recent", "500"}));
}

// The live downloader processes signed in with `sign_in` (a zombie has ended already).
std::vector<pid_t> downloaders_of(const fs::path& sign_in) {
  // NULs become spaces so the path search reads the command line as one string.
  std::vector<pid_t> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string cmd = slurp(it->path() / "cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find("kelvarn-icloud-standin") == std::string::npos || cmd.find(sign_in.string()) == std::string::npos)
      continue;
    const std::string stat = slurp(it->path() / "stat");
    // /proc/<pid>/stat is "pid (comm) state ...", and comm may itself hold ')', so the last ')' is
    // used; e.g. "123 (python3) Z 1" has 'Z' two characters after it.
    const auto paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z') continue;
    out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// Polls every 50 ms; true at once if none are alive, false once the limit passes with one still
// running.
bool gone_within(const fs::path& sign_in, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!downloaders_of(sign_in).empty()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// However the tool is stopped, the downloader (signed in to the customer's account) does
// not outlive it, and the sign-in folder goes: at once on a terminate request, at the
// next run after a kill.
TEST_F(ICloudPhotos, AStoppedToolTakesTheDownloaderAndTheSignInAlong) {
  const fs::path sign_in = here() / "cache" / "icloud" / "J7";
  Json plan = plan_base();
  plan["linger"] = 60;
  struct Case {
    const char* what;
    int signal;
    const char* stop_at;
  };
  // Two terminate requests at different points and one kill, which the tool cannot catch.
  for (const Case& c : {Case{"terminate request at the code question", SIGTERM, "two-factor authentication code"},
                        Case{"terminate request while downloading", SIGTERM, "INFO     Downloading "},
                        Case{"killed while downloading", SIGKILL, "INFO     Downloading "}}) {
    SCOPED_TRACE(c.what);
    ChildOptions opt;
    opt.stdin_pipe = true;  // open throughout, as the service's is: no end of input ends the dialogue
    opt.env = {{"BRV_TICKET", "0123456789"},
               {"KELVARN_ICLOUD_PLAN", write_plan(plan).string()},
               {"ICLOUD_PASSWORD", PASSWORD}};
    ChildProcess tool({kelvarn_exe().string(), "--run", "icloud_photos", "--job", "J7", "--apple-id", "c@example.com"},
                      opt);
    std::string out;
    bool answered = false;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Reads until the stopping text appears, 30 s pass or the output ends.
    while (out.find(c.stop_at) == std::string::npos && std::chrono::steady_clock::now() < until) {
      auto piece = tool.read_some(std::chrono::milliseconds(100));
      if (!piece) break;
      out += *piece;
      // In the question case the code is never sent, so the downloader is still waiting on it when
      // the signal comes.
      if (!answered && out.find("two-factor authentication code") != std::string::npos &&
          std::string(c.stop_at) != "two-factor authentication code") {
        tool.write_input(CODE + "\n");
        answered = true;
      }
    }
    ASSERT_NE(out.find(c.stop_at), std::string::npos) << out;
    // Exactly one live downloader before the signal, so gone_within shows the signal took it
    // along.
    ASSERT_EQ(downloaders_of(sign_in).size(), 1u) << out;
    // The session file shows the sign-in folder is in use at that moment.
    ASSERT_TRUE(fs::exists(sign_in / "c@example.com.session"));

    ::kill(tool.pid(), c.signal);
    while (auto piece = tool.read_some(std::chrono::milliseconds(5000))) out += *piece;
    const int rc = tool.wait();
    EXPECT_TRUE(gone_within(sign_in, std::chrono::seconds(5))) << out;
    // A terminate request is handled by the tool itself: exit 1, "Cancelled", and it removes the
    // sign-in folder.
    if (c.signal == SIGTERM) {
      EXPECT_EQ(rc, 1) << out;
      EXPECT_NE(out.find("iCloud error: Cancelled"), std::string::npos) << out;
      EXPECT_FALSE(fs::exists(sign_in));
    } else {
      // Nobody was left to remove the sign-in: the next run does, whichever job it is for.
      EXPECT_EQ(rc, -SIGKILL);
      // A wrong password makes the next run fail fast with exit 1; it is for job J8, yet it must
      // still clear J7's sign-in folder left by the kill.
      Json quick = plan_base();
      quick["password_sha256"] = sha256_hex("other");
      RunResult next = run_kelvarn({"--run", "icloud_photos", "--job", "J8", "--apple-id", "d@example.com"},
                                   {{"BRV_TICKET", "0123456789"},
                                    {"KELVARN_ICLOUD_PLAN", write_plan(quick).string()},
                                    {"ICLOUD_PASSWORD", PASSWORD}});
      EXPECT_EQ(next.status, 1) << next.output;
      EXPECT_FALSE(fs::exists(sign_in));
    }
    // Kills any downloader still alive so it cannot disturb the next case.
    for (pid_t left : downloaders_of(sign_in)) ::kill(left, SIGKILL);
  }
}

// Run from a terminal, the password question still stays inside the tool: the
// downloader has no terminal to ask on, where the question would wait on a screen and
// the password would have to be typed in view.
TEST_F(ICloudPhotos, FromATerminalThePasswordQuestionStillStaysInside) {
  if (!fs::exists("/usr/bin/script")) GTEST_SKIP() << "script(1) gives the pseudo-terminal";
  ChildOptions opt;
  opt.stdin_pipe = true;
  opt.env = {{"BRV_TICKET", "0123456789"},
             {"KELVARN_ICLOUD_PLAN", write_plan(plan_base()).string()},
             {"ICLOUD_PASSWORD", PASSWORD}};
  const std::string command = "'" + kelvarn_exe().string() + "' --run icloud_photos --job J7 --apple-id c@example.com";
  // script runs the tool on a pseudo-terminal: -q quiet, -e passes on the child's exit code, -c
  // the command, and /dev/null as the typescript so nothing is written.
  ChildProcess terminal({"/usr/bin/script", "-qec", command, "/dev/null"}, opt);
  std::string out;
  bool answered = false;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Stopping when the password question shows is the failing path; normally the loop ends with the
  // output.
  while (std::chrono::steady_clock::now() < until && out.find("iCloud Password for") == std::string::npos) {
    auto piece = terminal.read_some(std::chrono::milliseconds(100));
    if (!piece) break;
    out += *piece;
    if (!answered && out.find("two-factor authentication code") != std::string::npos) {
      terminal.write_input(CODE + "\n");
      answered = true;
    }
  }
  // Has no effect if script already ended; if the question appeared or time ran out, the exit code
  // is not 0.
  terminal.kill();
  const int rc = terminal.wait();
  EXPECT_EQ(out.find("iCloud Password for"), std::string::npos) << out;
  EXPECT_NE(out.find("=== iCloud Photos downloaded ✔ ==="), std::string::npos) << out;
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out.find(PASSWORD), std::string::npos);
}

// Both refusals must come before the tool creates any exports or cache folder.
TEST_F(ICloudPhotos, MissingPasswordOrDownloaderStopsBeforeAnyFolder) {
  RunResult no_pw = run(plan_base(), {}, false);
  EXPECT_EQ(no_pw.status, 2);
  EXPECT_NE(no_pw.output.find("Enter the Apple ID password (the customer types it)."), std::string::npos);
  EXPECT_FALSE(fs::exists(here() / "exports"));

  // Overwrites the setting SetUp writes; the next test's SetUp writes it again.
  write_text(here() / "settings" / "icloud.json", Json{{"downloader", "/nonexistent/icloudpd"}}.dump());
  RunResult missing = run(plan_base());
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.output.find("The iCloud downloader isn't installed."), std::string::npos) << missing.output;
  EXPECT_FALSE(fs::exists(here() / "exports"));
  EXPECT_FALSE(fs::exists(here() / "cache" / "icloud"));
}

}  // namespace
}  // namespace kelvarn::testing

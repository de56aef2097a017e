// The executable in window mode without a web-view: it serves the page on 127.0.0.1,
// runs a real tool through its own tool mode, and stops cleanly on Ctrl+C. And the
// development start's answer to a busy port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include "launcher/child-commands.h"
#include "service/dev-start.h"
#include "tests/service/live-service.h"
#include "tests/support/test-support.h"

namespace kelvarn {
namespace {

using testing::LiveService;

// Output of `app` until `banner` shows (or 20 s pass); the match's second group is the port.
int wait_for_port(ChildProcess& app, const std::regex& banner, std::string& out) {
  std::smatch m;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::regex_search(out, m, banner) && std::chrono::steady_clock::now() < until) {
    auto chunk = app.read_some(std::chrono::milliseconds(200));
    if (!chunk) break;
    out += *chunk;
  }
  return std::regex_search(out, m, banner) ? std::stoi(m[2].str()) : 0;
}

const std::regex WINDOW_BANNER(R"(Brevane running at (http://127\.0\.0\.1:(\d+)) - press Ctrl\+C to stop\n)");
const std::regex DEV_BANNER(R"(Brevane running at (http://127\.0\.0\.1:(\d+))  \(close this window or press Ctrl\+C to stop\))");

// Window mode without a display (the browser fallback) on a private data folder.
std::unique_ptr<ChildProcess> start_fallback(const std::filesystem::path& exe, const testing::TempDir& home,
                                             std::map<std::string, std::optional<std::string>> env = {}) {
  env["KELVARN_HOME"] = home.path().string();
  env["KELVARN_NO_BROWSER"] = "1";
  env["DISPLAY"] = std::nullopt;
  env["WAYLAND_DISPLAY"] = std::nullopt;
  ChildOptions options;
  options.env = std::move(env);
  return std::make_unique<ChildProcess>(std::vector<std::string>{exe.string()}, options);
}

// The token the service accepts: one of the 43-character words of its page.
std::string page_token(httplib::Client& client) {
  auto page = client.Get("/");
  if (!page || page->status != 200) return {};
  const std::regex candidate(R"([A-Za-z0-9_-]{43})");
  for (std::sregex_iterator it(page->body.begin(), page->body.end(), candidate), end; it != end; ++it) {
    auto r = client.Post("/api/cancel", {{"X-BRV-Token", it->str()}}, "", "application/json");
    if (r && r->status == 200) return it->str();
  }
  return {};
}

// Runs `action` to its end (30 s at most): the final task record with every line in "all".
Json run_task(httplib::Client& client, const std::string& token, const std::string& action) {
  auto run = client.Post("/api/run", {{"X-BRV-Token", token}}, R"({"action":")" + action + R"("})", "application/json");
  if (!run || run->status != 200) return Json{{"error", run ? run->body : "no answer"}};
  std::string id = Json::parse(run->body)["task"];
  Json task, all = Json::array();
  size_t since = 0;
  for (int i = 0; i < 600; ++i) {
    auto r = client.Get("/api/task/" + id + "?since=" + std::to_string(since));
    if (!r) break;
    task = Json::parse(r->body);
    for (const auto& l : task["lines"]) all.push_back(l);
    since = task["next"];
    if (task["done"] == true) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  task["all"] = all;
  return task;
}

TEST(WindowMode, BrowserFallbackServesRunsARealToolAndStopsOnInterrupt) {
  testing::TempDir home("svc-window");
  // No display: the browser fallback, whatever desktop the tests run on.
  ChildOptions options;
  options.env = {{"KELVARN_HOME", home.path().string()},
                 {"KELVARN_NO_BROWSER", "1"},
                 {"DISPLAY", std::nullopt},
                 {"WAYLAND_DISPLAY", std::nullopt}};
  ChildProcess app({testing::kelvarn_exe().string()}, options);
  std::string out;
  std::smatch m;
  const std::regex banner(R"(Brevane running at (http://127\.0\.0\.1:(\d+)) - press Ctrl\+C to stop\n)");
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::regex_search(out, m, banner) && std::chrono::steady_clock::now() < until) {
    auto chunk = app.read_some(std::chrono::milliseconds(200));
    if (!chunk) break;
    out += *chunk;
  }
  ASSERT_TRUE(std::regex_search(out, m, banner)) << out;
  const int port = std::stoi(m[2].str());

  httplib::Client client("127.0.0.1", port);
  auto page = client.Get("/");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200);
  EXPECT_EQ(page->body.find("__BRV_TOKEN__"), std::string::npos);

  // The token is somewhere in the page; the one the service accepts is it.
  std::string token;
  const std::regex candidate(R"([A-Za-z0-9_-]{43})");
  for (std::sregex_iterator it(page->body.begin(), page->body.end(), candidate), end; it != end && token.empty(); ++it) {
    auto r = client.Post("/api/cancel", {{"X-BRV-Token", it->str()}}, "", "application/json");
    if (r && r->status == 200) token = it->str();
  }
  ASSERT_FALSE(token.empty()) << "no token in the page";

  // The device check through this executable's own tool mode.
  auto run = client.Post("/api/run", {{"X-BRV-Token", token}}, R"({"action":"device"})", "application/json");
  ASSERT_TRUE(run);
  ASSERT_EQ(run->status, 200) << run->body;
  std::string id = Json::parse(run->body)["task"];
  Json task;
  std::vector<std::string> lines;
  size_t since = 0;
  for (int i = 0; i < 600; ++i) {
    auto r = client.Get("/api/task/" + id + "?since=" + std::to_string(since));
    ASSERT_TRUE(r);
    task = Json::parse(r->body);
    for (const auto& l : task["lines"]) lines.push_back(l);
    since = task["next"];
    if (task["done"] == true) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(task["done"], true);
  EXPECT_FALSE(lines.empty());
  EXPECT_NE(task["rc"], -1) << "the tool started";
  for (const auto& l : lines) EXPECT_NE(l, "Open the Brevane app to use this.") << "the tool got its ticket";

  // Its task log is in the data folder.
  bool logged = false;
  for (const auto& e : std::filesystem::directory_iterator(home / "logs"))
    logged |= e.path().filename().string().ends_with("_device.log");
  EXPECT_TRUE(logged);

  ::kill(app.pid(), SIGINT);
  EXPECT_EQ(app.wait(), 0);
}

TEST(DevStart, BusyPortSaysHowToStopTheOtherCopy) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);

  std::ostringstream out;
  EXPECT_EQ(service::dev_start(port, out), 1);
  const std::string p = std::to_string(port);
  EXPECT_EQ(out.str(), "\nAnother copy of the Brevane is already running (port " + p +
                           ").\n  - If the Brevane app is open: quit it (click it, then Cmd+Q).\n"
                           "  - Or stop the old copy with:   lsof -ti:" + p +
                           " | xargs kill\nThen start the service again.\n\n");
  ::close(fd);
}

TEST(WindowMode, ARelaunchRightAfterACloseServesOnTheSamePort) {
  testing::TempDir home("svc-relaunch");
  const int preferred = free_port(0);
  ASSERT_GT(preferred, 0);
  const std::map<std::string, std::optional<std::string>> env{{"KELVARN_PORT", std::to_string(preferred)}};
  std::string out;
  auto first = start_fallback(testing::kelvarn_exe(), home, env);
  ASSERT_EQ(wait_for_port(*first, WINDOW_BANNER, out), preferred) << out;
  {
    // A connection still open when the app closes: the service closes it, and its end of
    // the connection then waits on the port for a minute.
    httplib::Client client("127.0.0.1", preferred);
    client.set_keep_alive(true);
    auto page = client.Get("/");
    ASSERT_TRUE(page);
    ::kill(first->pid(), SIGINT);
    EXPECT_EQ(first->wait(), 0);
  }
  out.clear();
  auto second = start_fallback(testing::kelvarn_exe(), home, env);
  EXPECT_EQ(wait_for_port(*second, WINDOW_BANNER, out), preferred) << out;
  ::kill(second->pid(), SIGINT);
  EXPECT_EQ(second->wait(), 0);
}

TEST(WindowMode, ASecondCopyNeverSharesTheFirstOnesPort) {
  service::Service first;
  const int port = first.start(0);
  service::Service second;
  EXPECT_THROW(second.start(port), std::runtime_error);
  first.stop();
}

TEST(DevStart, RunsTasksThroughItsOwnToolMode) {
  testing::TempDir home("svc-dev");
  testing::TempDir no_phones("svc-dev-phones");
  const int preferred = free_port(0);
  std::string out;
  auto dev = start_fallback(testing::build_dir() / "kelvarn-service", home,
                            {{"KELVARN_PORT", std::to_string(preferred)},
                             {"KELVARN_SIM_PHONES", no_phones.path().string()}});
  const int port = wait_for_port(*dev, DEV_BANNER, out);
  ASSERT_EQ(port, preferred) << out;
  httplib::Client client("127.0.0.1", port);
  const std::string token = page_token(client);
  ASSERT_FALSE(token.empty());
  Json task = run_task(client, token, "device");
  ASSERT_EQ(task["done"], true) << task.dump();
  // The device check ran as a tool (it found no phone), not as another copy of the service.
  std::string all;
  for (const auto& l : task["all"]) all += l.get<std::string>() + "\n";
  EXPECT_EQ(all.find("Another copy"), std::string::npos) << all;
  EXPECT_NE(all.find("No iPhone"), std::string::npos) << all;
  ::kill(dev->pid(), SIGINT);
  EXPECT_EQ(dev->wait(), 0);
}

}  // namespace
}  // namespace kelvarn

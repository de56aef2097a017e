// Prints the latency of polling a busy task next to a constant route on the same server:
// 50 pollers, each asking for its new lines (since = its last next) as fast as answers
// come, while the tool writes 10,000 lines a second.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/service.h"

using namespace kelvarn;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int POLLERS = 50;
constexpr double PHASE_SECONDS = 5;

struct Figures {
  std::vector<double> ms;
  long errors = 0;
  long lines = 0;
};

Figures hammer(int port, const std::function<std::string(size_t)>& path_for) {
  Figures all;
  std::mutex m;
  std::vector<std::thread> threads;
  const auto until = Clock::now() + std::chrono::duration<double>(PHASE_SECONDS);
  for (int p = 0; p < POLLERS; ++p) {
    threads.emplace_back([&] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(30, 0);
      Figures mine;
      size_t next = 0;
      while (Clock::now() < until) {
        auto t0 = Clock::now();
        auto r = client.Get(path_for(next));
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (!r || r->status != 200) {
          ++mine.errors;
          continue;
        }
        mine.ms.push_back(ms);
        auto at = r->body.find("\"next\":");
        if (at != std::string::npos) {
          size_t n = std::stoul(r->body.substr(at + 7));
          mine.lines += static_cast<long>(n - next);
          next = n;
        }
      }
      std::lock_guard lock(m);
      all.ms.insert(all.ms.end(), mine.ms.begin(), mine.ms.end());
      all.errors += mine.errors;
      all.lines += mine.lines;
    });
  }
  for (auto& t : threads) t.join();
  std::sort(all.ms.begin(), all.ms.end());
  return all;
}

double quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(q * static_cast<double>(sorted.size())))];
}

void report(const char* what, const Figures& f) {
  std::printf("%-34s %8zu answers %7.0f/s  median %7.2f ms  p99 %8.2f ms  errors %ld\n", what, f.ms.size(),
              static_cast<double>(f.ms.size()) / PHASE_SECONDS, quantile(f.ms, 0.5), quantile(f.ms, 0.99), f.errors);
}

}  // namespace

int main() {
  service::ServiceOptions options;
  options.hooks.tool_command = [](const std::string&) {
    return std::vector<std::string>{KELVARN_LINE_WRITER, "10000", std::to_string(3 * PHASE_SECONDS + 2)};
  };
  options.hooks.save_log = [](const TaskLogRecord&) {};
  service::Service svc(std::move(options));
  svc.http().Get("/bench/constant", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"ok":true})", "application/json");
  });
  const int port = svc.start(0);

  auto start = svc.tasks().start(Json{{"action", "device"}});
  if (start.status != 200) {
    std::fprintf(stderr, "task did not start: %s\n", start.body.dump().c_str());
    return 1;
  }
  const std::string id = start.body["task"];
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  std::printf("%d pollers, %.0f s each, tool writing 10,000 lines/s\n", POLLERS, PHASE_SECONDS);
  auto before = svc.tasks().find(id)->view(0, 0).next;
  Figures task = hammer(port, [&](size_t since) { return "/api/task/" + id + "?since=" + std::to_string(since); });
  Figures constant = hammer(port, [](size_t) { return std::string("/bench/constant"); });
  auto after = svc.tasks().find(id)->view(0, 0).next;
  report("GET /api/task/{id}?since=next", task);
  report("GET constant route", constant);
  std::printf("lines the task gained meanwhile: %zu (%.0f/s); lines delivered to pollers: %ld\n", after - before,
              static_cast<double>(after - before) / (2 * PHASE_SECONDS), task.lines);
  svc.tasks().cancel();
  svc.stop();
  return 0;
}

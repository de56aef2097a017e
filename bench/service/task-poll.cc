// Prints the latency of polling a busy task next to a constant route on the same server:
// 50 pollers, each asking for its new lines (since = its last next, from the task's end
// when the phase starts) as fast as answers come, while the tool writes 10,000 lines a
// second. Three interleaved rounds of one phase per route; medians of the rounds and the
// ratio to the constant route.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/service.h"
#include "bench/bench-stats.h"

using namespace kelvarn;
using Clock = std::chrono::steady_clock;

using kelvarn::bench::median;

namespace {

// Each phase runs POLLERS threads for PHASE_SECONDS; over ROUNDS rounds the task route and the
// constant route get 15 seconds each.
constexpr int POLLERS = 50;
constexpr double PHASE_SECONDS = 5;
constexpr int ROUNDS = 3;

// One phase's sorted latencies of 200 answers, its failed requests, and the lines the pollers
// received, summed over pollers.
struct Figures {
  std::vector<double> ms;
  long errors = 0;
  long lines = 0;
};

// Each poller starts at first and always asks for path_for(next), so the task route only returns
// lines since that poller's last answer.
Figures hammer(int port, size_t first, const std::function<std::string(size_t)>& path_for) {
  Figures all;
  std::mutex m;
  std::vector<std::thread> threads;
  const auto until = Clock::now() + std::chrono::duration<double>(PHASE_SECONDS);
  for (int p = 0; p < POLLERS; ++p) {
    threads.emplace_back([&] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(30, 0);
      Figures mine;
      size_t next = first;
      while (Clock::now() < until) {
        auto t0 = Clock::now();
        auto r = client.Get(path_for(next));
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (!r || r->status != 200) {
          ++mine.errors;
          continue;
        }
        mine.ms.push_back(ms);
        // Reads the number after "next": (7 characters) up to the first non-digit; e.g. asking
        // since 1200 and getting 1350 adds 150 lines. Answers without it, like the constant
        // route's, leave next and lines alone.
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

// Per-round figures of one route.
struct Rounds {
  std::vector<double> med, p99, rate;
  long errors = 0;
  long lines = 0;
  void add(const Figures& f) {
    med.push_back(quantile(f.ms, 0.5));
    p99.push_back(quantile(f.ms, 0.99));
    rate.push_back(static_cast<double>(f.ms.size()) / PHASE_SECONDS);
    errors += f.errors;
    lines += f.lines;
  }
};

// Prints medians of the rounds; the ratio is 0 when the constant route measured nothing.
void report(const char* what, const Rounds& r, double anchor) {
  std::printf("%-34s median %7.2f ms  p99 %8.2f ms  %7.0f answers/s  errors %ld  x%.1f the constant route\n", what,
              median(r.med), median(r.p99), median(r.rate), r.errors, anchor > 0 ? median(r.med) / anchor : 0.0);
}

}  // namespace

int main() {
  service::ServiceOptions options;
  options.hooks.tool_command = [](const std::string&) {
    // The tool writes 10,000 lines a second for 2 × 3 × 5 + 4 = 34 seconds, which outlasts the 30
    // seconds of phases plus the half-second wait.
    return std::vector<std::string>{KELVARN_LINE_WRITER, "10000", std::to_string(2 * ROUNDS * PHASE_SECONDS + 4)};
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
  // Gives the tool time to start writing before the first phase.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  std::printf("%d pollers, %d interleaved rounds of %.0f s per route, tool writing 10,000 lines/s\n", POLLERS, ROUNDS,
              PHASE_SECONDS);
  Rounds task, constant;
  size_t gained = 0;
  auto task_phase = [&] {
    // The task's next position before and after the phase; pollers start at it, so they fetch only
    // new lines, and the difference is what the task gained.
    auto before = svc.tasks().find(id)->view(0, 0).next;
    task.add(hammer(port, before, [&](size_t since) { return "/api/task/" + id + "?since=" + std::to_string(since); }));
    gained += svc.tasks().find(id)->view(0, 0).next - before;
  };
  auto constant_phase = [&] { constant.add(hammer(port, 0, [](size_t) { return std::string("/bench/constant"); })); };
  for (int round = 0; round < ROUNDS; ++round) {
    // Odd rounds measure the constant route first, even rounds the task, so neither always runs
    // first.
    if (round % 2) {
      constant_phase();
      task_phase();
    } else {
      task_phase();
      constant_phase();
    }
  }
  const double anchor = median(constant.med);
  report("GET /api/task/{id}?since=next", task, anchor);
  report("GET constant route", constant, anchor);
  // Delivery compares lines per poller with lines gained; e.g. 150,000 gained and 7,500,000
  // delivered to 50 pollers gives 150,000 each, 100%.
  std::printf("lines the task gained during its phases: %zu (%.0f/s); lines delivered per poller: %.0f (%.0f%%)\n",
              gained, static_cast<double>(gained) / (ROUNDS * PHASE_SECONDS),
              static_cast<double>(task.lines) / POLLERS,
              gained ? 100.0 * static_cast<double>(task.lines) / POLLERS / static_cast<double>(gained) : 0.0);
  svc.tasks().cancel();
  svc.stop();
  return 0;
}

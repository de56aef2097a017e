#include "tools/device/pass-through.h"

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <system_error>

#include "core/process.h"
#include "launcher/child-commands.h"

namespace kelvarn::device {

namespace {

std::atomic<pid_t> g_child{-1};
std::atomic<int> g_stop{0};  // the signal of the first stop request, 0 while none came

// A stop request while a phone job runs is passed on to the job, and this tool lives on:
// it waits for the job to end and then still records how it ended. Ending here at once
// would leave a half-changed phone without any record of the run.
void forward_stop(int sig) {
  int none = 0;
  g_stop.compare_exchange_strong(none, sig);
  pid_t child = g_child.load();
  if (child > 0) ::kill(child, SIGTERM);
}

}  // namespace

int run_passing_through(const std::vector<std::string>& argv) {
  std::cout << std::flush;
  // After a stop request no further job is started on the phone.
  if (int sig = g_stop.load()) return 128 + sig;
  auto old_term = ::signal(SIGTERM, forward_stop);
  auto old_int = ::signal(SIGINT, forward_stop);
  auto old_hup = ::signal(SIGHUP, forward_stop);
  auto restore_handlers = [&] {
    ::signal(SIGTERM, old_term);
    ::signal(SIGINT, old_int);
    ::signal(SIGHUP, old_hup);
  };
  try {
    ChildProcess child(argv);
    g_child.store(child.pid());
    // A request that came while the job was being started was not passed on yet.
    if (g_stop.load()) ::kill(child.pid(), SIGTERM);
    while (auto piece = child.read_some()) {
      if (piece->empty()) continue;
      std::fwrite(piece->data(), 1, piece->size(), stdout);
      std::fflush(stdout);
    }
    int status = child.wait();
    g_child.store(-1);
    restore_handlers();
    return status;
  } catch (const std::system_error& e) {
    g_child.store(-1);
    restore_handlers();
    std::cout << "Could not start " << (argv.empty() ? std::string("the helper") : argv.front()) << ": " << e.what()
              << std::endl;
    return 127;
  }
}

int run_device_cli_through(const std::vector<std::string>& args) {
  std::vector<std::string> argv = pmd_cmd();
  argv.insert(argv.end(), args.begin(), args.end());
  return run_passing_through(argv);
}

std::string shown_command(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    bool plain = !a.empty() && a.find_first_of(" \t'\"\\$`*?;&|<>()") == std::string::npos;
    if (plain) {
      out += a;
      continue;
    }
    out += '\'';
    for (char c : a) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    out += '\'';
  }
  return out;
}

bool typed_confirmation(std::string_view word) {
  std::cout << "Type " << word << " to continue: " << std::flush;
  std::string line;
  if (!std::getline(std::cin, line)) return false;
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!line.empty() && ws(line.back())) line.pop_back();
  std::size_t i = 0;
  while (i < line.size() && ws(line[i])) ++i;
  return line.substr(i) == word;
}

}  // namespace kelvarn::device

#include "launcher/modes.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>

#include "backupdata/private-temp.h"
#include "launcher/tool-registry.h"
#include "launcher/window-mode.h"
#include "tools/device/device-cli.h"

namespace kelvarn {

ModeChoice choose_mode(const std::vector<std::string>& args) {
  if (args.size() >= 2 && args[0] == "--run")
    return {Mode::tool, args[1], std::vector<std::string>(args.begin() + 2, args.end())};
  if (!args.empty() && args[0] == "--pmd")
    return {Mode::device, {}, std::vector<std::string>(args.begin() + 1, args.end())};
  return {Mode::window, {}, args};
}

int run_tool(const std::string& name, const std::vector<std::string>& args) {
  if (!is_tool_name(name)) {
    std::cout << "Unknown tool: " << name << std::endl;
    return 2;
  }
  const char* ticket = std::getenv("BRV_TICKET");
  if (!ticket || !*ticket) {
    std::cout << "Open the Brevane app to use this." << std::endl;
    return 2;
  }
  ToolEntry entry = find_tool(name);
  if (!entry) {
    std::cout << "The tool " << name << " is not part of this build yet." << std::endl;
    return 2;
  }
  try {
    return entry(args);
  } catch (const std::exception& e) {
    // A failure the tool did not handle itself: say what it was and end with 1.
    std::cout << "Error: " << e.what() << std::endl;
    return 1;
  }
}

int run_pmd(const std::vector<std::string>& args, const DeviceCliEntry& entry) {
  // Device mode lives only as long as the tool that started it: a tool that is killed
  // must not leave a backup being written that nobody will record.
  pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) return 1;
  const char* pw = std::getenv("BRV_BACKUP_PASSWORD");
  std::vector<std::string> replaced;
  replaced.reserve(args.size());
  for (const auto& a : args) replaced.push_back(a == PW_ARG ? std::string(pw ? pw : "") : a);
  if (entry) return entry(replaced);
  try {
    return device::device_cli_main(replaced);
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << std::endl;
    return 1;
  }
}

void set_up_streams() {
  // A stream that does not exist (a windowed process) simply fails the call: left as it is.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::setvbuf(stderr, nullptr, _IOLBF, 0);
  // A reader that goes away must give us an error on write, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
}

int run_main(const std::vector<std::string>& args) {
  set_up_streams();
  // Decrypted manifest copies of a process that was killed outright (kill -9, a crash,
  // power loss) are removed by the next start of any mode: the service, a tool or the
  // device command line.
  backup::remove_stale_private_temps();
  ModeChoice choice = choose_mode(args);
  switch (choice.mode) {
    case Mode::tool:
      return run_tool(choice.tool, choice.args);
    case Mode::device:
      return run_pmd(choice.args);
    case Mode::window:
      break;
  }
  return run_gui();
}

}  // namespace kelvarn

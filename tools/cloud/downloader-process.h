// The iCloud Photos downloader as a child process. It holds the customer's iCloud session
// while it runs, so it must not outlive the tool that started it, however the tool ends:
// the service stops a task by signalling the tool's process group, which a program in a
// session of its own is not part of, and a tool that is killed outright signals nobody.
//
// Like ChildProcess (output and error on one pipe, input a pipe), but set up between fork
// and exec, which posix_spawn cannot do: a session of its own, so it has no terminal to
// ask on and its questions come on the standard input the tool answers; and a
// parent-death signal, so the kernel ends it when the tool does.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarn::cloud {

class DownloaderProcess {
 public:
  // `env` overlays this process's environment (nullopt removes a variable). The
  // parent-death signal follows the thread that starts the downloader: start it from the
  // tool's main thread. Throws std::system_error when the program cannot be started.
  DownloaderProcess(const std::vector<std::string>& argv,
                    const std::map<std::string, std::optional<std::string>>& env);
  ~DownloaderProcess();
  DownloaderProcess(const DownloaderProcess&) = delete;
  DownloaderProcess& operator=(const DownloaderProcess&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }

  // Waits up to `timeout` for output; what was read (empty on time-out), nullopt once the
  // output has ended.
  std::optional<std::string> read_some(std::chrono::milliseconds timeout);
  // False when the downloader is gone.
  bool write_input(std::string_view text);
  void close_input();
  // A terminate request to the downloader and whatever it started.
  void terminate();
  // Exit code, or minus the signal number when a signal ended it.
  int wait();

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int in_fd_ = -1;
  std::optional<int> status_;
};

}  // namespace kelvarn::cloud

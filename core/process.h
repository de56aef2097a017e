// Child processes without a shell: an argument vector, an environment overlay and a
// working folder. Standard output and standard error share one pipe so the reader sees
// them in the order the child wrote them; standard input is a pipe or the null device.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelvarn {

struct ChildOptions {
  // Variables to set (a value) or to remove (nullopt) on top of this process's environment.
  std::map<std::string, std::optional<std::string>> env;
  std::filesystem::path cwd;  // empty: this process's working folder
  bool stdin_pipe = false;    // false: the null device
  // The child leads a process group of its own: terminate() and kill() then reach every
  // process it started (its device-mode helpers), and end_group() ends those it left.
  bool new_group = false;
  // The child starts a session of its own, without a controlling terminal: a program that
  // would ask for a secret on the terminal asks on its standard input instead.
  bool new_session = false;
  // Standard error to this file (made or emptied) instead of the shared pipe, for a child
  // whose standard output is data and whose error text is read afterwards.
  std::filesystem::path stderr_path;
};

// One running child. Owns its pipes; waits for the child on destruction so no zombie stays.
// The pipe ends of a child, for classes that start their children in their own way:
// bytes as they arrive (empty on time-out, nullopt and `fd` closed at the end of output),
// and a whole write (false once the reader is gone).
std::optional<std::string> read_pipe_some(int& fd, std::chrono::milliseconds timeout);
bool write_pipe_all(int fd, std::string_view text);

class ChildProcess {
 public:
  // Throws std::system_error when the program cannot be started (missing file, not executable).
  ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess(ChildProcess&&) = delete;
  ChildProcess& operator=(ChildProcess&&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }

  // Output as it arrives: waits up to `timeout` for bytes; returns what was read (possibly
  // empty on time-out). Returns nullopt once the pipe is closed and drained (end of output).
  std::optional<std::string> read_some(std::chrono::milliseconds timeout = std::chrono::milliseconds(-1));

  // Writes to the child's standard input (only with stdin_pipe). False when the child is gone.
  bool write_input(std::string_view text);
  void close_input();

  // A terminate request (SIGTERM), not a kill. Harmless once the child has ended.
  void terminate();
  void kill();
  // For a child started with new_group, after it has ended: a terminate request to
  // whatever is left of its group, and a kill after `grace` for what is still there.
  void end_group(std::chrono::milliseconds grace = std::chrono::milliseconds(1000));

  // Waits for the end. Exit code, or minus the signal number when a signal ended it.
  int wait();
  // The status if the child has ended, else nullopt; never blocks.
  std::optional<int> poll();

 private:
  pid_t pid_ = -1;
  bool group_ = false;
  int out_fd_ = -1;
  int in_fd_ = -1;
  std::optional<int> status_;
};

struct RunResult {
  int status = 0;
  std::string output;  // standard output and error, joined
};

// Runs to completion and collects all output.
RunResult run_capture(const std::vector<std::string>& argv, const ChildOptions& options = {});

}  // namespace kelvarn

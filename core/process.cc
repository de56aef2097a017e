// POSIX implementation of child processes through posix_spawn: safe to call from the
// service's many threads (no fork of a multi-threaded process running our code).
#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

extern char** environ;

namespace kelvarn {
namespace {

// Starts from this process's variables, then applies options.env: a value sets the variable,
// nullopt removes it; entries without '=' are skipped, and for a repeated name the first stays.
std::vector<std::string> merged_environment(const ChildOptions& options) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    vars.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  for (const auto& [key, value] : options.env) {
    if (value) vars[key] = *value;
    else vars.erase(key);
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [key, value] : vars) out.push_back(key + "=" + value);
  return out;
}

// The pointers point into items, so items must outlive the result and stay unchanged; the trailing
// null ends the array for posix_spawn.
std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// An exit gives its code, a death by signal the negated signal number, e.g. -9 for SIGKILL;
// anything else is returned raw.
int decode_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return -WTERMSIG(raw);
  return raw;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options) {
  if (argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "empty argument vector");
  int out_pipe[2];
  // O_CLOEXEC keeps the pipe ends out of the child except the copies made by dup2 below.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  int in_pipe[2] = {-1, -1};
  if (options.stdin_pipe && pipe2(in_pipe, O_CLOEXEC) != 0) {
    int err = errno;
    close(out_pipe[0]);
    close(out_pipe[1]);
    throw std::system_error(err, std::generic_category(), "pipe");
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Without a stdin pipe the child reads /dev/null and sees end of input at once.
  if (options.stdin_pipe) posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  else posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  // Unless a path is given, stderr goes into the same pipe as stdout; the file is truncated,
  // created with mode 0600 and not opened through a symlink.
  if (options.stderr_path.empty()) posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDERR_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options.stderr_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  // The child starts with default signal handling whatever this process has ignored.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.new_group) {
    // Process group 0 makes the child lead a new group whose id is its pid, so kill(-pid) reaches
    // it and its descendants; a new session gives the same, hence group_ below.
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  if (options.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> args = argv;
  std::vector<std::string> env = merged_environment(options);
  auto c_args = c_strings(args);
  auto c_env = c_strings(env);
  int rc = posix_spawnp(&pid_, args[0].c_str(), &actions, &attr, c_args.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);

  // The parent closes the child's ends at once, so reads see end of file when the child and all
  // its descendants have closed stdout.
  close(out_pipe[1]);
  if (options.stdin_pipe) close(in_pipe[0]);
  if (rc != 0) {
    close(out_pipe[0]);
    if (options.stdin_pipe) close(in_pipe[1]);
    pid_ = -1;
    throw std::system_error(rc, std::generic_category(), "cannot start " + argv[0]);
  }
  group_ = options.new_group || options.new_session;
  out_fd_ = out_pipe[0];
  in_fd_ = options.stdin_pipe ? in_pipe[1] : -1;
}

// Input is closed first so a child waiting on stdin can end, and output before waiting so a child
// still writing no longer blocks on a full pipe; wait then blocks until exit, and a group is
// killed last to end leftover descendants.
ChildProcess::~ChildProcess() {
  close_input();
  if (out_fd_ >= 0) close(out_fd_);
  if (pid_ > 0 && !status_) wait();
  if (group_ && pid_ > 0) ::kill(-pid_, SIGKILL);
}

// An empty string means the timeout passed with nothing to read; nullopt means end of file or an
// error, after which fd is closed and set to -1 so every later call also returns nullopt. At most
// 64 KiB per call.
std::optional<std::string> read_pipe_some(int& fd, std::chrono::milliseconds timeout) {
  if (fd < 0) return std::nullopt;
  pollfd pfd{fd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) return std::string();
  char buf[65536];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    close(fd);
    fd = -1;
    return std::nullopt;
  }
  return std::string(buf, static_cast<size_t>(n));
}

bool write_pipe_all(int fd, std::string_view text) {
  if (fd < 0) return false;
  // Loops over partial writes; false on a closed fd or any error but EINTR.
  while (!text.empty()) {
    // MSG_NOSIGNAL is for sockets only; a closed pipe must not kill us, so SIGPIPE is
    // ignored process-wide by the launcher and write reports EPIPE here.
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::optional<std::string> ChildProcess::read_some(std::chrono::milliseconds timeout) {
  return read_pipe_some(out_fd_, timeout);
}

bool ChildProcess::write_input(std::string_view text) { return write_pipe_all(in_fd_, text); }

void ChildProcess::close_input() {
  if (in_fd_ >= 0) {
    close(in_fd_);
    in_fd_ = -1;
  }
}

void ChildProcess::terminate() {
  if (pid_ > 0 && !status_) ::kill(group_ ? -pid_ : pid_, SIGTERM);
}

void ChildProcess::kill() {
  if (pid_ > 0 && !status_) ::kill(group_ ? -pid_ : pid_, SIGKILL);
}

void ChildProcess::end_group(std::chrono::milliseconds grace) {
  // The group id stays reserved while any member lives, so it cannot name another
  // program's group even after the leader was reaped.
  if (!group_ || pid_ <= 0) return;
  if (::kill(-pid_, SIGTERM) != 0) return;  // nobody left
  // Polls every 20 ms with signal 0 until no member is left or grace ends, then kills what
  // remains.
  auto until = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < until) {
    if (::kill(-pid_, 0) != 0) return;
    ::usleep(20000);
  }
  ::kill(-pid_, SIGKILL);
}

int ChildProcess::wait() {
  if (status_) return *status_;
  int raw = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &raw, 0);
  } while (r < 0 && errno == EINTR);
  // The status is kept, so later calls to wait and poll return it without another waitpid; -1 if
  // waitpid failed.
  status_ = r == pid_ ? decode_status(raw) : -1;
  return *status_;
}

std::optional<int> ChildProcess::poll() {
  if (status_) return status_;
  int raw = 0;
  pid_t r = waitpid(pid_, &raw, WNOHANG);
  if (r == pid_) status_ = decode_status(raw);
  return status_;
}

RunResult run_capture(const std::vector<std::string>& argv, const ChildOptions& options) {
  ChildProcess child(argv, options);
  // All output is read to end of file before waiting, so a child that fills the pipe is never left
  // blocked; it includes stderr unless stderr_path is set.
  RunResult result;
  while (auto chunk = child.read_some()) result.output += *chunk;
  result.status = child.wait();
  return result;
}

}  // namespace kelvarn

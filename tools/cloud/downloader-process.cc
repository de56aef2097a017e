/*
 * Starts a program as a child in a session and process group of its own, with its standard input
 * on one pipe and its output and error merged on another, and reaps it. The constructor builds the
 * argument and environment arrays before the fork, learns of a failed exec through a third
 * close-on-exec pipe, and throws when the start fails. read_some, write_input and close_input work
 * on the two pipes; terminate and the destructor signal the whole group through the negative pid.
 * wait caches the status, so later calls, terminate and the destructor never reap the same child
 * twice.
 */
#include "tools/cloud/downloader-process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/process.h"

extern char** environ;

namespace kelvarn::cloud {

namespace {

// Resetting to -1 makes a second close harmless; close_input, the constructor's failure path and
// the destructor can all close the same descriptor.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

DownloaderProcess::DownloaderProcess(const std::vector<std::string>& argv,
                                     const std::map<std::string, std::optional<std::string>>& env) {
  if (argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "empty argument vector");
  // Everything the child needs is made before the fork: between fork and exec it may only
  // make system calls.
  std::map<std::string, std::string> vars;
  // Copies the current environment into a sorted map; an entry with no '=' is dropped, and for a
  // repeated name emplace keeps the first value.
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string_view::npos) vars.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  // The overlay applied: for example {"A": "1", "B": nullopt} sets A=1 and removes B, whether or
  // not they were set before.
  for (const auto& [key, value] : env) {
    if (value) vars[key] = *value;
    else vars.erase(key);
  }
  std::vector<std::string> env_items, args = argv;
  for (const auto& [key, value] : vars) env_items.push_back(key + "=" + value);
  std::vector<char*> c_args, c_env;
  // The char pointers point into args and env_items, which therefore have to stay alive and
  // unchanged until execve.
  for (auto& a : args) c_args.push_back(a.data());
  c_args.push_back(nullptr);
  for (auto& e : env_items) c_env.push_back(e.data());
  c_env.push_back(nullptr);

  int in[2], out[2], failed[2];
  // O_CLOEXEC keeps every pipe end out of the started program; only the dup2 copies on descriptors
  // 0, 1 and 2 survive exec, because dup2 clears the flag on the new descriptor.
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(in[0]);
    ::close(in[1]);
    throw std::system_error(err, std::generic_category(), "pipe");
  }
  // Carries errno back when exec fails; closed by a successful exec.
  if (::pipe2(failed, O_CLOEXEC) != 0) {
    int err = errno;
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    throw std::system_error(err, std::generic_category(), "pipe");
  }
  // Taken before the fork so the child can compare it with getppid and notice that it was already
  // reparented.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setsid();
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the tool ended before the signal was set
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    // The launcher ignores SIGPIPE, which exec would pass on; the mask is inherited too.
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(c_args[0], c_args.data(), c_env.data());
    int err = errno;
    [[maybe_unused]] auto n = ::write(failed[1], &err, sizeof err);
    ::_exit(127);
  }
  // Saved at once, since the close calls below may change errno before the failure check.
  const int fork_errno = errno;
  ::close(in[0]);
  ::close(out[1]);
  ::close(failed[1]);
  if (pid_ < 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(failed[0]);
    throw std::system_error(fork_errno, std::generic_category(), "cannot start " + argv[0]);
  }
  int exec_errno = 0;
  ssize_t n;
  // End of file (0) means exec succeeded, because the child's write end closed on exec and the
  // parent closed its own copy above; a full int means exec failed with that errno.
  do {
    n = ::read(failed[0], &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  ::close(failed[0]);
  in_fd_ = in[1];
  out_fd_ = out[0];
  if (n == static_cast<ssize_t>(sizeof exec_errno)) {
    // Reaps the failed child before throwing, so it does not stay behind as a zombie.
    wait();
    close_fd(in_fd_);
    close_fd(out_fd_);
    throw std::system_error(exec_errno, std::generic_category(), "cannot start " + argv[0]);
  }
}

DownloaderProcess::~DownloaderProcess() {
  close_fd(in_fd_);
  close_fd(out_fd_);
  // Killing the group before wait keeps the destructor from blocking on a child that is still
  // running.
  if (pid_ > 0 && !status_) {
    ::kill(-pid_, SIGKILL);
    wait();
  }
  // What it started may still be there: its process group goes too.
  if (pid_ > 0) ::kill(-pid_, SIGKILL);
}

std::optional<std::string> DownloaderProcess::read_some(std::chrono::milliseconds timeout) {
  return read_pipe_some(out_fd_, timeout);
}

bool DownloaderProcess::write_input(std::string_view text) { return write_pipe_all(in_fd_, text); }

void DownloaderProcess::close_input() { close_fd(in_fd_); }

void DownloaderProcess::terminate() {
  if (pid_ > 0 && !status_) ::kill(-pid_, SIGTERM);
}

int DownloaderProcess::wait() {
  if (status_) return *status_;
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, 0);
  } while (r < 0 && errno == EINTR);
  // Any waitpid failure other than EINTR is recorded as -1; otherwise exit code 3 gives 3 and
  // SIGKILL gives -9.
  if (r != pid_) status_ = -1;
  else if (WIFEXITED(raw)) status_ = WEXITSTATUS(raw);
  else if (WIFSIGNALED(raw)) status_ = -WTERMSIG(raw);
  else status_ = raw;
  return *status_;
}

}  // namespace kelvarn::cloud

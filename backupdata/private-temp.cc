// Registry of private temporary files with removal on every way out of the process.
// Paths sit in a fixed table of plain character arrays so the signal handler can walk
// it with unlink() alone (async-signal-safe), without locks or allocation.
#include "backupdata/private-temp.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>

namespace kelvarn::backup {
namespace {

constexpr std::size_t SLOTS = 64;
constexpr std::size_t PATH_BYTES = 4096;
constexpr std::string_view JOURNAL = "-journal";
constexpr std::string_view PREFIX = "tmpkv-";

struct Slot {
  std::atomic<bool> used{false};
  char path[PATH_BYTES] = {};
  char journal[PATH_BYTES + 16] = {};
};
std::array<Slot, SLOTS> g_slots;
std::mutex g_mutex;  // registration only; never taken in a handler

constexpr std::array<int, 5> SIGNALS = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGABRT};
struct sigaction g_previous[5];
std::terminate_handler g_previous_terminate = nullptr;

void remove_all() noexcept {
  for (auto& s : g_slots)
    if (s.used.exchange(false)) {
      ::unlink(s.path);
      ::unlink(s.journal);
    }
}

void on_signal(int sig) {
  remove_all();
  // Hand over to whoever was there before; with nobody, end as the signal would have.
  for (std::size_t i = 0; i < SIGNALS.size(); ++i) {
    if (SIGNALS[i] != sig) continue;
    const struct sigaction& prev = g_previous[i];
    if (!(prev.sa_flags & SA_SIGINFO) && prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
      prev.sa_handler(sig);
      return;
    }
    if (prev.sa_handler == SIG_IGN) return;
    ::sigaction(sig, &prev, nullptr);
    ::raise(sig);
    return;
  }
}

void on_terminate() {
  remove_all();
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

void install_once() {
  static bool done = false;
  if (done) return;
  done = true;
  std::atexit(remove_all);
  std::at_quick_exit(remove_all);
  g_previous_terminate = std::set_terminate(on_terminate);
  for (std::size_t i = 0; i < SIGNALS.size(); ++i) {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ::sigaction(SIGNALS[i], &sa, &g_previous[i]);
    // A signal this process ignores (a child started with SIGHUP ignored) stays ignored.
    if (!(g_previous[i].sa_flags & SA_SIGINFO) && g_previous[i].sa_handler == SIG_IGN)
      ::sigaction(SIGNALS[i], &g_previous[i], nullptr);
  }
}

// The pid in "tmpkv-<pid>-...", or 0 when the name is not one of ours.
pid_t owner_of(const std::string& name) {
  if (name.compare(0, PREFIX.size(), PREFIX) != 0) return 0;
  std::size_t at = PREFIX.size();
  long long pid = 0;
  std::size_t digits = 0;
  while (at < name.size() && name[at] >= '0' && name[at] <= '9' && digits < 10) {
    pid = pid * 10 + (name[at] - '0');
    ++at;
    ++digits;
  }
  if (digits == 0 || at >= name.size() || name[at] != '-') return 0;
  return static_cast<pid_t>(pid);
}

}  // namespace

std::filesystem::path private_temp_dir() {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("kelvarn-private-" + std::to_string(::getuid()));
  if (::mkdir(dir.c_str(), S_IRWXU) != 0 && errno != EEXIST)
    throw std::system_error(errno, std::generic_category(), "cannot create " + dir.string());
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), dir.string());
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    throw std::system_error(EPERM, std::generic_category(), dir.string() + " is not a private folder of this user");
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), S_IRWXU) != 0)
    throw std::system_error(errno, std::generic_category(), dir.string());
  return dir;
}

std::filesystem::path create_private_temp(std::string_view suffix) {
  std::string pattern = (private_temp_dir() / PREFIX).string() + std::to_string(::getpid()) + "-XXXXXX" +
                        std::string(suffix);
  if (pattern.size() >= PATH_BYTES) throw std::system_error(ENAMETOOLONG, std::generic_category(), "temporary folder");
  std::lock_guard lock(g_mutex);
  install_once();
  Slot* slot = nullptr;
  for (auto& s : g_slots)
    if (!s.used.load()) {
      slot = &s;
      break;
    }
  if (!slot) throw std::system_error(EMFILE, std::generic_category(), "too many open backups");
  std::memcpy(slot->path, pattern.c_str(), pattern.size() + 1);
  int fd = ::mkstemps(slot->path, static_cast<int>(suffix.size()));  // mode 0600
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create a private temporary file");
  ::fchmod(fd, S_IRUSR | S_IWUSR);
  ::close(fd);
  std::memcpy(slot->journal, slot->path, pattern.size());
  std::memcpy(slot->journal + pattern.size(), JOURNAL.data(), JOURNAL.size());
  slot->journal[pattern.size() + JOURNAL.size()] = '\0';
  slot->used.store(true);
  return slot->path;
}

void release_private_temp(const std::filesystem::path& path) {
  std::lock_guard lock(g_mutex);
  std::error_code ec;
  for (auto& s : g_slots) {
    if (s.used.load() && path == s.path) {
      s.used.store(false);
      ::unlink(s.path);
      ::unlink(s.journal);
      return;
    }
  }
  std::filesystem::remove(path, ec);
  std::filesystem::remove(path.string() + std::string(JOURNAL), ec);
}

int remove_stale_private_temps() noexcept {
  int removed = 0;
  try {
    std::filesystem::path dir = private_temp_dir();
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      pid_t pid = owner_of(name);
      // A name that is not ours is left alone; a process that still runs keeps its copy.
      if (pid <= 0 || pid == ::getpid()) continue;
      if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
      if (::unlink(it->path().c_str()) == 0) ++removed;
    }
  } catch (...) {
  }
  return removed;
}

}  // namespace kelvarn::backup

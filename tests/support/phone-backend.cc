/*
 * Chooses between the direct simulated back-end and the USB back-end for device tests, and builds
 * the environment each one needs. On the USB run, phones_env asks a process-wide Daemons registry
 * for the socket of a `kelvarn-sim serve` daemon bound to the phone root. The registry starts one
 * daemon per root and polls its socket until it accepts a connection or ten seconds pass. Each
 * lookup first stops and drops daemons whose root no longer exists, and the registry's destructor
 * stops the rest. AttachedPhones applies the same variable map to this process and puts the
 * earlier values back when it is destroyed.
 */
#include "tests/support/phone-backend.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "core/process.h"
#include "tests/support/test-support.h"
#include "tests/support/wire-phone.h"

namespace kelvarn::testing {
namespace fs = std::filesystem;

bool usb_backend() {
  const char* v = std::getenv("KELVARN_TEST_BACKEND");
  // Either KELVARN_TEST_BACKEND=usb or a wire request turns on the USB run; any other value of the
  // variable leaves the direct back-end.
  return (v && std::string(v) == "usb") || wire_requested();
}

namespace {

// True once something accepts connections on the socket.
bool answers(const fs::path& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // snprintf cuts a path longer than sun_path instead of overrunning it, and it always leaves a
  // terminating NUL.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
  // Only a successful connect counts; a refused or missing socket returns false, so the caller
  // keeps polling.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

struct Daemon {
  fs::path root;
  // Owns the private folder that holds the socket and the default log; dropping the Daemon removes
  // that folder.
  std::unique_ptr<TempDir> dir;
  fs::path socket;
  std::unique_ptr<ChildProcess> child;
  std::thread drain;  // reads what the daemon prints, so it never blocks on a full pipe
};

// One daemon per phone folder root, as long as the root exists.
class Daemons {
 public:
  ~Daemons() {
    for (auto& d : daemons_) stop(d);
  }

  fs::path socket_for(const fs::path& root) {
    std::lock_guard lock(mutex_);
    // Roots of finished tests are gone: their daemons go too.
    for (auto it = daemons_.begin(); it != daemons_.end();) {
      std::error_code ec;
      if (!fs::exists(it->root, ec)) {
        stop(*it);
        it = daemons_.erase(it);
      } else {
        ++it;
      }
    }
    // A root seen before reuses its running daemon, so every test with the same root talks to one
    // process.
    for (auto& d : daemons_)
      if (d.root == root) return d.socket;
    Daemon d;
    d.root = root;
    d.dir = std::make_unique<TempDir>("usbmux");
    d.socket = d.dir->path() / "usbmuxd.sock";
    // KELVARN_WIRE_LOG names a file that keeps what the daemons met, for a failure to be
    // looked into after the test's folders are gone.
    const char* keep_log = std::getenv("KELVARN_WIRE_LOG");
    fs::path log = keep_log && *keep_log ? fs::path(keep_log) : d.dir->path() / "serve.log";
    d.child = std::make_unique<ChildProcess>(std::vector<std::string>{
        (build_dir() / "kelvarn-sim").string(), "serve", root.string(), "--socket", d.socket.string(), "--log",
        log.string()});
    ChildProcess* c = d.child.get();
    // The thread keeps a raw pointer to the child; stop joins the thread before the child is
    // reset, which keeps that pointer valid.
    d.drain = std::thread([c] {
      while (c->read_some()) {
      }
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls every 20 ms. On timeout the failure is recorded, but the daemon is still kept and its
    // socket returned, and the test continues.
    while (!answers(d.socket)) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "kelvarn-sim serve did not start for " << root;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The socket is copied before the move, because d is left moved-from.
    fs::path s = d.socket;
    daemons_.push_back(std::move(d));
    return s;
  }

 private:
  static void stop(Daemon& d) {
    if (!d.child) return;
    // Terminate comes first so the daemon's output can end and the drain loop can finish; the
    // child is reset only after the join, since the thread uses it.
    d.child->terminate();
    if (d.drain.joinable()) d.drain.join();
    d.child->wait();
    d.child.reset();
  }
  std::mutex mutex_;
  std::vector<Daemon> daemons_;
};

Daemons& daemons() {
  // A function-local static: built on first use and destroyed at program exit, which stops every
  // daemon still registered.
  static Daemons all;
  return all;
}

}  // namespace

void settle_phones() {
  if (usb_backend()) std::this_thread::sleep_for(std::chrono::milliseconds(450));
}

std::map<std::string, std::optional<std::string>> phones_env(const fs::path& root) {
  // On the direct run the root goes in KELVARN_SIM_PHONES, and a nullopt value marks
  // USBMUXD_SOCKET_ADDRESS for removal, as AttachedPhones does with unsetenv.
  if (!usb_backend()) return {{"KELVARN_SIM_PHONES", root.string()}, {"USBMUXD_SOCKET_ADDRESS", std::nullopt}};
  fs::path socket = daemons().socket_for(root);
  // The wait happens after the daemon is found or started, so the daemon has had time to look at
  // the folder.
  settle_phones();
  return {{"KELVARN_SIM_PHONES", std::nullopt}, {"USBMUXD_SOCKET_ADDRESS", "UNIX:" + socket.string()}};
}

AttachedPhones::AttachedPhones(const fs::path& root) {
  for (auto& [key, value] : phones_env(root)) {
    const char* old = std::getenv(key.c_str());
    // The prior value, or its absence, is recorded before the overwrite, so the destructor
    // restores exactly that.
    old_[key] = old ? std::optional<std::string>(old) : std::nullopt;
    if (value) ::setenv(key.c_str(), value->c_str(), 1);
    else ::unsetenv(key.c_str());
  }
}

AttachedPhones::~AttachedPhones() {
  for (auto& [key, value] : old_) {
    if (value) ::setenv(key.c_str(), value->c_str(), 1);
    else ::unsetenv(key.c_str());
  }
}

}  // namespace kelvarn::testing

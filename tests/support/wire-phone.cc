/*
 * Starts a private `kelvarn-sim serve` daemon for one phone root and points this process at it.
 * The constructor makes a short folder under /tmp, launches the daemon with its socket and log
 * there, and polls the socket every 20 ms. If poll reports true or 15 seconds pass, it reads the
 * log, kills the daemon, removes the folder and throws. Only after the socket answers does it save
 * and replace USBMUXD_SOCKET_ADDRESS and KELVARN_SIM_PHONES. The destructor puts those back, then
 * stops the daemon and removes the folder.
 */
#include "tests/support/wire-phone.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "core/files.h"
#include "tests/support/test-support.h"

namespace kelvarn::testing {
namespace fs = std::filesystem;

namespace {

std::optional<std::string> get_env(const char* name) {
  const char* v = std::getenv(name);
  // nullopt tells an unset variable apart from one set to an empty string.
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void restore_env(const char* name, const std::optional<std::string>& value) {
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}

bool answers(const fs::path& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most one byte less than sun_path; the zeroed struct keeps the last byte as the
  // terminator.
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

WirePhones::WirePhones(const fs::path& phones_root) {
  // Short and private: UNIX socket paths are limited to about 100 bytes.
  char tmpl[] = "/tmp/kvwire-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("no temporary folder for the usbmux socket");
  dir_ = tmpl;
  socket_ = dir_ / "usbmuxd";
  daemon_ = std::make_unique<ChildProcess>(std::vector<std::string>{(build_dir() / "kelvarn-sim").string(), "serve",
                                                                    phones_root.string(), "--socket", socket_.string(),
                                                                    "--log", (dir_ / "serve.log").string()});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!answers(socket_)) {
    // A true result from poll ends the wait before the deadline, just like a timeout.
    if (daemon_->poll() || std::chrono::steady_clock::now() > deadline) {
      // The log is read before the folder that holds it is removed.
      std::string why = log();
      daemon_->kill();
      daemon_.reset();
      fs::remove_all(dir_);
      throw std::runtime_error("kelvarn-sim serve did not start: " + why);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The environment is changed only after startup succeeds, so a throw leaves it untouched.
  old_usbmuxd_ = get_env("USBMUXD_SOCKET_ADDRESS");
  old_sim_ = get_env("KELVARN_SIM_PHONES");
  ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + socket_.string()).c_str(), 1);
  ::unsetenv("KELVARN_SIM_PHONES");
}

WirePhones::~WirePhones() {
  restore_env("USBMUXD_SOCKET_ADDRESS", old_usbmuxd_);
  restore_env("KELVARN_SIM_PHONES", old_sim_);
  if (daemon_) {
    daemon_->terminate();
    daemon_->wait();
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::map<std::string, std::optional<std::string>> WirePhones::env() const {
  return {{"USBMUXD_SOCKET_ADDRESS", "UNIX:" + socket_.string()}, {"KELVARN_SIM_PHONES", std::nullopt}};
}

std::string WirePhones::log() const {
  std::error_code ec;
  if (!fs::is_regular_file(dir_ / "serve.log", ec)) return {};
  // A missing log yields an empty string rather than a read error.
  return read_file(dir_ / "serve.log");
}

bool wire_requested() {
  const char* v = std::getenv("KELVARN_TEST_WIRE");
  // Only the exact value "1" counts; values such as "true" or "yes" do not.
  return v && std::string(v) == "1";
}

}  // namespace kelvarn::testing

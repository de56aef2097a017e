/*
 * Starts a WebDAV server for the cloud tests and writes the rclone configuration that points at
 * it, plus a shell wrapper that makes rclone misbehave on request. The constructor picks a port,
 * writes rclone.conf with a random base path, launches `rclone serve webdav` on the store folder,
 * then polls the port until it accepts connections. `stop` kills and reaps that server and is also
 * what the destructor runs. `install_rclone_wrapper` is separate from the class and only writes an
 * executable script under the given home.
 */
#include "tests/cloud/loopback-remote.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include "launcher/child-commands.h"
#include "tests/support/test-support.h"

namespace kelvarn::testing {
namespace fs = std::filesystem;

namespace {

bool answers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

LoopbackRemote::LoopbackRemote(const fs::path& dir, std::string name) : dir_(dir), name_(std::move(name)) {
  fs::create_directories(store());
  port_ = free_port(0);
  // A path of its own under the port: once this remote stops, another test's remote may
  // get the same port, and a client still retrying must find nothing there, not that
  // test's store.
  std::random_device random;
  // Two random numbers make a base path such as "/remote-123-456", which appears both in the url
  // below and in the server's --baseurl.
  const std::string base = "/remote-" + std::to_string(random()) + "-" + std::to_string(random());
  // The section name is the account name given to the constructor; the url ends with the base path
  // and a trailing slash, so only requests under that path reach this store.
  std::ofstream(config()) << "[" << name_ << "]\ntype = webdav\nurl = http://127.0.0.1:" << port_ << base
                          << "/\nvendor = other\n\n";
  ChildOptions opt;
  opt.new_group = true;
  server_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/rclone", "serve", "webdav", store().string(), "--addr",
                               "127.0.0.1:" + std::to_string(port_), "--baseurl", base, "-q"},
      opt);
  // Polls up to 200 times at 50 ms intervals, about ten seconds, returning as soon as the port
  // answers; otherwise the constructor throws.
  for (int i = 0; i < 200; ++i) {
    if (answers(port_)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("rclone serve webdav did not answer");
}

LoopbackRemote::~LoopbackRemote() { stop(); }

// Can be called more than once: after the first call server_ is null, so the destructor's later
// call does nothing.
void LoopbackRemote::stop() {
  if (!server_) return;
  server_->kill();
  // Waits after the kill so the server is reaped before the pointer is released.
  server_->wait();
  server_.reset();
}

std::map<std::string, std::optional<std::string>> LoopbackRemote::env() const {
  return {{"RCLONE_CONFIG", config().string()}};
}

void install_rclone_wrapper(const fs::path& home) {
  const fs::path bin = home / "bin" / "rclone";
  write_text(bin, R"SH(#!/bin/sh
# Debian's rclone, misbehaving on request (see loopback-remote.h).
cmd="$1"; [ "$cmd" = "-q" ] && cmd="$2"
if [ "$cmd" = "rcat" ] && [ -n "$KELVARN_TEST_STORE_CUT" ]; then
  for a in "$@"; do case "$a" in *:Tamberlyn/*.tar) dest="$a";; esac; done
  ( head -c "$KELVARN_TEST_STORE_CUT"; cat > /dev/null ) | /usr/bin/rclone rcat "$dest"
  exit $?
fi
if [ "$cmd" = "rcat" ] && [ -n "$KELVARN_TEST_RCAT_FAIL" ]; then
  cat > /dev/null
  echo "ERROR : upload refused by the cloud" >&2
  exit 1
fi
if [ "$cmd" = "about" ] && [ -n "$KELVARN_TEST_FREE" ]; then
  echo "{\"total\": 1000000000000, \"free\": $KELVARN_TEST_FREE}"
  exit 0
fi
exec /usr/bin/rclone "$@"
)SH");
  // Replaces all permission bits with 0755 so the script is executable whatever the file was
  // created with.
  fs::permissions(bin, fs::perms(0755), fs::perm_options::replace);
}

}  // namespace kelvarn::testing

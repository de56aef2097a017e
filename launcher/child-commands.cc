#include "launcher/child-commands.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "launcher/data-folder.h"

namespace kelvarn {

std::vector<std::string> pmd_cmd() { return {self_exe().string(), "--pmd"}; }

std::vector<std::string> script_cmd(std::string_view script) {
  std::string_view name = script;
  if (auto slash = name.find_last_of('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (auto dot = name.find('.'); dot != std::string_view::npos) name = name.substr(0, dot);
  return {self_exe().string(), "--run", std::string(name)};
}

namespace {

// The bound port, or -1 when the bind fails.
int try_bind(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // As the service binds: connections of a copy that just closed wait on the port for a
  // minute (TIME_WAIT) and must not push a relaunch onto another port (and origin).
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  int result = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) result = ntohs(addr.sin_port);
  }
  ::close(fd);
  return result;
}

}  // namespace

int free_port(int preferred) {
  if (int p = try_bind(preferred); p > 0) return p;
  if (int p = try_bind(0); p > 0) return p;
  return preferred;
}

}  // namespace kelvarn

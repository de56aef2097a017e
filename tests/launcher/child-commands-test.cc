#include "launcher/child-commands.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "launcher/data-folder.h"

namespace kelvarn {
namespace {

// `reuse`: bound as the service binds (SO_REUSEADDR), which its connections inherit.
int bind_loopback(int port, bool reuse = false) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A port this test holds itself, so the rule is tested whatever else runs on the machine.
int held_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

TEST(FreePort, TakenPreferredPortGivesAnotherBindablePort) {
  int holder = bind_loopback(0);
  ASSERT_GE(holder, 0);
  const int taken = held_port(holder);
  int port = free_port(taken);
  EXPECT_NE(port, taken);
  EXPECT_GT(port, 0);
  int probe = bind_loopback(port);
  EXPECT_GE(probe, 0) << "returned port " << port << " is not bindable";
  ::close(probe);
  ::close(holder);
  EXPECT_EQ(free_port(taken), taken);
}

// A closed connection leaves the port in TIME_WAIT for a minute; a relaunch must still get
// the same port, or the page's origin (and what it remembered) changes.
TEST(FreePort, APortWithOnlyClosedConnectionsIsStillFree) {
  int server = bind_loopback(0, true);
  ASSERT_GE(server, 0);
  const int port = held_port(server);
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int accepted = ::accept(server, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  // The server side closes first, as a server that stops does: its end waits in TIME_WAIT.
  ::close(accepted);
  char byte;
  EXPECT_EQ(::read(client, &byte, 1), 0);
  ::close(client);
  ::close(server);
  EXPECT_EQ(free_port(port), port);
}

TEST(ChildCommands, BothStartThisExecutable) {
  EXPECT_EQ(script_cmd("backup_phone"), (std::vector<std::string>{self_exe().string(), "--run", "backup_phone"}));
  EXPECT_EQ(script_cmd("export_contacts.py"), script_cmd("export_contacts"));
  EXPECT_EQ(pmd_cmd(), (std::vector<std::string>{self_exe().string(), "--pmd"}));
  EXPECT_TRUE(self_exe().is_absolute());
}

}  // namespace
}  // namespace kelvarn

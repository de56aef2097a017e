#include "launcher/child-commands.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "launcher/data-folder.h"

namespace kelvarn {
namespace {

int bind_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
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

TEST(FreePort, TakenPreferredPortGivesAnotherBindablePort) {
  int holder = bind_loopback(8765);
  ASSERT_GE(holder, 0) << "port 8765 is busy on this machine";
  int port = free_port(8765);
  EXPECT_NE(port, 8765);
  int probe = bind_loopback(port);
  EXPECT_GE(probe, 0) << "returned port " << port << " is not bindable";
  ::close(probe);
  ::close(holder);
  EXPECT_EQ(free_port(8765), 8765);
}

TEST(ChildCommands, BothStartThisExecutable) {
  EXPECT_EQ(script_cmd("backup_phone"), (std::vector<std::string>{self_exe().string(), "--run", "backup_phone"}));
  EXPECT_EQ(script_cmd("export_contacts.py"), script_cmd("export_contacts"));
  EXPECT_EQ(pmd_cmd(), (std::vector<std::string>{self_exe().string(), "--pmd"}));
  EXPECT_TRUE(self_exe().is_absolute());
}

}  // namespace
}  // namespace kelvarn

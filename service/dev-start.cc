// The development start: refuse politely when the port is taken, else serve.
#include "service/dev-start.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/stop-signals.h"
#include "service/open-browser.h"
#include "service/service.h"

namespace kelvarn::service {
namespace {

bool someone_listens(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int dev_start(int port, std::ostream& out) {
  if (someone_listens(port)) {
    out << "\n"
        << "Another copy of the Brevane is already running (port " << port << ").\n"
        << "  - If the Brevane app is open: quit it (click it, then Cmd+Q).\n"
        << "  - Or stop the old copy with:   lsof -ti:" << port << " | xargs kill\n"
        << "Then start the service again.\n"
        << "\n";
    out.flush();
    return 1;
  }
  // Ctrl+C and a terminate request end the wait below instead of the process, so the
  // server stops cleanly and a running tool is asked to end.
  StopSignals stop_signals;

  Service service;
  service.start(port);
  out << "\nBrevane running at " << service.url() << "  (close this window or press Ctrl+C to stop)\n" << std::endl;
  open_in_browser(service.url(), 1200);
  (void)stop_signals.wait();
  service.stop();
  return 0;
}

}  // namespace kelvarn::service

// Window mode: the local service on 127.0.0.1 and its page in a native window; where no
// window can be shown, the page opens in the system's browser and the process serves
// until Ctrl+C or a terminate request.
#include "launcher/window-mode.h"

#include <signal.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "core/stop-signals.h"
#include "launcher/child-commands.h"
#include "launcher/window.h"
#include "service/open-browser.h"
#include "service/service.h"

namespace kelvarn {
namespace {

// Shows the page in a native window and returns when the window has been closed; false
// when this build has no web-view to show it in.
bool show_in_native_window(const std::string& url, service::Service& svc) {
  WindowSpec spec;
  spec.title = "Brevane";
  spec.url = url;
  spec.on_closed = [&svc] { svc.tasks().cancel(); };  // a terminate request to the running tool
  return run_window(spec);
}

}  // namespace

int run_gui() {
  // Taken before the service starts its threads, so that Ctrl+C and a terminate request
  // end the wait below instead of the process mid-request.
  StopSignals stop_signals;

  service::Service svc;
  try {
    svc.start(free_port(service::preferred_port()));
  } catch (const std::exception&) {
    // The chosen port was taken between the check and the bind: let the system pick.
    svc.start(0);
  }
  for (int i = 0; i < 100 && !svc.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string url = svc.url();

  if (!show_in_native_window(url, svc)) {
    std::cout << "Brevane running at " << url << " - press Ctrl+C to stop" << std::endl;
    service::open_in_browser(url);
    (void)stop_signals.wait();
  }
  // Stopping ends a running task's tool with a terminate request.
  svc.stop();
  return 0;
}

}  // namespace kelvarn

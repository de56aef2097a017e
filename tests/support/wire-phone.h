// Simulated iPhones "as on a real USB iPhone": runs `kelvarn-sim serve` on a phones
// folder with a private usbmux socket, so the real libimobiledevice stack (our USB
// back-end, Debian's idevice* programs) reaches the phone folders over the wire.
//
//   WirePhones wire(phones_root);        // starts the daemon, waits until it answers
//   run_capture({"ideviceinfo"}, {.env = wire.env()});   // a child on the wire
//   // in-process code sees the same: USBMUXD_SOCKET_ADDRESS is set and
//   // KELVARN_SIM_PHONES unset in this process while `wire` lives, restored after.
//
// A test program that normally runs on the direct simulated back-end can run again on
// the wire: where it puts KELVARN_SIM_PHONES into a child's environment, it puts
// wire.env() instead (see wire_requested()). Test programs using this depend on the
// kelvarn-sim target.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/process.h"

namespace kelvarn::testing {

class WirePhones {
 public:
  // Throws std::runtime_error when the daemon does not answer within 15 s.
  explicit WirePhones(const std::filesystem::path& phones_root);
  ~WirePhones();  // stops the daemon, restores this process's environment
  WirePhones(const WirePhones&) = delete;
  WirePhones& operator=(const WirePhones&) = delete;

  [[nodiscard]] const std::filesystem::path& socket() const { return socket_; }
  // The environment overlay for children: USBMUXD_SOCKET_ADDRESS set, KELVARN_SIM_PHONES removed.
  [[nodiscard]] std::map<std::string, std::optional<std::string>> env() const;
  // The daemon's log so far (one line per fault it met).
  [[nodiscard]] std::string log() const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path socket_;
  std::unique_ptr<ChildProcess> daemon_;
  std::optional<std::string> old_usbmuxd_, old_sim_;
};

// True when the environment asks device tests to run on the wire (KELVARN_TEST_WIRE=1).
[[nodiscard]] bool wire_requested();

}  // namespace kelvarn::testing

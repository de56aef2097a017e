// The device services the simulated phone offers through lockdown's StartService, each
// answering from its phone folder and changing it where the real service would.
#pragma once

#include <string_view>

#include "phonesim/phone-folder.h"
#include "phonesim/wire/wire-stream.h"

namespace kelvarn::device::sim::wire {

using ServiceRun = void (*)(WireStream& stream, const PhoneFolder& phone);

struct ServiceInfo {
  const char* name;
  bool ssl;            // EnableServiceSSL: the service connection starts with TLS
  bool needs_escrow;   // StartService must carry the pair record's EscrowBag
  ServiceRun run;
};

// The service of that name, or nullptr.
const ServiceInfo* find_service(std::string_view name);

// One function per service (services/*.cc).
void run_afc(WireStream& stream, const PhoneFolder& phone);
void run_crash_copy(WireStream& stream, const PhoneFolder& phone);
void run_crash_mover(WireStream& stream, const PhoneFolder& phone);
void run_installation_proxy(WireStream& stream, const PhoneFolder& phone);
void run_diagnostics_relay(WireStream& stream, const PhoneFolder& phone);
void run_springboard(WireStream& stream, const PhoneFolder& phone);
void run_mc_install(WireStream& stream, const PhoneFolder& phone);
void run_notification_proxy(WireStream& stream, const PhoneFolder& phone);
void run_mobilebackup2(WireStream& stream, const PhoneFolder& phone);
void run_mobilesync(WireStream& stream, const PhoneFolder& phone);

}  // namespace kelvarn::device::sim::wire

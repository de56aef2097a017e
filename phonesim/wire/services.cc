/*
 * Holds the table of services that lockdown's StartService can start. Each entry has its TLS flag,
 * whether StartService must carry the escrow bag, and its run function. find_service looks a name
 * up in the table and gives nullptr for a name that is not there.
 */
#include "phonesim/wire/services.h"

namespace kelvarn::device::sim::wire {

namespace {
// Which services come up with TLS follows what current phones do for these names.
const ServiceInfo SERVICES[] = {
    {"com.apple.afc", false, false, run_afc},
    {"com.apple.crashreportcopymobile", false, false, run_crash_copy},
    {"com.apple.crashreportmover", false, false, run_crash_mover},
    {"com.apple.mobile.installation_proxy", false, false, run_installation_proxy},
    {"com.apple.mobile.diagnostics_relay", true, false, run_diagnostics_relay},
    {"com.apple.springboardservices", false, false, run_springboard},
    {"com.apple.mobile.MCInstall", true, false, run_mc_install},
    {"com.apple.mobile.notification_proxy", false, false, run_notification_proxy},
    {"com.apple.mobilebackup2", false, true, run_mobilebackup2},
    {"com.apple.mobilesync", false, true, run_mobilesync},
};
}  // namespace

// A linear search with an exact, case-sensitive comparison, so the first entry whose name matches
// wins.
const ServiceInfo* find_service(std::string_view name) {
  for (const auto& s : SERVICES)
    if (name == s.name) return &s;
  return nullptr;
}

}  // namespace kelvarn::device::sim::wire

// lockdown on device port 62078: values, pairing, the TLS session and starting services.
#pragma once

#include <functional>
#include <string>

#include "phonesim/phone-folder.h"
#include "phonesim/wire/services.h"
#include "phonesim/wire/wire-stream.h"

namespace kelvarn::device::sim::wire {

constexpr int LOCKDOWN_PORT = 62078;

// Called by StartService: registers the service under a fresh port of this phone and
// returns the port; the TLS identity is the session's (certificate and key PEM).
using OpenPort = std::function<int(const ServiceInfo& service, const std::string& cert, const std::string& key)>;

// Serves one lockdown connection until Goodbye or the end of the stream.
void run_lockdown(WireStream& stream, const PhoneFolder& phone, const OpenPort& open_port);

}  // namespace kelvarn::device::sim::wire

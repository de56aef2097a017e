// DeviceLink, the message layer of mobilebackup2 and mobilesync: plist arrays whose first
// item names the message, the version exchange, and the status answers of the host.
#pragma once

#include <string>

#include "phonesim/wire/wire-stream.h"

namespace kelvarn::device::sim::wire {

inline constexpr const char* DL_EMPTY = "___EmptyParameterString___";

// The device's side of the version exchange: offers `major`.`minor`, expects
// DLVersionsOk, then announces DLMessageDeviceReady.
void dl_version_exchange(WireStream& s, std::uint64_t major, std::uint64_t minor);
// Sends [name, items...] (the items are taken).
void dl_send(WireStream& s, const char* name, std::initializer_list<plist_t> items = {});
// [DLMessageProcessMessage, dict] (the dict is taken).
void dl_send_process(WireStream& s, plist_t dict);
// A DeviceLink array; `name` gets its first item. Throws WireError for anything else.
Plist dl_receive(WireStream& s, std::string& name);
// The dict of a DLMessageProcessMessage, or WireError.
Plist dl_receive_process(WireStream& s);
// The host's DLMessageStatusResponse: its code (0 = done) and payload (may be null).
struct DlStatus {
  std::int64_t code = 0;
  std::string text;
  Plist payload;
};
DlStatus dl_receive_status(WireStream& s);

}  // namespace kelvarn::device::sim::wire

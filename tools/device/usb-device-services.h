// The back-end for real iPhones: libimobiledevice over the usbmux daemon for phones in
// normal mode, libirecovery over raw USB for phones in Recovery, DFU or WTF mode.
#pragma once

#include "tools/device/device-services.h"

namespace kelvarn::device {

class UsbDeviceServices final : public DeviceServices {
 public:
  // libimobiledevice writes to its sockets without asking the system to spare the
  // process when the phone has gone, so a write to an unplugged phone would end the whole
  // program with SIGPIPE: that signal is ignored from here on (the write then fails and
  // is reported as a lost phone).
  UsbDeviceServices();
  [[nodiscard]] std::vector<DeviceEntry> list_devices() override;
  [[nodiscard]] std::unique_ptr<Phone> open_phone(const std::string& udid) override;
  [[nodiscard]] std::unique_ptr<RecoveryClient> open_recovery(std::chrono::milliseconds timeout) override;
};

}  // namespace kelvarn::device

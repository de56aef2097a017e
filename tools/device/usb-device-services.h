// The back-end for real iPhones on USB. This build does not talk to real phones yet:
// every call answers with a no-phone error that says so, which callers show as they
// would show an unplugged phone.
#pragma once

#include "tools/device/device-services.h"

namespace kelvarn::device {

class UsbDeviceServices final : public DeviceServices {
 public:
  [[nodiscard]] std::vector<DeviceEntry> list_devices() override;
  [[nodiscard]] std::unique_ptr<Phone> open_phone(const std::string& udid) override;
  [[nodiscard]] std::unique_ptr<RecoveryClient> open_recovery(std::chrono::milliseconds timeout) override;
};

}  // namespace kelvarn::device

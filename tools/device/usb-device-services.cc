// Real-phone back-end of this build: not able to reach phones on USB yet.
#include "tools/device/usb-device-services.h"

namespace kelvarn::device {
namespace {

[[noreturn]] void not_built() {
  throw DeviceError(ErrorKind::no_phone,
                    "No iPhone found: this build cannot reach iPhones on USB yet (real-phone support is not "
                    "built in); set KELVARN_SIM_PHONES to use simulated phones");
}

}  // namespace

std::vector<DeviceEntry> UsbDeviceServices::list_devices() { not_built(); }
std::unique_ptr<Phone> UsbDeviceServices::open_phone(const std::string&) { not_built(); }
std::unique_ptr<RecoveryClient> UsbDeviceServices::open_recovery(std::chrono::milliseconds) { not_built(); }

}  // namespace kelvarn::device

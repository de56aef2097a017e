// Error kinds of the device services and the choice of back-end.
#include "tools/device/device-services.h"

#include <cstdlib>

#include "phonesim/sim-device-services.h"
#include "tools/device/usb-device-services.h"

namespace kelvarn::device {

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::no_phone:
      return "NoPhoneError";
    case ErrorKind::not_trusted:
      return "NotTrustedError";
    case ErrorKind::service_refused:
      return "ServiceRefusedError";
    case ErrorKind::not_found:
      return "NotFoundError";
    case ErrorKind::failed:
      break;
  }
  return "DeviceError";
}

std::string DeviceError::describe() const { return std::string(kind_name()) + ": " + what(); }

std::unique_ptr<DeviceServices> make_device_services() {
  // Only the explicit setting switches to simulated phones; nothing is guessed from
  // what happens to be attached.
  if (const char* sim = std::getenv(SIM_PHONES_ENV)) return std::make_unique<sim::SimDeviceServices>(sim);
  return std::make_unique<UsbDeviceServices>();
}

}  // namespace kelvarn::device

// The simulated back-end: each phone folder under one root (KELVARN_SIM_PHONES) is one
// iPhone attached by USB. Reads come from the folder and every change is written back.
#pragma once

#include <filesystem>

#include "tools/device/device-services.h"

namespace kelvarn::device::sim {

class SimDeviceServices final : public DeviceServices {
 public:
  explicit SimDeviceServices(std::filesystem::path root) : root_(std::move(root)) {}
  [[nodiscard]] std::vector<DeviceEntry> list_devices() override;
  [[nodiscard]] std::unique_ptr<Phone> open_phone(const std::string& udid) override;
  [[nodiscard]] std::unique_ptr<RecoveryClient> open_recovery(std::chrono::milliseconds timeout) override;

 private:
  std::filesystem::path root_;
};

}  // namespace kelvarn::device::sim

// Phones in Recovery, DFU or WTF mode through libirecovery, which talks to USB directly
// (not through usbmuxd). The mapping from what the library reports to the interface's
// record is a plain function so it can be checked without a phone on the cable.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/device/device-services.h"

namespace kelvarn::device::usb {

// What libirecovery tells about the phone on the cable.
struct IrecvFacts {
  int mode = 0;               // irecv_get_mode (IRECV_K_RECOVERY_MODE_1.., IRECV_K_DFU_MODE, IRECV_K_WTF_MODE)
  unsigned int cpid = 0;      // chip id
  unsigned int bdid = 0;      // board id
  std::uint64_t ecid = 0;
  std::string product_type;   // from the library's own model table; empty when it does not know the model
  std::string display_name;
};

// A model the library may not know by its chip and board id.
struct NewerModel {
  unsigned int cpid;
  unsigned int bdid;
  std::string_view product_type;
  std::string_view display_name;
};
// iPhones newer than the Debian 12 library's table (it ends at the iPhone SE of 2020).
[[nodiscard]] const std::vector<NewerModel>& newer_models();

// "DFU", "WTF" or "Recovery".
[[nodiscard]] std::string recovery_mode_name(int mode);

// The interface's record: product type and name from the library, else from our table
// by chip and board id, else the chip and board in words.
[[nodiscard]] RecoveryInfo recovery_info_from(const IrecvFacts& facts);

// Opens the first phone in Recovery/DFU/WTF mode, trying for at most `timeout`.
[[nodiscard]] std::unique_ptr<RecoveryClient> open_irecv(std::chrono::milliseconds timeout);

}  // namespace kelvarn::device::usb

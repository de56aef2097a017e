// Recovery, DFU and WTF phones through libirecovery.
#include "tools/device/usb-recovery.h"

#include <libirecovery.h>

#include <cstdio>
#include <thread>

namespace kelvarn::device::usb {

// Rows are searched only when the library gave no product type. The first row matching both chip
// id and board id wins, and its product type and name replace whatever the library said.
const std::vector<NewerModel>& newer_models() {
  // Chip id, board id, product type and name of the iPhones after the iPhone SE (2020).
  // Source: the device table of libirecovery's current upstream sources (src/libirecovery.c
  // of libimobiledevice/libirecovery, 2024), which Debian 12's 1.0.0 predates. Add a row
  // when Apple ships a new model; the product type also drives the firmware look-up.
  static const std::vector<NewerModel> table = {
      {0x8101, 0x0A, "iPhone13,1", "iPhone 12 mini"},
      {0x8101, 0x0C, "iPhone13,2", "iPhone 12"},
      {0x8101, 0x0E, "iPhone13,3", "iPhone 12 Pro"},
      {0x8101, 0x08, "iPhone13,4", "iPhone 12 Pro Max"},
      {0x8110, 0x0C, "iPhone14,2", "iPhone 13 Pro"},
      {0x8110, 0x0E, "iPhone14,3", "iPhone 13 Pro Max"},
      {0x8110, 0x08, "iPhone14,4", "iPhone 13 mini"},
      {0x8110, 0x0A, "iPhone14,5", "iPhone 13"},
      {0x8110, 0x10, "iPhone14,6", "iPhone SE (3rd gen)"},
      {0x8110, 0x18, "iPhone14,7", "iPhone 14"},
      {0x8110, 0x1A, "iPhone14,8", "iPhone 14 Plus"},
      {0x8120, 0x0C, "iPhone15,2", "iPhone 14 Pro"},
      {0x8120, 0x0E, "iPhone15,3", "iPhone 14 Pro Max"},
      {0x8120, 0x08, "iPhone15,4", "iPhone 15"},
      {0x8120, 0x0A, "iPhone15,5", "iPhone 15 Plus"},
      {0x8130, 0x04, "iPhone16,1", "iPhone 15 Pro"},
      {0x8130, 0x06, "iPhone16,2", "iPhone 15 Pro Max"},
      {0x8140, 0x0C, "iPhone17,1", "iPhone 16 Pro"},
      {0x8140, 0x0E, "iPhone17,2", "iPhone 16 Pro Max"},
      {0x8140, 0x08, "iPhone17,3", "iPhone 16"},
      {0x8140, 0x0A, "iPhone17,4", "iPhone 16 Plus"},
  };
  return table;
}

// Only the DFU and WTF constants get their own name. Every other value reads as Recovery,
// including the several Recovery variants and any mode the library adds later.
std::string recovery_mode_name(int mode) {
  switch (mode) {
    case IRECV_K_DFU_MODE:
      return "DFU";
    case IRECV_K_WTF_MODE:
      return "WTF";
    default:
      return "Recovery";
  }
}

// Three tiers fill the record: the library's product type and name, then the table by chip and
// board id, then the chip and board in hex. For example, cpid 0x9999 and bdid 0x3 give "Unknown
// iPhone (CPID 0x9999 BDID 0x03)". A known product type without a name uses the product type as
// its name.
RecoveryInfo recovery_info_from(const IrecvFacts& facts) {
  RecoveryInfo info;
  info.mode_name = recovery_mode_name(facts.mode);
  info.ecid = facts.ecid;
  info.product_type = facts.product_type;
  info.display_name = facts.display_name;
  if (info.product_type.empty()) {
    for (const auto& m : newer_models()) {
      if (m.cpid == facts.cpid && m.bdid == facts.bdid) {
        info.product_type = m.product_type;
        info.display_name = m.display_name;
        break;
      }
    }
  }
  if (info.product_type.empty()) {
    // A model nobody knows yet: say what it is in the only words we have.
    char buf[64];
    std::snprintf(buf, sizeof buf, "CPID 0x%04X BDID 0x%02X", facts.cpid, facts.bdid);
    info.display_name = std::string("Unknown iPhone (") + buf + ")";
  } else if (info.display_name.empty()) {
    info.display_name = info.product_type;
  }
  return info;
}

namespace {

// Owns one libirecovery connection and closes it on destruction. Every call goes straight to the
// library on it.
class IrecvClient final : public RecoveryClient {
 public:
  explicit IrecvClient(irecv_client_t c) : client_(c) {}
  ~IrecvClient() override {
    if (client_) irecv_close(client_);
  }

  // Asks afresh on each call. When device info is missing, chip, board and ECID stay zero, which
  // ends as "Unknown iPhone (CPID 0x0000 BDID 0x00)" unless the library still knows the model.
  [[nodiscard]] RecoveryInfo info() override {
    IrecvFacts facts;
    int mode = 0;
    if (irecv_get_mode(client_, &mode) != IRECV_E_SUCCESS)
      throw DeviceError(ErrorKind::no_phone, "The iPhone in Recovery mode stopped answering");
    facts.mode = mode;
    if (const irecv_device_info* d = irecv_get_device_info(client_)) {
      facts.cpid = d->cpid;
      facts.bdid = d->bdid;
      facts.ecid = d->ecid;
    }
    irecv_device_t dev = nullptr;
    if (irecv_devices_get_device_by_client(client_, &dev) == IRECV_E_SUCCESS && dev) {
      if (dev->product_type) facts.product_type = dev->product_type;
      if (dev->display_name) facts.display_name = dev->display_name;
    }
    return recovery_info_from(facts);
  }

  // DFU and WTF phones are refused before anything is written. The three steps run in order and
  // the first failure stops the rest, so a failed save never reboots.
  void leave_recovery() override {
    RecoveryInfo i = info();
    if (i.mode_name != "Recovery")
      throw DeviceError(ErrorKind::failed, "A phone in " + i.mode_name + " mode cannot be taken out of it this way");
    // What iBoot needs to start iOS by itself again: auto-boot on, saved, then a reboot.
    check(irecv_setenv(client_, "auto-boot", "true"), "setting auto-boot");
    check(irecv_saveenv(client_), "saving the boot settings");
    check(irecv_reboot(client_), "restarting");
  }

  void reboot() override { check(irecv_reboot(client_), "restarting"); }

 private:
  // Lost-device codes become no_phone, so callers can tell a pulled cable from a refusal. Every
  // other code is failed, with the library's text appended.
  static void check(irecv_error_t e, const std::string& what) {
    if (e == IRECV_E_SUCCESS) return;
    ErrorKind kind = e == IRECV_E_NO_DEVICE || e == IRECV_E_USB_STATUS ? ErrorKind::no_phone : ErrorKind::failed;
    throw DeviceError(kind, "The iPhone in Recovery mode failed " + what + " (" + irecv_strerror(e) + ")");
  }
  irecv_client_t client_;
};

}  // namespace

// Polls every 250 ms for any ECID (0). A new try is made only if it starts by the deadline: with
// 1000 ms, tries fall near 0, 250, 500, 750 and 1000 ms; a zero timeout tries once.
std::unique_ptr<RecoveryClient> open_irecv(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    irecv_client_t c = nullptr;
    if (irecv_open_with_ecid(&c, 0) == IRECV_E_SUCCESS && c) return std::make_unique<IrecvClient>(c);
    if (std::chrono::steady_clock::now() + std::chrono::milliseconds(250) > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  throw DeviceError(ErrorKind::no_phone, "No iPhone in Recovery or DFU mode found");
}

}  // namespace kelvarn::device::usb

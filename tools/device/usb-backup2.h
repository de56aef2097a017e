// Backups of a real phone through mobilebackup2: the host side of the DeviceLink loop
// (files sent and received, free space, folders, moves, removals), the password state,
// and the filters of a limited backup.
#pragma once

#include <memory>
#include <string>

#include "tools/device/backup2-cli.h"

namespace kelvarn::device::usb {

// The connected phone, or the one with `udid`.
[[nodiscard]] std::unique_ptr<BackupService> make_usb_backup_service(const std::string& udid = {});

}  // namespace kelvarn::device::usb

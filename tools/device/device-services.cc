// Error kinds of the device services and the choice of back-end.
#include "tools/device/device-services.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <random>

#include "phonesim/sim-device-services.h"
#include "tools/device/usb-device-services.h"

namespace kelvarn::device {

// The length check runs first, so an empty id or one over 64 characters is refused before any
// character is looked at. For example, "00008110-001A" passes, while "../x" fails at the dot.
bool is_device_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  // Casting to unsigned char keeps isxdigit defined for bytes above 127, which then count as
  // non-hex.
  return std::all_of(id.begin(), id.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == '-'; });
}

// failed leaves the switch through break and shares the final "DeviceError" name, as does any
// value outside the enumerators.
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

// For example, not_found with the message "No such file" gives "NotFoundError: No such file".
std::string DeviceError::describe() const { return std::string(kind_name()) + ": " + what(); }

void stream_to_local_file(FileService& files, const std::string& path, const std::filesystem::path& local) {
  namespace fs = std::filesystem;
  if (local.has_parent_path()) fs::create_directories(local.parent_path());
  fs::path part = local;
  // The random suffix keeps two copies to the same target from sharing one temporary file, and
  // keeping it beside local makes the final rename a move within one folder.
  part += ".part" + std::to_string(std::random_device{}());
  try {
    {
      std::ofstream out(part, std::ios::binary | std::ios::trunc);
      if (!out) throw DeviceError(ErrorKind::failed, "Cannot write " + local.string());
      files.read_file_chunks(path, [&](std::string_view block) {
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
        // Throwing from the sink is how a failed write ends the copy at the first bad block.
        if (!out) throw DeviceError(ErrorKind::failed, "Cannot write " + local.string() + " (disk full?)");
      });
      out.close();
      // close() flushes what is still buffered, so a full disk can first show up here.
      if (!out) throw DeviceError(ErrorKind::failed, "Cannot write " + local.string());
    }
    fs::rename(part, local);
  } catch (...) {
    std::error_code ec;
    fs::remove(part, ec);
    throw;
  }
}

std::unique_ptr<DeviceServices> make_device_services() {
  // Only the explicit setting switches to simulated phones; nothing is guessed from
  // what happens to be attached.
  if (const char* sim = std::getenv(SIM_PHONES_ENV)) return std::make_unique<sim::SimDeviceServices>(sim);
  return std::make_unique<UsbDeviceServices>();
}

}  // namespace kelvarn::device

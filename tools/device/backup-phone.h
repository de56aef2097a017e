// The full backup (backup_phone) and the backup-password tool (backup_password), and the
// pieces both share: running the device command line with the password placeholder and
// reading the password state from its answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "launcher/save-locations.h"

namespace kelvarn::device {

// Searched in the lower-cased answer of `backup2 encryption`.
inline constexpr std::string_view PASSWORD_STATE_PATTERN = "\\b(true|on|enabled|yes)\\b";
inline constexpr std::string_view SPACE_PATTERN = "(?s)needs more than (\\d+) bytes free.*?host reported (\\d+)";
inline constexpr std::string_view PHOTOS_REGEX = "Media/(DCIM|PhotoData)/";
inline constexpr std::string_view WHATSAPP_ONLY_PATTERN = "net\\.whatsapp\\.WhatsApp(SMB)?\\b.*ChatStorage\\.sqlite";
inline constexpr const char* DATA_ONLY_PRESETS[] = {"contacts", "sms", "messages", "call_history", "bookmarks", "whatsapp"};

struct CliAnswer {
  int status = 0;
  std::string output;  // standard output and error together, trimmed
};

// `Kelvarn --pmd <args>`; the password only ever as the placeholder argument.
CliAnswer run_device_cli(const std::vector<std::string>& args);

[[nodiscard]] bool password_state_set(std::string_view encryption_answer);

// Stores the password where the device command line takes it from (our environment).
void hand_over_password(const std::string& password);

// The space check before a backup: the STOP line, or nothing when the backup may start.
// `used` is the phone's used storage (0: it did not say, no check); `drive` the
// destination's usage, nullopt when the system could not tell (never taken as 0 free).
[[nodiscard]] inline std::optional<std::string> space_refusal(std::uint64_t used, const std::optional<Usage>& drive) {
  if (used == 0) return std::nullopt;
  if (!drive)
    return std::string(
        "STOP: could not read how much space is free at the destination, so the backup was not started. "
        "Check that the drive is still connected, or pick another one in 'Save to'.");
  if (static_cast<double>(drive->free) >= static_cast<double>(used) * 1.3) return std::nullopt;
  return "STOP: destination has " + gb(static_cast<std::int64_t>(drive->free)) + " free but the phone has " +
         gb(static_cast<std::int64_t>(used)) + " used.";
}

// The job folder's label: the job number, else the phone's serial made safe for a folder
// name (anything but letters, digits, "-" and "_" becomes "_").
[[nodiscard]] std::string backup_label(const std::string& job, std::string_view serial);

int run_backup_phone(const std::vector<std::string>& args);
int run_backup_password(const std::vector<std::string>& args);

}  // namespace kelvarn::device

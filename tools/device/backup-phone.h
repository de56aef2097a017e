// The full backup (backup_phone) and the backup-password tool (backup_password), and the
// pieces both share: running the device command line with the password placeholder and
// reading the password state from its answer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

int run_backup_phone(const std::vector<std::string>& args);
int run_backup_password(const std::vector<std::string>& args);

}  // namespace kelvarn::device

// The support addresses this build was made with (CMake settings KELVARN_SUPPORT_URL,
// KELVARN_SUPPORT_MAILBOX, KELVARN_SMTP_HOST); settings/services.json may replace them.
#pragma once

#include <string>

namespace kelvarn::help {

struct SupportBuildSettings {
  std::string service_url;  // the support service (https); empty: none
  std::string mailbox;      // where support e-mails go
  std::string smtp_host;    // the SMTP server the page suggests
};

[[nodiscard]] SupportBuildSettings support_build_settings();

}  // namespace kelvarn::help

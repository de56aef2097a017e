/*
 * Gives the three support settings fixed at compile time by defines.
 */
#include "help/support-defaults.h"

namespace kelvarn::help {

SupportBuildSettings support_build_settings() {
  return {KELVARN_SUPPORT_URL, KELVARN_SUPPORT_MAILBOX, KELVARN_SMTP_HOST};
}

}  // namespace kelvarn::help

#include "core/job-number.h"

namespace kelvarn {

bool valid_job(std::string_view job) {
  if (job.empty() || job.size() > 40) return false;
  for (char c : job) {
    // ASCII only, whatever the locale says a letter is.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace kelvarn

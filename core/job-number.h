// The job number the technician types: 1 to 40 letters, digits, "-" or "_". It names
// folders and goes into search patterns, so nothing else may pass.
//
// It also holds the one rule for the names a job's results are stored under. Underscores
// are valid inside job numbers, so a plain "<job>_*" pattern also catches job
// "<job>_X": every look-up of a job's folders or files goes through `is_job_name`.
#pragma once

#include <string>
#include <string_view>

namespace kelvarn {

[[nodiscard]] bool valid_job(std::string_view job);

// How one kind of result is named around the job number and the time stamp:
// "<prefix><job>_[<kind>_]<stamp>[_<n>]<suffix>", where stamp is YYYYMMDD_HHMM or
// YYYYMMDD_HHMMSS and "_<n>" marks a second run within the same minute.
struct JobName {
  std::string_view kind = {};    // "contacts", "panics", ...; empty for backups and camera-roll copies
  std::string_view suffix = {};  // ".json", ".pdf", "_finder_restore", ...; empty for plain folders
  std::string_view prefix = {};  // "Report_" for customer reports; usually empty
};

[[nodiscard]] bool is_job_name(std::string_view name, std::string_view job, const JobName& form = {});

// The glob that finds the candidates of `is_job_name` (a superset; filter with it).
[[nodiscard]] std::string job_name_glob(std::string_view job, const JobName& form = {});

}  // namespace kelvarn

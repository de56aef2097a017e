/*
 * Table-driven tests for the two checks on job numbers: which strings are valid job numbers, and
 * whether a file or folder name belongs to one given job in a given form. Each row pairs an input
 * with the expected answer.
 */
#include "core/job-number.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvarn {
namespace {

// Allowed are letters, digits, '-' and '_', from 1 up to 40 characters: 40 nines pass and 41 fail.
// The last case is three characters long with a NUL inside, so an embedded NUL byte must be
// rejected and not taken as the end of the string.
TEST(JobNumber, LettersDigitsDashUnderscoreUpToForty) {
  const std::pair<std::string, bool> cases[] = {
      {"1234", true},       {"A-12_b", true},     {std::string(40, '9'), true},
      {"", false},          {std::string(41, '9'), false},
      {"12 34", false},     {"../etc", false},    {"12*", false},
      {"12/3", false},      {"caf\xC3\xA9", false},  {std::string("12\0", 3), false},
  };
  for (const auto& [job, ok] : cases) EXPECT_EQ(valid_job(job), ok) << job;
}

// A name is the job, an optional part from the form, a date of 8 digits and a time of 4 or 6
// digits, with an optional "_<digits>" run counter. The form's first string is that middle part,
// the second a suffix and the third a prefix, as in "Report_JOBA_20230101_0900.pdf". Because "_"
// may occur in job numbers, "JOBA_X_..." must belong to JOBA_X and never to JOBA.
TEST(JobNumber, JobNamesBelongToExactlyOneJob) {
  struct Case {
    const char* name;
    const char* job;
    JobName form;
    bool ok;
  };
  const Case cases[] = {
      {"JOBA_20230101_0900", "JOBA", {}, true},
      {"JOBA_X_20230101_0900", "JOBA", {}, false},  // another customer's job
      {"JOBA_X_20230101_0900", "JOBA_X", {}, true},
      {"JOBA_20230101_0900_2", "JOBA", {}, true},  // second run in the same minute
      {"JOBA_20230101_0900_", "JOBA", {}, false},
      {"JOBA_20230101_0900_x", "JOBA", {}, false},
      {"JOBA_20230101_090000", "JOBA", {}, true},
      {"JOBA_20230101_09", "JOBA", {}, false},
      {"JOBA_2023010_0900", "JOBA", {}, false},
      {"JOBA-scan_20230101_0900", "JOBA", {}, false},
      {"JOBA-scan_20230101_0900", "JOBA-scan", {}, true},
      {"JOBA_20230101_20240101_0900", "JOBA", {}, false},  // job "JOBA_20230101"
      {"JOBA_contacts_20230101_0900", "JOBA", {}, false},
      {"JOBA_contacts_20230101_0900", "JOBA", {"contacts"}, true},
      {"JOBA_X_contacts_20230101_0900", "JOBA", {"contacts"}, false},
      {"JOBA_selected_20230101_090059", "JOBA", {"selected"}, true},
      {"JOBA_security_20230101_0900.json", "JOBA", {"security", ".json"}, true},
      {"JOBA_security_20230101_0900.json.bak", "JOBA", {"security", ".json"}, false},
      {"Report_JOBA_20230101_0900.pdf", "JOBA", {"", ".pdf", "Report_"}, true},
      {"Report_JOBA_X_20230101_0900.pdf", "JOBA", {"", ".pdf", "Report_"}, false},
      {"JOBA_20230101_0900_finder_restore", "JOBA", {"", "_finder_restore"}, true},
      {"JOBA_20230101_0900", "../x", {}, false},
      {"JOBA_20230101_0900", "JOB*", {}, false},
  };
  // An invalid job number such as "../x" or "JOB*" never matches, even when the name would
  // otherwise fit.
  for (const auto& c : cases) EXPECT_EQ(is_job_name(c.name, c.job, c.form), c.ok) << c.name << " for " << c.job;
}

}  // namespace
}  // namespace kelvarn

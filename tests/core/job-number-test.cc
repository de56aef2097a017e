#include "core/job-number.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvarn {
namespace {

TEST(JobNumber, LettersDigitsDashUnderscoreUpToForty) {
  const std::pair<std::string, bool> cases[] = {
      {"1234", true},       {"A-12_b", true},     {std::string(40, '9'), true},
      {"", false},          {std::string(41, '9'), false},
      {"12 34", false},     {"../etc", false},    {"12*", false},
      {"12/3", false},      {"caf\xC3\xA9", false},  {std::string("12\0", 3), false},
  };
  for (const auto& [job, ok] : cases) EXPECT_EQ(valid_job(job), ok) << job;
}

}  // namespace
}  // namespace kelvarn

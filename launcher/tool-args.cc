/*
 * Shared command-line handling for tools: parse_tool_args turns a CLI11 parse outcome into an exit
 * status or nullopt, and refuse_bad_job stops a malformed job number.
 */
#include "launcher/tool-args.h"

#include <iostream>

#include "core/job-number.h"

namespace kelvarn {

std::optional<int> parse_tool_args(CLI::App& app, const std::vector<std::string>& args) {
  try {
    // CLI11 takes a vector in reverse order.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    // Every nonzero CLI11 status becomes 2.
    return app.exit(e) == 0 ? 0 : 2;
  }
  return std::nullopt;
}

std::optional<int> refuse_bad_job(const std::string& job) {
  if (job.empty() || valid_job(job)) return std::nullopt;
  std::cout << "STOP: not a valid job number: " << job << std::endl;
  return 2;
}

}  // namespace kelvarn

// Running a device command line (or another helper) whose output goes straight to the
// tool's own output, for the long phone jobs: restore, iOS reinstall, recovery moves.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvarn::device {

// Runs `argv`, copying its output (standard error merged) to ours as it comes. While it
// runs, a terminate, interrupt or hang-up request to this tool is passed on to it as a
// terminate request, and this tool waits for it to end: a cancelled task must not leave
// a restore running on the phone, and the caller still records the run as not done.
// Returns its exit status (minus the signal number when a signal ended it); 127 when it
// could not be started; 128 + the signal, without starting it, after a stop request.
int run_passing_through(const std::vector<std::string>& argv);

// The device command line with `args`: `Kelvarn --pmd <args>`, passing through.
int run_device_cli_through(const std::vector<std::string>& args);

// A command line as a technician would type it, for the advice lines that tell them what
// to run next: arguments with spaces or quotes are put in single quotes.
[[nodiscard]] std::string shown_command(const std::vector<std::string>& argv);

// "Type <word> to continue: " on standard output, then one line from standard input:
// true only when its trimmed text is `word` (end of input counts as no).
[[nodiscard]] bool typed_confirmation(std::string_view word);

}  // namespace kelvarn::device

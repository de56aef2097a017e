// The device command line (`Kelvarn --pmd <group> <command> ...`): the device services
// the tools run as child processes.
#pragma once

#include <string>
#include <vector>

namespace kelvarn::device {

// `args` are the arguments after --pmd, password placeholder already replaced.
int device_cli_main(const std::vector<std::string>& args);

}  // namespace kelvarn::device

// The executable's three modes, chosen by the first argument.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kelvarn {

enum class Mode { window, tool, device };

struct ModeChoice {
  Mode mode;
  std::string tool;                // tool mode only
  std::vector<std::string> args;   // the arguments the mode receives
};

// `args` are the arguments after the program name.
[[nodiscard]] ModeChoice choose_mode(const std::vector<std::string>& args);

// Text the placeholder stands for on a device command line.
inline constexpr std::string_view PW_ARG = "@BRV_BACKUP_PASSWORD";

int run_tool(const std::string& name, const std::vector<std::string>& args);

using DeviceCliEntry = std::function<int(const std::vector<std::string>&)>;
// Replaces every argument that is exactly PW_ARG with BRV_BACKUP_PASSWORD (empty when
// unset), then hands over to the device command line (`entry`, the real one by default).
int run_pmd(const std::vector<std::string>& args, const DeviceCliEntry& entry = {});

// Makes stdout/stderr line-buffered; our text is UTF-8 already.
void set_up_streams();

int run_main(const std::vector<std::string>& args);

}  // namespace kelvarn

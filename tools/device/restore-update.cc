// Installing iOS on a real phone through idevicerestore.
#include "tools/device/restore-update.h"

#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include "core/process.h"

namespace kelvarn::device {

// Options are read left to right. A later --ipsw or --ecid replaces an earlier one, and any other
// argument throws. The file's existence is checked later, in run_idevicerestore.
UpdateRequest parse_update_args(const std::vector<std::string>& args) {
  UpdateRequest r;
  bool have_ipsw = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--erase") {
      r.erase = true;
    } else if (a == "--ipsw" || a == "--ecid") {
      if (i + 1 >= args.size()) throw std::invalid_argument(a + " needs a value");
      const std::string& v = args[++i];
      if (a == "--ipsw") {
        if (v.empty()) throw std::invalid_argument("--ipsw needs a file");
        r.ipsw = v;
        have_ipsw = true;
      } else {
        // Hex only with a 0x or 0X prefix and at least one character after it: "0x1A" gives 26,
        // while a bare "0x" is taken as decimal and rejected by the digit check.
        bool hex = v.size() > 2 && (v.rfind("0x", 0) == 0 || v.rfind("0X", 0) == 0);
        std::string digits = hex ? v.substr(2) : v;
        if (digits.empty() || digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos)
          throw std::invalid_argument("--ecid must be a number: " + v);
        std::size_t used = 0;
        std::uint64_t n = 0;
        try {
          // The digit check above leaves out_of_range, for values beyond 64 bits, as the only
          // exception stoull can throw here.
          n = std::stoull(digits, &used, hex ? 16 : 10);
        } catch (const std::out_of_range&) {
          throw std::invalid_argument("--ecid is too large: " + v);
        }
        r.ecid = n;
      }
    } else {
      throw std::invalid_argument("unknown option " + a);
    }
  }
  if (!have_ipsw) throw std::invalid_argument("--ipsw FILE is required");
  return r;
}

std::vector<std::string> idevicerestore_args(const UpdateRequest& request) {
  // -y: the technician has already confirmed (the repair tool asks for the typed word).
  std::vector<std::string> argv{"idevicerestore", "-y"};
  if (request.erase) argv.emplace_back("-e");
  if (request.ecid) {
    argv.emplace_back("-i");
    argv.push_back(std::to_string(*request.ecid));
  }
  argv.push_back(std::filesystem::absolute(request.ipsw).lexically_normal().string());
  return argv;
}

int run_idevicerestore(const UpdateRequest& request) {
  std::error_code ec;
  // Checked before spawning, so a wrong path gives a clear message instead of idevicerestore's own
  // error.
  if (!std::filesystem::is_regular_file(request.ipsw, ec)) {
    std::cerr << "failed: the iOS file " << request.ipsw.string() << " does not exist" << std::endl;
    return 1;
  }
  std::vector<std::string> argv = idevicerestore_args(request);
  try {
    ChildProcess child(argv);
    // read_some ends the loop with nullopt; empty pieces are skipped, and output is flushed so
    // progress shows as it comes.
    while (auto piece = child.read_some()) {
      if (piece->empty()) continue;
      std::cout << *piece << std::flush;
    }
    // Any non-zero exit of the child becomes 1.
    return child.wait() == 0 ? 0 : 1;
  } catch (const std::system_error&) {
    std::cerr << "failed: idevicerestore is not installed on this computer (Debian package idevicerestore)" << std::endl;
    return 1;
  }
}

}  // namespace kelvarn::device

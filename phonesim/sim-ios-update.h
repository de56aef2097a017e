// `restore update` on a simulated phone: iOS reinstalled from an IPSW file, with or
// without erasing, as a restore program would do it on a real phone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelvarn::device::sim {

struct IosUpdate {
  std::filesystem::path ipsw;
  bool erase = false;
  std::optional<std::uint64_t> ecid;
};

// What an IPSW's file name says: "<ProductType>[,<ProductType>...]_<version>_<build>_Restore.ipsw"
// ("iPhone14,2_18.3.1_22D72_Restore.ipsw"). Nothing when the name is not of that form.
struct IpswName {
  std::vector<std::string> product_types;
  std::string version;
  std::string build;
};
[[nodiscard]] std::optional<IpswName> parse_ipsw_name(const std::string& file_name);

// Installs it on the phone under `root`: the one with `ecid`, else the first in normal
// mode (taken to Recovery mode first), else the first in Recovery or DFU mode. The phone
// then runs the file's iOS in normal mode; erase empties its data. Throws DeviceError.
void update_ios(const std::filesystem::path& root, const IosUpdate& request,
                const std::function<void(const std::string&)>& out);

}  // namespace kelvarn::device::sim

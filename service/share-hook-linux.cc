// Linux has no AirDrop: the files stay in the saved folder and the technician is told so.
#include "service/share-hook.h"

namespace kelvarn::service {

std::string share_by_airdrop(const std::filesystem::path&, const std::vector<std::filesystem::path>&) {
  return "Saved. AirDrop isn't available on this computer: copy the files in the saved folder to the iPhone with "
         "the Apple Devices app or iCloud.";
}

}  // namespace kelvarn::service

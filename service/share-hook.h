// Handing the files of a Manage save to an iPhone. On a Mac the application's window
// opens the AirDrop sharing sheet on its main thread; other systems have no AirDrop and
// say so. Returns the sentence the page shows.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kelvarn::service {

[[nodiscard]] std::string share_by_airdrop(const std::filesystem::path& folder,
                                           const std::vector<std::filesystem::path>& files);

}  // namespace kelvarn::service

// Writes the values of a realistic simulated iPhone into a phone folder (format in
// phone-folder.h): identity and lockdown values, storage, battery, crash and panic logs,
// installed apps with icons, wallpapers, configuration profiles and contact sync
// records. The same seed always gives the same bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarn::device::sim {

struct PhoneSize {
  std::uint64_t seed = 1;
  int photos = 40;
  int messages = 300;
  int contacts = 60;
  int chats = 10;
};

// Someone in the phone's address book, when the contacts come from elsewhere (the demo
// content writer's people, so live contacts and the backed-up address book agree).
struct ContactPerson {
  std::string first, last, organization, phone, email;
};

// Replaces a phone folder's whole content with the parts written here (the camera roll
// and databases are left to the demo content writer, which runs afterwards). Refuses
// (std::runtime_error) a folder that holds files but is not a phone folder, so a typo
// never wipes someone's folder.
// Without `people`, the contacts are made up from the seed.
void write_phone_values(const std::filesystem::path& dir, const PhoneSize& size,
                        const std::vector<ContactPerson>* people = nullptr);

// The used storage the phone reports (TotalDataCapacity - TotalDataAvailable), set once the
// folder is complete. `used`:
//   "folder"  what the folder really holds (camera roll, backed-up files, crash logs) plus
//             a system share of 1.5 to 3 GB from the seed: the default, so the demo phone
//             can be backed up on an ordinary computer;
//   "shop"    a customer's phone: 45 to 88 % of its capacity in use, from the seed;
//   digits    exactly that many bytes.
// Throws std::invalid_argument for anything else, or a figure above the capacity.
void write_reported_usage(const std::filesystem::path& dir, std::uint64_t seed, std::string_view used);

// What write_reported_usage("folder") counts as the folder's own content, in bytes.
[[nodiscard]] std::uint64_t phone_content_bytes(const std::filesystem::path& dir);

}  // namespace kelvarn::device::sim

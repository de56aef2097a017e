// Writes the values of a realistic simulated iPhone into a phone folder (format in
// phone-folder.h): identity and lockdown values, storage, battery, crash and panic logs,
// installed apps with icons, wallpapers, configuration profiles and contact sync
// records. The same seed always gives the same bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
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

}  // namespace kelvarn::device::sim

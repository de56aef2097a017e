// Writes the content of a simulated demo iPhone: the camera roll and Photos library as
// the phone's media partition shows them, and the iOS databases and files that a backup
// copies, filed by backup domain and relative path. Same seed, same bytes.
#pragma once

#include <cstdint>
#include <filesystem>

namespace kelvarn::demo {

struct DemoSize {
  std::uint64_t seed = 1;
  int photos = 40;
  int messages = 300;
  int contacts = 60;
  int chats = 10;
};

// Writes <phone_dir>/media/ (DCIM/..., PhotoData/Photos.sqlite) and
// <phone_dir>/domains/<Domain>/<relative path> for every other backed-up file.
// Existing files of the same names are replaced. Throws std::runtime_error on failure.
void write_demo_content(const std::filesystem::path& phone_dir, const DemoSize& size);

}  // namespace kelvarn::demo

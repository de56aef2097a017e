// The shop's profile on the customer report: name, contact lines, logo and an extra
// footer line. Kept in settings/shop.json of the data folder (see the README); every
// key is optional, and a missing or damaged file gives the defaults.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kelvarn::report {

struct ShopProfile {
  std::string name;  // also the PDF's author and the footer's page text
  std::string address, phone, email, web;
  std::filesystem::path logo;  // logo.png in the data folder
  std::string footer;          // an extra footer line; empty by default
};

// settings/shop.json of the data folder.
[[nodiscard]] std::filesystem::path shop_settings_path();

// The profile with the defaults for what the file does not set. A file that is not a
// JSON object, or a key that is not text, is reported in `warnings` and ignored.
[[nodiscard]] ShopProfile load_shop_profile(std::vector<std::string>* warnings = nullptr);

}  // namespace kelvarn::report

// The addresses of the maker's services, kept as a setting in the data folder
// (settings/services.json), never built in:
//   {"links": {"whatsapp": "https://...", "support": ..., "terms": ..., "privacy": ...,
//              "website": ...},
//    "update_url": "https://...",          the release service
//    "update_public_key": "<Base64 of the 32-byte Ed25519 key>"}
#pragma once

#include <filesystem>
#include <string>

#include "core/json-io.h"

namespace kelvarn::service {

// The settings object ({} when the file is missing or not JSON).
[[nodiscard]] Json service_settings(const std::filesystem::path& data_dir);

}  // namespace kelvarn::service

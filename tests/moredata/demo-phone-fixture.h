// One demo phone per test program, with a plain backup of it written by the backup
// writer, so readers, savers and the recovery search run on the databases a generated
// phone holds (and on its record of what was planted as deleted).
#pragma once

#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

namespace kelvarn::backup {
class Backup;
}

namespace kelvarn::testing {

struct DemoPhone {
  std::filesystem::path phone;   // the phone folder
  std::filesystem::path backup;  // its backup's <UDID> folder
  nlohmann::json truth;          // the ground-truth file
  std::shared_ptr<backup::Backup> opened;
  // <phone>/domains/<domain>/<rel>
  [[nodiscard]] std::filesystem::path file(const std::string& domain, const std::string& rel) const;
};

// Made on first use, removed when the program ends.
const DemoPhone& demo_phone();

}  // namespace kelvarn::testing

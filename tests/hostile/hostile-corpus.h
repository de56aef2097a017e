// A corpus of hostile and damaged backups, made from one small good backup (plain or
// encrypted) by a table of changes: ids that point outside the backup, links, FIFOs and
// devices where files should be, wrong lengths, non-SQLite databases and absurd keybag
// values. Next to the backups lies a private "computer" folder holding a canary file that
// no export may ever contain.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kelvarn::testing {

inline const std::string CORPUS_PASSWORD = "pw";
// The canary's content: distinctive bytes that appear in no backup of the corpus.
inline const std::string CANARY = "CANARY-1d0c5e9a-local-file-of-this-computer";

struct HostileCase {
  std::string name;
  bool encrypted;
  // Changes the copied backup folder; `world` holds the canary in "computer/".
  std::function<void(const std::filesystem::path& backup, const std::filesystem::path& world)> change;
  // Text the reader's or an export's output must show (empty: any clear ending).
  std::string expect;
};

// The good backups: world/good-plain and world/good-encrypted, and world/computer/.
void make_good_backups(const std::filesystem::path& world);
// Every case of the corpus.
std::vector<HostileCase> hostile_cases();
// The stored file of domain/path inside a backup folder.
std::filesystem::path stored_path(const std::filesystem::path& backup, const std::string& domain,
                                  const std::string& path);

}  // namespace kelvarn::testing

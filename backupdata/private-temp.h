// Owner-only files that must not outlive the process: the reader's decrypted manifest
// copy and the writer's manifest under construction. They all live in one folder of ours
// inside the system's temporary folder (mode 0700, owned by this user), named after the
// process that made them, so that copies left by a process that was killed outright
// (kill -9, power loss) are found and removed by the next start. Each is removed when
// released, and whatever is still registered is removed at exit, std::exit, quick_exit,
// std::terminate and on a terminate, interrupt, hang-up or quit signal.
#pragma once

#include <filesystem>
#include <string_view>

namespace kelvarn::backup {

// The private folder, created (0700) when missing. Throws std::system_error when it
// cannot be made or is not a plain folder owned by this user (someone else's folder or a
// link planted at its name is never used).
std::filesystem::path private_temp_dir();

// Creates an empty file "tmpkv-<pid>-<random><suffix>" with mode 0600 in the private
// folder and registers it. Throws std::system_error when it cannot.
std::filesystem::path create_private_temp(std::string_view suffix);

// Removes the file and its SQLite journal (a missing file is no error) and forgets it.
void release_private_temp(const std::filesystem::path& path);

// Removes every file in the private folder whose process is gone; the copies of
// processes still running are kept. Returns how many files went. Never throws.
int remove_stale_private_temps() noexcept;

}  // namespace kelvarn::backup

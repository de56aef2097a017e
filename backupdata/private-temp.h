// Owner-only files in the system's temporary folder that must not outlive the process:
// the reader's decrypted manifest copy. Each is removed when released, and whatever is
// still registered is removed at exit, std::exit, quick_exit, std::terminate and on a
// terminate, interrupt, hang-up or quit signal.
#pragma once

#include <filesystem>
#include <string_view>

namespace kelvarn::backup {

// Creates an empty file "tmp<random><suffix>" with mode 0600 in the temporary folder
// and registers it. Throws std::system_error when it cannot.
std::filesystem::path create_private_temp(std::string_view suffix);

// Removes the file (a missing file is no error) and forgets it.
void release_private_temp(const std::filesystem::path& path);

}  // namespace kelvarn::backup

// Where the program keeps its data (HERE) and its packaged resources (BUNDLE).
#pragma once

#include <filesystem>

namespace kelvarn {

// True in the packaged application, false in a development build.
[[nodiscard]] bool frozen();

// This program's own executable, absolute with links resolved.
[[nodiscard]] const std::filesystem::path& self_exe();

// The folder with the packaged resources (logo.png); in a development build the folder
// of the program's own files.
[[nodiscard]] const std::filesystem::path& bundle_dir();

// The data folder: KELVARN_HOME when set (every test sets it), else ~/Kelvarn when
// packaged, else the folder of the program's own files. Created, with its parents, and
// given the shop's logo on first use.
[[nodiscard]] const std::filesystem::path& here();

}  // namespace kelvarn

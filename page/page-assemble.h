// Turns the page's source folder into the one document the service serves: index.html
// with each linked style sheet and script written inline, so the window needs no file
// of its own beside the executable.
#pragma once

#include <filesystem>
#include <string>

namespace kelvarn {

// Reads `dir`/index.html and replaces every `<link rel="stylesheet" href="F">` and every
// `<script src="F"></script>` with the text of F (relative to `dir`) inside <style> or
// <script>. Throws std::runtime_error naming the file when one is missing, reaches outside
// `dir`, or would end its inline element early.
[[nodiscard]] std::string assemble_page(const std::filesystem::path& dir);

}  // namespace kelvarn

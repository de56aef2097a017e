// Opening a finished file in the desktop's own viewer, one sibling per platform (Linux:
// xdg-open). A missing or failing viewer is no error: the file is saved either way.
#pragma once

#include <filesystem>

namespace kelvarn::report {

// Starts the viewer without a shell and returns once it has handed the file on (or
// after a few seconds, leaving it running).
void open_document(const std::filesystem::path& file);

}  // namespace kelvarn::report

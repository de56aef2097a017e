// Voicemail audio (AMR) made playable: AAC in an M4A container, through the FFmpeg
// libraries. Used by the savers and by Manage's previews.
#pragma once

#include <filesystem>
#include <optional>

namespace kelvarn::exports {

// Converts `source` to AAC at 16000 Hz mono in "<same name>.m4a" beside it and returns
// that path; nothing when the file has no audio or cannot be decoded or written (a
// half-written M4A is removed).
[[nodiscard]] std::optional<std::filesystem::path> to_m4a(const std::filesystem::path& source);

}  // namespace kelvarn::exports

// Voicemail audio made playable, through the media module.
#include "backupdata/audio-convert.h"

#include "backupdata/media.h"

namespace kelvarn::exports {

std::optional<std::filesystem::path> to_m4a(const std::filesystem::path& source) {
  std::filesystem::path target = source;
  target.replace_extension(".m4a");
  if (target == source) return std::nullopt;
  const media::Functions* m = media::functions();
  if (m == nullptr || !m->to_m4a(source.c_str())) return std::nullopt;
  return target;
}

}  // namespace kelvarn::exports

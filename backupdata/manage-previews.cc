// Manage previews: JPEGs of at most N x N pixels of photos and of videos' first frames,
// made by the media functions, cached per file id and size.
#include <algorithm>
#include <shared_mutex>

#include "backupdata/manage-session.h"
#include "backupdata/media.h"

namespace kelvarn::manage {
namespace fs = std::filesystem;

namespace {

std::string lower_ext_of(const std::string& rel) {
  std::string name = fs::path(rel).filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string e = name.substr(dot);
  std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return e;
}

}  // namespace

bool heif_ok() {
  const media::Functions* m = media::functions();
  return m != nullptr && m->heif_ok();
}

std::optional<fs::path> Session::video_frame(const backup::Entry& entry, const std::string& fid, int size,
                                             const fs::path& out) {
  if (entry.size > VIDEO_MAX) return std::nullopt;
  auto full = make_original(fid);  // image lock held, original lock taken inside: the allowed order
  if (!full) return std::nullopt;
  const media::Functions* m = media::functions();
  if (m == nullptr || !m->video_frame(full->c_str(), size, out.c_str())) return std::nullopt;
  return out;
}

std::optional<fs::path> Session::image(std::string_view fid_view, int size) {
  std::shared_lock alive(life_);
  if (closed) return std::nullopt;
  auto e = preview_entry(fid_view);
  if (!e || size <= 0) return std::nullopt;
  const std::string fid(fid_view);
  const fs::path out = dir / (size <= 400 ? "thumbs" : "large") / (fid + ".jpg");
  if (fs::exists(out)) return out;
  auto m = lock_for("img:" + std::to_string(size) + ":" + fid);
  std::lock_guard l(*m);
  if (fs::exists(out)) return out;
  try {
    const media::Functions* codecs = media::functions();
    if (codecs == nullptr) return std::nullopt;
    make_private_dir(out.parent_path());  // the media code would make it readable by all
    std::string ext = lower_ext_of(e->relative_path);
    if (is_video_ext(ext)) return video_frame(*e, fid, size, out);
    if ((ext == ".heic" || ext == ".heif") && !codecs->heif_ok()) return std::nullopt;
    bool made = false;
    if (e->size > IN_MEMORY_MAX) {
      auto full = make_original(fid);
      if (!full) return std::nullopt;
      made = codecs->thumbnail_file(full->c_str(), size, out.c_str());
    } else {
      std::string bytes = e->read_all();
      made = codecs->thumbnail_buffer(bytes.data(), bytes.size(), size, out.c_str());
    }
    if (!made) return std::nullopt;
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace kelvarn::manage

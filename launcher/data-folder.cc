/*
 * Finds the program's executable, its resource folder and its data folder, each worked out on its
 * first call and then kept in a function-local static for the rest of the process. here() builds
 * on bundle_dir(), which builds on self_exe(). here() also creates the data folder and gives it
 * the bundled logo. Environment variables are read only on that first call, so later changes have
 * no effect.
 */
#include "launcher/data-folder.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace kelvarn {
namespace fs = std::filesystem;

namespace {

fs::path home_folder() {
  // An unset or empty HOME falls back to the working directory.
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  return fs::current_path();
}

fs::path resolve(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(fs::absolute(p), ec);
  // When the path cannot be canonicalised, the plain absolute path is used, with its links
  // unresolved.
  return ec ? fs::absolute(p) : r;
}

// The shop's own logo.png in the data folder always wins; ours is copied only when the
// data folder has none, keeping its time stamps.
void place_logo(const fs::path& data, const fs::path& bundle) {
  std::error_code ec;
  // Returns when data and bundle are the same folder, as in a development build without
  // KELVARN_HOME.
  if (fs::equivalent(data, bundle, ec)) return;
  const fs::path target = data / "logo.png";
  const fs::path source = bundle / "logo.png";
  if (fs::exists(target, ec) || !fs::exists(source, ec)) return;
  if (fs::copy_file(source, target, fs::copy_options::skip_existing, ec))
    fs::last_write_time(target, fs::last_write_time(source, ec), ec);
}

}  // namespace

bool frozen() {
#ifdef KELVARN_PACKAGED
  return true;
#else
  return false;
#endif
}

const fs::path& self_exe() {
  static const fs::path exe = [] {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
  }();
  return exe;
}

const fs::path& bundle_dir() {
  static const fs::path bundle = resolve(self_exe().parent_path());
  return bundle;
}

const fs::path& here() {
  static const fs::path data = [] {
    fs::path p;
    if (const char* h = std::getenv("KELVARN_HOME"); h && *h) p = h;
    else if (frozen()) p = home_folder() / "Kelvarn";
    else p = bundle_dir();
    std::error_code ec;
    // Created before resolve so that canonicalising sees the whole path. A failure is ignored
    // here.
    fs::create_directories(p, ec);
    p = resolve(p);
    place_logo(p, bundle_dir());
    return p;
  }();
  return data;
}

}  // namespace kelvarn

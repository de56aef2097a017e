/*
 * Supplies shared test plumbing. TempDir makes folders with mkdtemp and removes them recursively
 * on destruction. A namespace-scope HomeSetUp object is constructed during static initialisation
 * and points KELVARN_HOME and KELVARN_DRIVE_DIRS into a private temporary home. Path lookups let
 * environment variables override build-time constants. Two helpers run the Kelvarn executable or
 * another program and collect its output; run_kelvarn adds the private home to the child's
 * environment unless the caller gave KELVARN_HOME.
 */
#include "tests/support/test-support.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace kelvarn::testing {
namespace fs = std::filesystem;

TempDir::TempDir(const std::string& tag) {
  // mkdtemp replaces the six X's in place, for example kelvarn-home-XXXXXX becomes
  // kelvarn-home-a1B2c3, so a mutable string is passed.
  std::string templ = (fs::temp_directory_path() / ("kelvarn-" + tag + "-XXXXXX")).string();
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

namespace {

fs::path env_path(const char* name, const fs::path& fallback) {
  const char* v = std::getenv(name);
  // An empty variable counts as unset, so the build-time fallback is used.
  return v && *v ? fs::path(v) : fallback;
}

// Runs before main: no test may ever see the real home folder's data.
struct HomeSetUp {
  fs::path home;
  HomeSetUp() {
    // The static TempDir outlives the constructor and is removed at program exit, taking the
    // shared home with it.
    static TempDir dir("home");
    home = dir.path();
    ::setenv("KELVARN_HOME", home.c_str(), 1);
    // No drive of this machine may leak into a test.
    ::setenv("KELVARN_DRIVE_DIRS", (home / ".no-drives").c_str(), 1);
  }
};
const HomeSetUp home_set_up;

}  // namespace

const fs::path& test_home() { return home_set_up.home; }

fs::path kelvarn_exe() { return env_path("KELVARN_EXE", KELVARN_TEST_EXE); }
fs::path source_dir() { return env_path("KELVARN_SOURCE_DIR", KELVARN_TEST_SOURCE_DIR); }
fs::path build_dir() { return env_path("KELVARN_BUILD_DIR", KELVARN_TEST_BUILD_DIR); }
fs::path realdata_dir() { return source_dir().parent_path() / "shared" / "realdata"; }

fs::path artifact_dir() {
  fs::path dir = env_path("KELVARN_ARTIFACTS", build_dir() / "test-artifacts");
  // The folder is made on every call, so a caller can write into it at once; a failure throws
  // filesystem_error.
  fs::create_directories(dir);
  return dir;
}

RunResult run_cancelled_when(const std::vector<std::string>& argv, ChildOptions options,
                             const std::function<bool()>& ready, bool* cancelled) {
  // A group of its own lets terminate and end_group reach any processes the child starts.
  options.new_group = true;
  ChildProcess child(argv, options);
  RunResult r;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool sent = false, in_time = false;
  // Reads in 50 ms slices until the output ends. Once terminate has been sent, ready is no longer
  // asked, and the loop only collects the remaining output.
  while (auto piece = child.read_some(std::chrono::milliseconds(50))) {
    r.output += *piece;
    if (sent) continue;
    in_time = ready();
    // When the minute runs out first, in_time stays false, so cancelled reports false for a
    // timeout.
    if (in_time || std::chrono::steady_clock::now() > give_up) {
      child.terminate();
      sent = true;
    }
  }
  r.status = child.wait();
  child.end_group();
  if (cancelled) *cancelled = in_time;
  return r;
}

RunResult run_kelvarn(const std::vector<std::string>& args,
                      const std::map<std::string, std::optional<std::string>>& env) {
  std::vector<std::string> argv{kelvarn_exe().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildOptions options;
  options.env = env;
  // The caller's env wins: KELVARN_HOME is filled in only when the key is absent, even if the
  // caller gave it as nullopt.
  if (!options.env.count("KELVARN_HOME")) options.env["KELVARN_HOME"] = test_home().string();
  return run_capture(argv, options);
}

void write_text(const fs::path& path, const std::string& text) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

}  // namespace kelvarn::testing

// icloud_photos: full-size originals of a customer's iCloud Photos, through the iCloud
// Photos downloader (an outside open-source program). This tool prepares the
// downloader's options, relays its sign-in dialogue between the downloader and the task's
// answer box, counts what arrived, writes icloud.json and deletes the sign-in folder.
//
// The password arrives in ICLOUD_PASSWORD and lives only in this process's memory: it is
// never put on the downloader's command line (any process on the computer can read
// those). The downloader is told to ask for it on its console; it runs in a session of
// its own, so that question comes on its standard input, which this tool owns, and the
// tool answers it there. The question never reaches the page. The downloader ends with
// this tool however it ends (downloader-process.h).
#include <CLI/CLI.hpp>
#include <openssl/crypto.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "core/json-io.h"
#include "core/regex.h"
#include "core/text.h"
#include "core/time-stamps.h"
#include "launcher/data-folder.h"
#include "launcher/save-locations.h"
#include "launcher/tool-args.h"
#include "launcher/tool-registry.h"
#include "tools/cloud/downloader-process.h"
#include "tools/cloud/icloud-downloader.h"

namespace kelvarn::cloud {
namespace {

namespace fs = std::filesystem;

std::atomic<bool> g_cancelled{false};
extern "C" void on_terminate(int) { g_cancelled = true; }

// The password, taken out of the environment: the variable goes (no program started
// later inherits it) and the bytes of the original environment block are overwritten
// too, so /proc/<pid>/environ no longer holds it either.
std::string take_password() {
  std::string pw;
  if (char* v = std::getenv("ICLOUD_PASSWORD")) {
    pw = v;
    OPENSSL_cleanse(v, std::strlen(v));
  }
  ::unsetenv("ICLOUD_PASSWORD");
  return pw;
}

void forget(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

// Removes a folder with everything in it when it goes out of scope, whatever happened.
struct RemoveOnExit {
  fs::path dir;
  ~RemoveOnExit() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

// A run holds a lock on its sign-in folder for as long as it lives; the kernel lets go
// when the tool ends, however it ends. -1 when the folder cannot be opened.
int hold_sign_in(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) ::flock(fd, LOCK_EX | LOCK_NB);
  return fd;
}

// The sign-in folders of runs that could not remove theirs (a tool killed outright) go at
// the start of the next run, whatever job it is for: a customer's iCloud session must not
// stay on this computer until that job number comes again. A folder still held belongs to
// a run in progress and stays.
void sweep_sign_ins(const fs::path& root) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code rm;
    int fd = ::open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      fs::remove(it->path(), rm);  // not a folder: nothing of ours
      continue;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) fs::remove_all(it->path(), rm);
    ::close(fd);
  }
}

struct MediaCount {
  std::int64_t files = 0, videos = 0, bytes = 0;
};

MediaCount count_media(const fs::path& dir) {
  MediaCount c;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // A link is never the downloader's download, and must not pull a size from elsewhere.
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    auto kind = media_kind(it->path());
    if (!kind) continue;
    ++c.files;
    if (*kind == MediaKind::video) ++c.videos;
    c.bytes += static_cast<std::int64_t>(it->file_size(ec));
  }
  return c;
}

// The downloader's output goes through to ours line by line; a question it leaves open
// at the end of a line (ending in ":" or "?") goes through at once so the service can
// show the answer box. The password question is answered here and never shown.
class Relay {
 public:
  Relay(DownloaderProcess& child, std::string& password, std::atomic<bool>& may_answer)
      : child_(child), password_(password), may_answer_(may_answer) {}

  void take(const std::string& bytes) {
    pending_ += bytes;
    size_t start = 0;
    for (size_t i = 0; i < pending_.size(); ++i) {
      if (pending_[i] != '\n' && pending_[i] != '\r') continue;
      std::cout << pending_.substr(start, i + 1 - start);
      start = i + 1;
    }
    pending_.erase(0, start);
    if (!pending_.empty()) std::cout.flush();
    check_question();
  }

  // Nothing came for a while: what is there is shown as it is.
  void idle() {
    if (pending_.empty()) return;
    std::cout << pending_ << std::flush;
    pending_.clear();
  }

  void finish() {
    if (!pending_.empty()) std::cout << pending_ << "\n";
    pending_.clear();
    std::cout.flush();
  }

 private:
  void check_question() {
    std::string t = pending_;
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
    if (t.empty() || (t.back() != ':' && t.back() != '?')) return;
    std::string lower = t;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    if (lower.find("password") != std::string::npos) {
      pending_.clear();
      if (answered_password_) {
        // Asked again: the password was refused. The downloader gets an empty answer
        // and gives up; the technician never sees a question they cannot answer.
        child_.write_input("\n");
        return;
      }
      answered_password_ = true;
      std::string line = password_ + "\n";
      child_.write_input(line);
      forget(line);
      may_answer_ = true;
      return;
    }
    std::cout << pending_ << std::flush;
    pending_.clear();
    may_answer_ = true;
  }

  DownloaderProcess& child_;
  std::string& password_;
  std::atomic<bool>& may_answer_;
  std::string pending_;
  bool answered_password_ = false;
};

// The technician's answers (the two-factor code) from our standard input to the
// downloader's, until `stop`. An answer that comes before the downloader has asked
// anything waits: it must never be read as the password.
void pass_answers(DownloaderProcess& child, const std::atomic<bool>& stop, const std::atomic<bool>& may_answer,
                  std::atomic<bool>& input_ended) {
  char buf[512];
  std::string held;
  bool input_open = true;
  while (!stop) {
    if (!held.empty() && may_answer) {
      if (!child.write_input(held)) return;
      held.clear();
    }
    if (!input_open && held.empty()) {
      input_ended = true;
      return;
    }
    if (!input_open) {
      ::usleep(50000);
      continue;
    }
    pollfd pfd{STDIN_FILENO, POLLIN, 0};
    int r = ::poll(&pfd, 1, 50);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      input_open = false;  // no more answers can come
      continue;
    }
    held.append(buf, static_cast<size_t>(n));
  }
}

struct DownloaderEnd {
  int status = 1;
  std::optional<std::string> error;  // "<kind>: <message>" for an end that is not a normal exit
};

DownloaderEnd run_downloader(const std::vector<std::string>& argv, std::string& password) {
  DownloaderEnd end;
  std::map<std::string, std::optional<std::string>> env;
  env["ICLOUD_PASSWORD"] = std::nullopt;
  // Plain lines without colour codes or buffering from the usual Python-based downloader.
  env["PYTHONUNBUFFERED"] = "1";
  env["NO_COLOR"] = "1";
  std::unique_ptr<DownloaderProcess> child;
  try {
    child = std::make_unique<DownloaderProcess>(argv, env);
  } catch (const std::exception& e) {
    end.error = std::string("StartError: ") + e.what();
    return end;
  }
  std::atomic<bool> stop{false}, may_answer{false}, input_ended{false};
  std::thread answers(pass_answers, std::ref(*child), std::cref(stop), std::cref(may_answer), std::ref(input_ended));
  Relay relay(*child, password, may_answer);
  bool terminated = false;
  while (true) {
    if (g_cancelled && !terminated) {
      child->terminate();
      terminated = true;
    }
    // Nobody can answer any more: the downloader sees the end of its input instead of
    // waiting for ever.
    if (input_ended && may_answer) child->close_input();
    auto piece = child->read_some(std::chrono::milliseconds(300));
    if (!piece) break;
    if (piece->empty()) relay.idle();
    else relay.take(*piece);
  }
  relay.finish();
  int rc = child->wait();
  stop = true;
  answers.join();
  child->close_input();
  if (g_cancelled) {
    end.error = "Cancelled: the download was stopped";
  } else if (rc < 0) {
    end.error = "Signal: the downloader was ended by signal " + std::to_string(-rc);
  } else {
    end.status = rc;
  }
  return end;
}

void print_install_help() {
  std::cout << "The iCloud downloader isn't installed.\n"
            << "Install it once on this computer:\n"
            << "  1. Install Python 3 from python.org if this computer does not have it.\n"
            << "  2. In a terminal, run:  python3 -m pip install --user icloudpd\n"
            << "     (or with pipx:  pipx install icloudpd)\n"
            << "  3. Start this again.\n"
            << "A downloader kept somewhere else can be named in settings/icloud.json as \"downloader\"."
            << std::endl;
}

int run_icloud_photos(const std::vector<std::string>& args) {
  std::string password = take_password();
  CLI::App app{"Full-size iCloud Photos of the customer's account", "icloud_photos"};
  std::string job, apple_id, dest;
  bool skip_videos = false;
  std::optional<int> recent;
  app.add_option("--job", job, "Job / ticket number")->required();
  app.add_option("--apple-id", apple_id, "The customer's Apple ID")->required();
  app.add_option("--dest", dest, "External drive / folder (default: this computer)");
  app.add_flag("--skip-videos", skip_videos, "Photos only (skip videos)");
  app.add_option("--recent", recent, "Only the N most recent items")->check(CLI::PositiveNumber);
  if (auto status = parse_tool_args(app, args)) {
    forget(password);
    return *status;
  }
  if (auto status = refuse_bad_job(job)) {
    forget(password);
    return *status;
  }
  // 1.
  if (password.empty()) {
    std::cout << "Enter the Apple ID password (the customer types it)." << std::endl;
    return 2;
  }
  // 2.
  auto program = downloader_program(here());
  if (!program) {
    forget(password);
    print_install_help();
    return 2;
  }
  ::signal(SIGTERM, on_terminate);
  ::signal(SIGINT, on_terminate);

  // 3.
  const auto started = Clock::now();
  const fs::path first = base_dir(dest, "exports") / (job + "_icloud_photos_" + stamp_minute(started));
  fs::create_directories(first.parent_path());
  fs::path folder = first;
  // A second run within the same minute gets its own folder and leaves the first alone.
  for (int n = 2; !fs::create_directory(folder); ++n) folder = first.string() + "_" + std::to_string(n);
  RemoveOnExit sign_in{here() / "cache" / "icloud" / job};
  sweep_sign_ins(sign_in.dir.parent_path());
  fs::remove_all(sign_in.dir);
  fs::create_directories(sign_in.dir);
  fs::permissions(sign_in.dir, fs::perms::owner_all, fs::perm_options::replace);
  const int held = hold_sign_in(sign_in.dir);

  std::string free_text = "unknown";
  if (auto u = disk_usage(folder)) free_text = gb(static_cast<std::int64_t>(u->free));
  std::cout << "\nSigning in to iCloud as " << apple_id << " ...\n"
            << "When asked, type the 6-digit code from the customer's iPhone/Mac into the box below and press Send.\n"
            << "Saving to: " << folder.string() << "   (" << free_text << " free on this drive)\n"
            << std::endl;

  // 4.
  DownloaderOptions o{folder, apple_id, sign_in.dir, skip_videos, recent};
  std::vector<std::string> argv = downloader_args(o);
  argv.insert(argv.begin(), program->string());
  DownloaderEnd end = run_downloader(argv, password);
  if (end.error) std::cout << "\niCloud error: " << *end.error << std::endl;

  // 5.
  forget(password);
  std::error_code ec;
  fs::remove_all(sign_in.dir, ec);
  if (held >= 0) ::close(held);

  // 6.
  MediaCount c = count_media(folder);
  const bool success = !end.error && end.status == 0 && c.files > 0;
  Json record;
  record["job"] = job;
  record["date"] = iso_local(started);
  record["apple_id"] = apple_id;
  record["files"] = c.files;
  record["videos"] = c.videos;
  record["photos"] = c.files - c.videos;
  record["bytes"] = c.bytes;
  record["success"] = success;
  write_json_file(folder / "icloud.json", record);

  // 7.
  std::cout << "\n" << (success ? "=== iCloud Photos downloaded ✔ ===" : "=== iCloud Photos NOT downloaded ✘ ===")
            << "\n  Files : " << group_thousands(c.files) << "  (" << group_thousands(c.files - c.videos)
            << " photos, " << group_thousands(c.videos) << " videos)  " << gb(c.bytes) << "\n"
            << "  Folder: " << folder.string() << std::endl;
  // 8.
  if (!success) {
    std::cout << "\n  Common reasons:\n"
              << "   - 'Cannot connect to Apple iCloud service': check this computer's internet connection\n"
              << "   - wrong Apple ID password or code (try again)\n"
              << "   - Advanced Data Protection is on: Settings > [name] > iCloud > 'Access iCloud Data on the Web' ON\n"
              << "   - iCloud Photos isn't turned on for this account" << std::endl;
    if (c.files == 0) fs::remove_all(folder, ec);
  }
  return success ? 0 : 1;
}

}  // namespace
}  // namespace kelvarn::cloud

KELVARN_TOOL(icloud_photos, kelvarn::cloud::run_icloud_photos);

// The cloud tool end to end: the real executable driving Debian's rclone against a WebDAV
// account served on 127.0.0.1. A generated backup goes up as one tar stream of exactly the
// computed size, GNU tar reads the stored stream, and the backup comes back byte for byte;
// then the ways a cloud lets the shop down, none of which may cost the local backup.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "core/files.h"
#include "core/json-io.h"
#include "core/text.h"
#include "core/process.h"
#include "tests/cloud/backup-fixture.h"
#include "tests/cloud/loopback-remote.h"
#include "tests/support/test-support.h"
#include "tools/cloud/backup-archive.h"

namespace kelvarn::testing {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::optional<std::string>>;

// A private data folder per test, with the remote's configuration and a ticket.
struct CloudRun {
  TempDir dir{"cloud"};
  fs::path home = dir / "home";
  std::unique_ptr<LoopbackRemote> remote = std::make_unique<LoopbackRemote>(dir / "remote");

  Env env(Env extra = {}) const {
    Env e = remote->env();
    e["KELVARN_HOME"] = home.string();
    e["BRV_TICKET"] = "0123456789";
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }
  RunResult cloud(std::vector<std::string> args, Env extra = {}) const {
    args.insert(args.begin(), {"--run", "cloud"});
    return run_kelvarn(args, env(std::move(extra)));
  }
};

struct TarMember {
  std::string name;
  std::uintmax_t size;
  bool operator==(const TarMember&) const = default;
};

std::ostream& operator<<(std::ostream& o, const TarMember& m) { return o << m.name << " " << m.size; }

// What GNU tar lists in the archive: name and size of every member.
std::vector<TarMember> gnu_tar_listing(const fs::path& archive) {
  ChildOptions opt;
  opt.env["LC_ALL"] = "C.UTF-8";
  RunResult r = run_capture({"tar", "--quoting-style=literal", "-tvf", archive.string()}, opt);
  EXPECT_EQ(r.status, 0) << r.output;
  std::vector<TarMember> out;
  std::istringstream in(r.output);
  // drwxr-xr-x 0/0               0 2024-01-01 09:00 NAME
  const std::regex line(R"(^\S+ \S+ +(\d+) \d{4}-\d\d-\d\d \d\d:\d\d (.*)$)");
  for (std::string l; std::getline(in, l);) {
    // GNU tar reads names stored as bytes and only remarks on the marker that says so.
    if (l == "tar: Ignoring unknown extended header keyword 'hdrcharset'") continue;
    std::smatch m;
    if (!std::regex_match(l, m, line)) {
      ADD_FAILURE() << "unexpected tar line: " << l;
      continue;
    }
    std::string name = m[2];
    if (!name.empty() && name.back() == '/') name.pop_back();
    out.push_back({name, std::stoull(m[1])});
  }
  return out;
}

std::vector<TarMember> expected_listing(const std::vector<cloud::Member>& members) {
  std::vector<TarMember> out;
  for (const auto& m : members) out.push_back({m.name, m.directory ? 0 : m.size});
  return out;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Up, checked, listed, down elsewhere and compared file by file; then up again freeing
// the space here; then the account disconnected.
void round_trip(std::uint64_t bulk_bytes) {
  CloudRun run;
  const std::string folder = "RT1_20240301_0900";
  const fs::path job = make_job_backup(run.home, folder, bulk_bytes);
  const auto members = cloud::archive_members(job);
  const std::uint64_t size = cloud::tar_size(members);

  auto t0 = std::chrono::steady_clock::now();
  RunResult up = run.cloud({"upload", "--job", "RT1", "--remote", "shopcloud"});
  auto t1 = std::chrono::steady_clock::now();
  ASSERT_EQ(up.status, 0) << up.output;
  EXPECT_TRUE(contains(up.output, "\nCopying backup to webdav\n  From : " + job.string() +
                                      "\n  To   : Tamberlyn/backups/" + folder + ".tar (")) << up.output;
  EXPECT_TRUE(contains(up.output, "=== Copied to webdav ✔ (verified) ===")) << up.output;
  EXPECT_TRUE(contains(up.output, "  Uploaded ")) << up.output;

  // The stream rclone received is the stream we computed, to the byte, and GNU tar reads
  // it with the same members and sizes (cloud.json and .DS_Store left out).
  const fs::path stored = run.remote->backups() / (folder + ".tar");
  ASSERT_TRUE(fs::exists(stored));
  EXPECT_EQ(fs::file_size(stored), size);
  EXPECT_EQ(size % 10240, 0u);
  const auto listing = gnu_tar_listing(stored);
  EXPECT_EQ(listing, expected_listing(members));
  for (const auto& m : listing) {
    EXPECT_FALSE(m.name.ends_with("cloud.json")) << m.name;
    EXPECT_FALSE(m.name.ends_with(".DS_Store")) << m.name;
  }
  EXPECT_EQ(read_file(run.remote->backups() / (folder + ".json")), read_file(job / "backup.json"));
  Json rec = read_json_file(job / "cloud.json");
  EXPECT_EQ(rec["remote"], "shopcloud");
  EXPECT_EQ(rec["path"], "Tamberlyn/backups/" + folder + ".tar");
  EXPECT_EQ(rec["bytes"], size);
  EXPECT_EQ(rec["local_removed"], false);
  EXPECT_TRUE(rec["minutes"].is_number());

  RunResult list = run.cloud({"list", "--remote", "shopcloud"});
  EXPECT_EQ(list.status, 0);
  char line[256];
  std::snprintf(line, sizeof line, "  %-40s %10s\n", (folder + ".tar").c_str(), gb(static_cast<std::int64_t>(size)).c_str());
  EXPECT_EQ(list.output, line);

  // Down to another drive: every file back, byte for byte.
  const fs::path drive = run.dir / "drive";
  fs::create_directories(drive);
  auto t2 = std::chrono::steady_clock::now();
  RunResult down = run.cloud({"download", "--job", "RT1", "--remote", "shopcloud", "--dest", drive.string()});
  auto t3 = std::chrono::steady_clock::now();
  ASSERT_EQ(down.status, 0) << down.output;
  const fs::path back = drive / "Kelvarn" / "backups" / folder;
  EXPECT_TRUE(contains(down.output, "=== Downloaded ✔ in ")) << down.output;
  EXPECT_TRUE(contains(down.output, "  Folder : " + back.string())) << down.output;
  auto original = files_below(job);
  original.erase("cloud.json");
  original.erase(".DS_Store");
  original.erase(FIXTURE_UDID + "/Media/.DS_Store");
  auto restored = files_below(back);
  restored.erase("cloud.json");
  EXPECT_EQ(restored, original);
  for (const auto& [rel, bytes] : original) EXPECT_TRUE(same_bytes(job / rel, back / rel)) << rel;
  EXPECT_TRUE(fs::is_directory(back / FIXTURE_UDID / "ff"));
  Json down_rec = read_json_file(back / "cloud.json");
  EXPECT_EQ(down_rec["local_removed"], false);
  EXPECT_TRUE(down_rec["downloaded"].is_string());
  EXPECT_EQ(down_rec["remote"], "shopcloud");

  // Up again, freeing the space here once the stored size matched.
  RunResult freeing = run.cloud({"upload", "--job", "RT1", "--remote", "shopcloud", "--remove-local"});
  ASSERT_EQ(freeing.status, 0) << freeing.output;
  EXPECT_TRUE(contains(freeing.output, "  Removed from this computer - ")) << freeing.output;
  EXPECT_FALSE(fs::exists(job / FIXTURE_UDID));
  EXPECT_TRUE(fs::exists(job / "backup.json"));
  EXPECT_EQ(read_json_file(job / "cloud.json")["local_removed"], true);

  RunResult gone = run.cloud({"disconnect", "--remote", "shopcloud"});
  EXPECT_EQ(gone.status, 0);
  EXPECT_EQ(gone.output, "Disconnected shopcloud.\n");
  RunResult after = run.cloud({"list", "--remote", "shopcloud"});
  EXPECT_EQ(after.status, 2);
  EXPECT_EQ(after.output, "'shopcloud' is not connected. Connected: none.\nUse 'Connect a cloud account' first.\n");

  std::cout << "[ round trip ] " << size << " bytes: upload "
            << std::chrono::duration<double>(t1 - t0).count() << " s, download "
            << std::chrono::duration<double>(t3 - t2).count() << " s\n";
}

TEST(CloudRoundTrip, BackupGoesUpAsExactlyTheComputedStreamAndComesBackByteForByte) { round_trip(48ull << 20); }

// The 3 GB run is long for the shared CI machine: on request only (KELVARN_BIG_TESTS=1).
TEST(CloudRoundTrip, ThreeGigabyteBackup) {
  const char* big = std::getenv("KELVARN_BIG_TESTS");
  if (!big || std::string(big) != "1") GTEST_SKIP() << "set KELVARN_BIG_TESTS=1 for the 3 GB round trip";
  round_trip(3000000000ull);
}

TEST(CloudFaults, NothingLocalIsLostWhenTheCloudLetsTheShopDown) {
  CloudRun run;
  install_rclone_wrapper(run.home);
  const std::string folder = "F1_20240301_0900";
  const fs::path job = make_job_backup(run.home, folder, 1 << 20);
  const auto before = files_below(job);
  const std::uint64_t size = cloud::tar_size(cloud::archive_members(job));
  // A second account, only listed.
  std::ofstream(run.remote->config(), std::ios::app) << "[deadcloud]\ntype = webdav\nurl = http://127.0.0.1:9/\n\n";

  struct Case {
    const char* what;
    std::vector<std::string> args;
    Env env;
    int rc;
    std::string output;
  };
  const std::vector<std::string> upload_free = {"upload", "--job", "F1", "--remote", "shopcloud", "--remove-local"};
  std::vector<Case> cases = {
      {"stored short", upload_free, {{"KELVARN_TEST_STORE_CUT", "10240"}}, 1,
       "\nVerify FAILED ✘ - the cloud has 10240 bytes, expected " + std::to_string(size) + ". Local copy kept.\n"},
      {"too little cloud space", upload_free,
       {{"KELVARN_TEST_FREE", std::to_string(static_cast<std::uint64_t>(static_cast<double>(size) * 1.01))}}, 1,
       "\nNOT ENOUGH CLOUD SPACE: webdav has "},
      {"rclone refuses the upload", upload_free, {{"KELVARN_TEST_RCAT_FAIL", "1"}}, 1,
       "\nUpload FAILED ✘ (ERROR : upload refused by the cloud)\n"
       "Nothing was removed from this computer. Check the internet connection and try again.\n"},
      {"account not connected", {"upload", "--job", "F1", "--remote", "gdrive"}, {}, 2,
       "'gdrive' is not connected. Connected: deadcloud, shopcloud.\nUse 'Connect a cloud account' first.\n"},
      {"no remote", {"download", "--job", "F1"}, {}, 2, "give --remote (e.g. gdrive)"},
      {"no job", {"upload", "--remote", "shopcloud"}, {}, 2, "give --job"},
      {"no backup here", {"upload", "--job", "F2", "--remote", "shopcloud"}, {}, 2,
       "No backup for job F2 on this computer or a connected drive."},
      {"no backup in the cloud", {"download", "--job", "F2", "--remote", "shopcloud"}, {}, 1,
       "No backup for job F2 in webdav (Tamberlyn/backups)."},
      {"unknown provider", {"connect", "--provider", "icloud"}, {}, 2, "Unknown provider icloud"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult r = run.cloud(c.args, c.env);
    EXPECT_EQ(r.status, c.rc) << r.output;
    EXPECT_TRUE(contains(r.output, c.output)) << r.output;
    EXPECT_EQ(files_below(job), before);
    EXPECT_FALSE(fs::exists(job / "cloud.json.tmp"));
  }
  // The cloud.json the fixture holds is the old one: no failed run wrote a record.
  EXPECT_EQ(read_json_file(job / "cloud.json")["remote"], "old");

  // 1.03 times the archive is enough.
  RunResult enough =
      run.cloud({"upload", "--job", "F1", "--remote", "shopcloud"},
                {{"KELVARN_TEST_FREE", std::to_string(static_cast<std::uint64_t>(static_cast<double>(size) * 1.03))}});
  EXPECT_EQ(enough.status, 0) << enough.output;

  // Without rclone anywhere.
  fs::remove(run.home / "bin" / "rclone");
  RunResult missing = run.cloud({"list", "--remote", "shopcloud"}, {{"PATH", (run.dir / "nowhere").string()}});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.output, "The cloud helper isn't installed yet - use 'Connect a cloud account' first.\n");
}

TEST(CloudFaults, AccountVanishingMidUploadKeepsTheBackup) {
  CloudRun run;
  const fs::path job = make_job_backup(run.home, "V1_20240301_0900", 256ull << 20);
  const auto before = files_below(job);
  ChildOptions opt;
  opt.env = run.env();
  ChildProcess tool({kelvarn_exe().string(), "--run", "cloud", "upload", "--job", "V1", "--remote", "shopcloud",
                     "--remove-local"},
                    opt);
  std::string out;
  bool stopped = false;
  while (auto piece = tool.read_some()) {
    out += *piece;
    if (!stopped && contains(out, "  Uploaded ")) {
      run.remote->stop();
      stopped = true;
    }
  }
  EXPECT_EQ(tool.wait(), 1) << out;
  EXPECT_TRUE(stopped) << out;
  EXPECT_TRUE(contains(out, "\nUpload FAILED ✘ (")) << out;
  EXPECT_TRUE(contains(out, "Nothing was removed from this computer.")) << out;
  EXPECT_EQ(files_below(job), before);
}

// A file that cannot be removed for as long as this lives, as on a busy or read-only
// drive: the immutable attribute for root (who may remove anything else), a folder
// without write permission for anyone else.
class Unremovable {
 public:
  explicit Unremovable(fs::path file) : file_(std::move(file)) {
    if (::geteuid() != 0) {
      fs::permissions(file_.parent_path(), fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
      held_ = true;
      return;
    }
    int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      held_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    if (fd >= 0) ::close(fd);
  }
  ~Unremovable() {
    if (!held_) return;
    if (::geteuid() != 0) {
      fs::permissions(file_.parent_path(), fs::perms::owner_all, fs::perm_options::replace);
      return;
    }
    int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    if (fd >= 0) ::close(fd);
  }
  Unremovable(const Unremovable&) = delete;
  Unremovable& operator=(const Unremovable&) = delete;
  [[nodiscard]] bool held() const { return held_; }

 private:
  fs::path file_;
  bool held_ = false;
};

TEST(CloudFaults, DataThatCannotBeRemovedIsNamedAndTheVerifiedCopyStillRecorded) {
  CloudRun run;
  const std::string folder = "R1_20240301_0900";
  const fs::path job = make_job_backup(run.home, folder, 0);
  const std::uint64_t size = cloud::tar_size(cloud::archive_members(job));
  const fs::path stuck = job / FIXTURE_UDID / "3d" / "3d0d7e5fb2ce288813306e4d4636395e047a3d23";
  Unremovable hold(stuck);
  if (!hold.held()) GTEST_SKIP() << "this file system cannot make a file unremovable";

  // Up, freeing the space: the copy is verified, so it is recorded whatever the drive
  // lets go of; only what really went counts as removed.
  RunResult up = run.cloud({"upload", "--job", "R1", "--remote", "shopcloud", "--remove-local"});
  EXPECT_EQ(up.status, 0) << up.output;
  EXPECT_TRUE(contains(up.output, "=== Copied to webdav ✔ (verified) ===")) << up.output;
  EXPECT_TRUE(contains(up.output, "  Could not remove " + (job / FIXTURE_UDID).string() + ": ")) << up.output;
  EXPECT_FALSE(contains(up.output, "Removed from this computer - ")) << up.output;
  EXPECT_TRUE(contains(up.output, "  Not all of it could be removed from this computer (see above).")) << up.output;
  EXPECT_TRUE(fs::exists(stuck));
  Json rec = read_json_file(job / "cloud.json");
  EXPECT_EQ(rec["remote"], "shopcloud");
  EXPECT_EQ(rec["bytes"], size);
  EXPECT_EQ(rec["local_removed"], false);
  // What is left is not a backup any more: nothing takes the damaged rest for one.
  EXPECT_FALSE(fs::exists(job / FIXTURE_UDID / "Manifest.plist"));
  RunResult again = run.cloud({"upload", "--job", "R1", "--remote", "shopcloud"});
  EXPECT_EQ(again.status, 2) << again.output;

  // Down into the same folder: the rest that cannot be cleared stops it, saying so, and
  // the cloud copy is left alone.
  RunResult down = run.cloud({"download", "--job", "R1", "--remote", "shopcloud"});
  EXPECT_EQ(down.status, 1) << down.output;
  EXPECT_TRUE(contains(down.output, "  Could not remove " + (job / FIXTURE_UDID).string() + ": ")) << down.output;
  EXPECT_TRUE(contains(down.output, "\nDownload FAILED ✘ (the earlier copy in " + job.string() +
                                        " could not be removed)\n")) << down.output;
  EXPECT_EQ(fs::file_size(run.remote->backups() / (folder + ".tar")), size);
}

TEST(CloudDownload, TakesTheNewestBackupOfThisJobOnly) {
  CloudRun run;
  // Backups of job 1234 from January and March, and of job 12345 and 1234_X later still.
  const fs::path src = run.dir / "src";
  for (const auto& [folder, marker] : std::vector<std::pair<std::string, std::string>>{
           {"1234_20240101_0900", "january"},
           {"1234_20240301_0900", "march"},
           {"12345_20240401_0900", "other job"},
           {"1234_X_20240501_0900", "other job"}}) {
    const fs::path job = src / "backups" / folder;
    write_text(job / FIXTURE_UDID / "Manifest.plist", marker);
    write_text(job / "backup.json", "{}");
    fs::create_directories(run.remote->backups());
    std::ofstream out(run.remote->backups() / (folder + ".tar"), std::ios::binary);
    auto written = cloud::write_archive(cloud::archive_members(job), [&](const void* d, std::size_t n) {
      out.write(static_cast<const char*>(d), static_cast<std::streamsize>(n));
      return true;
    });
    ASSERT_TRUE(written.complete);
  }
  // An earlier download of the same folder leaves data that must not mix with the new.
  write_text(run.home / "backups" / "1234_20240301_0900" / "STALE-UDID" / "Manifest.plist", "stale");
  write_text(run.home / "backups" / "1234_20240301_0900" / "notes.txt", "kept");

  RunResult r = run.cloud({"download", "--job", "1234", "--remote", "shopcloud"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(contains(r.output, "\nDownloading 1234_20240301_0900.tar (0.00 GB) from webdav\n  To : " +
                                     (run.home / "backups").string() + "\n")) << r.output;
  const fs::path back = run.home / "backups" / "1234_20240301_0900";
  EXPECT_EQ(read_file(back / FIXTURE_UDID / "Manifest.plist"), "march");
  EXPECT_FALSE(fs::exists(back / "STALE-UDID"));
  EXPECT_EQ(read_file(back / "notes.txt"), "kept");
  Json rec = read_json_file(back / "cloud.json");
  EXPECT_EQ(rec["path"], "Tamberlyn/backups/1234_20240301_0900.tar");
  EXPECT_EQ(rec["local_removed"], false);
  EXPECT_FALSE(fs::exists(run.home / "backups" / "12345_20240401_0900"));
}

}  // namespace
}  // namespace kelvarn::testing

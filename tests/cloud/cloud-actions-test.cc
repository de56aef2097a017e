// The Storage page's actions through the service, reaching the real cloud tool: copy up,
// connect an account that is already there, download, and the routes that list them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/json-io.h"
#include "launcher/data-folder.h"
#include "tests/cloud/backup-fixture.h"
#include "tests/cloud/loopback-remote.h"
#include "tests/service/live-service.h"
#include "tests/support/test-support.h"
#include "tools/cloud/backup-archive.h"

namespace kelvarn::testing {
namespace {

namespace fs = std::filesystem;

// Joins the lines with a newline after each one, for failure messages and whole-output
// comparisons.
std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

TEST(CloudActions, CopyConnectAndDownloadReachTheCloudTool) {
  TempDir dir("actions");
  LoopbackRemote remote(dir / "remote");
  ::setenv("RCLONE_CONFIG", remote.config().c_str(), 1);
  // 2 << 20 adds 2 MiB of bulk. The expected size is computed from the member list of the same
  // folder, and both the cloud listing and the job summary must report it.
  const fs::path job = make_job_backup(here(), "CA1_20240301_0900", 2 << 20);
  const std::uint64_t size = cloud::tar_size(cloud::archive_members(job));

  service::ServiceOptions o;
  // The service runs each tool as this test executable with --run and the script name, so the
  // cloud actions reach the real tool code.
  o.hooks.tool_command = [](const std::string& script) {
    return std::vector<std::string>{kelvarn_exe().string(), "--run", script};
  };
  LiveService live(o);
  // Posts one action, then waits up to 120 s for its task while collecting the output lines. It
  // returns the final status, whose "rc" is the tool's exit code.
  auto run = [&](const Json& request, std::vector<std::string>& lines) {
    auto r = live.post("/api/run", request);
    EXPECT_EQ(r->status, 200) << r->body;
    return live.wait_done(LiveService::json(r)["task"], &lines, std::chrono::seconds(120));
  };

  std::vector<std::string> up;
  Json done = run(Json{{"action", "cloudup"}, {"job", "CA1"}, {"remote", "shopcloud"}}, up);
  EXPECT_EQ(done["rc"], 0) << joined(up);
  EXPECT_NE(joined(up).find("=== Copied to webdav ✔ (verified) ==="), std::string::npos) << joined(up);

  Json accounts = LiveService::json(live.get("/api/cloud"));
  EXPECT_EQ(accounts["accounts"], Json::parse(R"([{"name":"shopcloud","type":"webdav","label":"webdav"}])"));
  Json info = LiveService::json(live.get("/api/cloud/info?remote=shopcloud"));
  ASSERT_EQ(info["backups"].size(), 1u) << info.dump();
  EXPECT_EQ(info["backups"][0]["name"], "CA1_20240301_0900.tar");
  EXPECT_EQ(info["backups"][0]["size"], size);
  Json summary = LiveService::json(live.get("/api/jobsummary?job=CA1"));
  EXPECT_EQ(summary["cloud"]["data"]["bytes"], size) << summary.dump();

  // An account named like the provider is there already: no browser is needed.
  std::ofstream(remote.config(), std::ios::app) << "[gdrive]\ntype = drive\nscope = drive.file\n\n";
  std::vector<std::string> connect;
  // With a gdrive section in the config, connect must report the account as already connected and
  // print nothing else.
  done = run(Json{{"action", "cloudconnect"}, {"provider", "gdrive"}}, connect);
  EXPECT_EQ(done["rc"], 0) << joined(connect);
  EXPECT_EQ(joined(connect), "Google Drive is already connected ✔\n");

  // The local job folder is removed first, so a Manifest.plist found afterwards can only have come
  // from the download.
  fs::remove_all(job);
  std::vector<std::string> down;
  done = run(Json{{"action", "clouddown"}, {"job", "CA1"}, {"remote", "shopcloud"}}, down);
  EXPECT_EQ(done["rc"], 0) << joined(down);
  EXPECT_TRUE(fs::exists(job / FIXTURE_UDID / "Manifest.plist"));
  ::unsetenv("RCLONE_CONFIG");
}

}  // namespace
}  // namespace kelvarn::testing

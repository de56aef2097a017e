// cloud: the job backups in the shop's cloud storage, through rclone. Commands connect,
// disconnect, upload, download, list and install.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>

#include "core/text.h"
#include "launcher/data-folder.h"
#include "launcher/tool-args.h"
#include "launcher/tool-registry.h"
#include "tools/cloud/cloud-accounts.h"
#include "tools/cloud/cloud-copy.h"
#include "tools/cloud/rclone-install.h"

namespace kelvarn::cloud {
namespace {

int run_cloud(const std::vector<std::string>& args) {
  CLI::App app{"Job backups in the shop's cloud storage", "cloud"};
  std::string command, provider = "gdrive", remote, job, dest;
  bool remove_local = false;
  app.add_option("command", command, "connect, disconnect, upload, download, list or install")
      ->required()
      ->check(CLI::IsMember({"connect", "disconnect", "upload", "download", "list", "install"}));
  app.add_option("--provider", provider, "gdrive, dropbox or onedrive");
  app.add_option("--remote", remote, "Connected cloud account (e.g. gdrive)");
  app.add_option("--job", job, "Job / ticket number");
  app.add_option("--dest", dest, "External drive / folder (default: this computer)");
  app.add_flag("--remove-local", remove_local, "After a verified upload, free the space here");
  if (auto status = parse_tool_args(app, args)) return *status;
  if (auto status = refuse_bad_job(job)) return *status;

  // 1.
  if (command == "install") return install_rclone(here()) ? 0 : 1;
  if (command == "connect") return connect(provider.empty() ? "gdrive" : provider);
  // 2.
  if (remote.empty()) {
    std::cout << "give --remote (e.g. gdrive)" << std::endl;
    return 2;
  }
  if (!rclone_exe()) {
    std::cout << "The cloud helper isn't installed yet - use 'Connect a cloud account' first." << std::endl;
    return 1;
  }
  auto connected = remotes();
  bool known = false;
  std::string names;
  for (const auto& r : connected) {
    known = known || r.name == remote;
    names += (names.empty() ? "" : ", ") + r.name;
  }
  if (!known) {
    std::cout << "'" << remote << "' is not connected. Connected: " << (names.empty() ? "none" : names) << ".\n"
              << "Use 'Connect a cloud account' first." << std::endl;
    return 2;
  }
  // 3.
  if (command == "disconnect") {
    if (!disconnect(remote)) {
      std::cout << "Could not disconnect " << remote << "." << std::endl;
      return 1;
    }
    std::cout << "Disconnected " << remote << "." << std::endl;
    return 0;
  }
  if (command == "list") {
    for (const auto& b : list_backups(remote)) {
      char line[512];
      std::snprintf(line, sizeof line, "  %-40s %10s", b.name.c_str(), gb(static_cast<std::int64_t>(b.size)).c_str());
      std::cout << line << "\n";
    }
    std::cout.flush();
    return 0;
  }
  // 4.
  if (job.empty()) {
    std::cout << "give --job" << std::endl;
    return 2;
  }
  if (command == "upload") {
    auto dir = latest_job_dir(job);
    if (!dir) {
      std::cout << "No backup for job " << job << " on this computer or a connected drive." << std::endl;
      return 2;
    }
    return upload(*dir, remote, remove_local) ? 0 : 1;
  }
  return download(job, remote, dest) ? 0 : 1;
}

}  // namespace
}  // namespace kelvarn::cloud

KELVARN_TOOL(cloud, kelvarn::cloud::run_cloud);

// A cloud account on this computer for the cloud tests: Debian's rclone serving a folder
// over WebDAV on 127.0.0.1, named in a private rclone configuration as a connected
// account, so upload, list, about, verify, download and disconnect all run through real
// rclone and a real network transfer.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/process.h"

namespace kelvarn::testing {

class LoopbackRemote {
 public:
  // Serves `dir`/store and writes `dir`/rclone.conf with the account `name`.
  explicit LoopbackRemote(const std::filesystem::path& dir, std::string name = "shopcloud");
  ~LoopbackRemote();
  LoopbackRemote(const LoopbackRemote&) = delete;
  LoopbackRemote& operator=(const LoopbackRemote&) = delete;

  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] std::filesystem::path store() const { return dir_ / "store"; }
  // Where the account's backups land: store/Tamberlyn/backups.
  [[nodiscard]] std::filesystem::path backups() const { return store() / "Tamberlyn" / "backups"; }
  [[nodiscard]] std::filesystem::path config() const { return dir_ / "rclone.conf"; }
  // For children: RCLONE_CONFIG.
  [[nodiscard]] std::map<std::string, std::optional<std::string>> env() const;

  // The server goes away (the account vanishes mid-transfer).
  void stop();

 private:
  std::filesystem::path dir_;
  std::string name_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> server_;
};

// <home>/bin/rclone as a thin wrapper around Debian's rclone that can misbehave the ways a
// cloud does, steered by variables in the child's environment:
//   KELVARN_TEST_STORE_CUT=<n>  rcat takes the whole stream but stores only its first n bytes
//   KELVARN_TEST_FREE=<bytes>   about reports that much free space
//   KELVARN_TEST_RCAT_FAIL=1    rcat takes the stream, then fails with an error line
void install_rclone_wrapper(const std::filesystem::path& home);

}  // namespace kelvarn::testing

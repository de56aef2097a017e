// The simulated phone's backup agent: writes real backups (our backup writer) from a
// phone folder's media/ and domains/ trees, encrypted with the phone's own backup
// password when it has one, and keeps the password state in the phone folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "tools/device/backup2-cli.h"
#include "phonesim/phone-folder.h"

namespace kelvarn::device::sim {

class SimBackupService final : public BackupService {
 public:
  // Without `pulled_by_switch` the phone's "unplug_during_backup" is left to the caller
  // (the phone on the wire pulls its cable itself, part-way through sending).
  explicit SimBackupService(PhoneFolder phone, bool pulled_by_switch = true)
      : phone_(std::move(phone)), pulled_by_switch_(pulled_by_switch) {}
  [[nodiscard]] bool encryption_on() override;
  void encryption_enable(const std::string& password, const BackupOutput& out) override;
  [[nodiscard]] bool encryption_disable(const std::string& password, const BackupOutput& out) override;
  void backup(const BackupRequest& request, const BackupOutput& out) override;
  // In sim-restore.cc.
  void restore(const RestoreRequest& request, const BackupOutput& out) override;

 private:
  PhoneFolder phone_;
  bool pulled_by_switch_ = true;
};

// A backup's domain and relative path as a place in the phone folder, or nothing when it
// could leave it (a "..", an absolute path, an odd domain name).
[[nodiscard]] std::optional<std::filesystem::path> restore_target(const PhoneFolder& phone, const std::string& domain,
                                                                  const std::string& rel);

}  // namespace kelvarn::device::sim

// The file services of a simulated phone: the media partition (media/) and the
// crash-report copy area (crash/) served from the phone folder, with every file read
// logged so tests can tell what was downloaded.
#pragma once

#include <filesystem>
#include <string>

#include "tools/device/device-services.h"
#include "phonesim/phone-folder.h"

namespace kelvarn::device::sim {

class SimFileService : public CrashReportService {
 public:
  // `service` names the log lines ("afc", "crash"); `root` is the folder served as "/".
  SimFileService(PhoneFolder phone, std::filesystem::path root, std::string service);

  [[nodiscard]] std::vector<std::string> list_directory(const std::string& path) override;
  [[nodiscard]] std::vector<std::string> list_tree(const std::string& path) override;
  [[nodiscard]] FileInfo stat(const std::string& path) override;
  [[nodiscard]] std::string read_file(const std::string& path) override;
  void read_file_chunks(const std::string& path, const std::function<void(std::string_view)>& sink) override;
  void read_file_to(const std::string& path, const std::filesystem::path& local) override;
  void remove(const std::string& path) override;
  void flush() override;
  void clear(const std::string& path) override;

 private:
  // The local path of a phone path; refuses ".." and links, which could leave the root.
  [[nodiscard]] std::filesystem::path resolve(const std::string& path) const;
  void list_into(const std::filesystem::path& dir, const std::string& prefix, std::vector<std::string>& out);

  PhoneFolder phone_;
  std::filesystem::path root_;
  std::string service_;
};

// A phone with "unplug_after_reads": N in device.json is pulled from the cable once it
// has handed out N files (it is off from then on): true when that has happened.
[[nodiscard]] bool pulled_after_reads(const PhoneFolder& phone);

// "a/b", "/a//b/" -> "/a/b"; throws not_found for a ".." part.
[[nodiscard]] std::string normal_phone_path(const std::string& path);

}  // namespace kelvarn::device::sim

// system_repair: phones that do not start properly. Finds the phone in normal, Recovery
// or DFU mode, takes it out of Recovery mode or puts it in, restarts or shuts it down,
// reinstalls a signed iOS keeping the data (repair) or erasing it (erase), and deletes
// downloaded iOS files.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvarn::device {

// What the tool knows of the phone, from normal mode or from the recovery-mode client.
struct PhoneRecord {
  std::string mode;  // "Normal", "Recovery", "DFU" or "WTF"
  std::string product_type;
  std::string model;
  std::optional<std::string> ios;      // normal mode only
  std::optional<std::string> serial;   // normal mode only
  std::optional<std::string> find_my;  // normal mode only
  std::optional<std::string> name;     // normal mode only
  std::optional<std::uint64_t> ecid;   // Recovery/DFU only
};

// The record of a phone in Recovery, DFU or WTF mode, or nothing (any failure).
[[nodiscard]] std::optional<PhoneRecord> recovery_info(std::chrono::milliseconds timeout = std::chrono::milliseconds(300));
// The record of a trusted phone in normal mode, or nothing.
[[nodiscard]] std::optional<PhoneRecord> normal_info();

int run_system_repair(const std::vector<std::string>& args);

}  // namespace kelvarn::device

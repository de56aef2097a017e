// The tools of tool mode. Each tool's source registers its entry with KELVARN_TOOL;
// the launcher looks the name up in TOOLS, and a name in TOOLS with no registered entry
// is a tool this build does not contain yet.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarn {

// The tool's own argument list (without the tool name). Returns the exit status.
using ToolEntry = int (*)(const std::vector<std::string>& args);

inline constexpr std::array<std::string_view, 18> TOOLS = {
    "backup_password", "backup_phone",   "cloud",           "device_report",   "export_contacts",
    "export_messages", "export_photos",  "export_whatsapp", "icloud_photos",   "manage_export",
    "panic_logs",      "phone_stats",    "restore_phone",   "security_check",  "storage_cleanup",
    "system_repair",   "test_report",    "whatsapp_transfer"};

[[nodiscard]] bool is_tool_name(std::string_view name);

// nullptr when the tool is not part of this build.
[[nodiscard]] ToolEntry find_tool(std::string_view name);

struct ToolRegistration {
  ToolRegistration(std::string_view name, ToolEntry entry);
};

}  // namespace kelvarn

// In exactly one source file of the tool, at namespace scope:
//   KELVARN_TOOL(device_report, run_device_report)
#define KELVARN_TOOL(name, entry) \
  static const ::kelvarn::ToolRegistration kelvarn_tool_registration_##name(#name, entry)

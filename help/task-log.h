// The log file every finished task leaves in logs/, with passwords and tokens masked, so
// support can see what a job printed without seeing the shop's or the customer's secrets.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarn {

// What a task log is written from: a finished task as the runner holds it.
struct TaskLogRecord {
  std::string action;               // empty: "task"
  std::string label;
  std::optional<std::string> job;   // nullopt or empty: "-"
  double started = 0;               // seconds since the epoch
  std::optional<int> rc;
  std::vector<std::string> lines;
};

// Task logs kept in logs/; older ones are deleted when a new one is written.
inline constexpr std::size_t MAX_TASK_LOGS = 200;
// The most output lines one log holds (the last ones).
inline constexpr std::size_t TASK_LOG_LINES = 4000;

// Replaces the value after "password", "passwd", "app password", "token" or "secret"
// (any case) and a ":" or "=" separator by "*****"; the word and separator stay.
[[nodiscard]] std::string mask_secrets(std::string_view line);

// Writes logs/<YYYYMMDD_HHMMSS>_<action>.log in `logs_dir` (the data folder's logs/ when
// empty) and keeps the newest MAX_TASK_LOGS task logs. Never throws: a task never fails
// because its log could not be written. Returns the file written, if any.
std::optional<std::filesystem::path> save_task_log(const TaskLogRecord& task,
                                                   const std::filesystem::path& logs_dir = {});

// The task logs in `logs_dir` (never app_errors.log), oldest first by name.
[[nodiscard]] std::vector<std::filesystem::path> task_logs(const std::filesystem::path& logs_dir);

}  // namespace kelvarn

// Task logs: masking, the file itself and the limit on how many are kept.
#include "help/task-log.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <time.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "core/files.h"
#include "core/time-stamps.h"
#include "launcher/data-folder.h"

namespace kelvarn {
namespace fs = std::filesystem;

namespace {

// PCRE2 rather than std::regex: a tool can print a very long line, and libstdc++'s
// regex recurses per character and can run out of stack on it.
class SecretPattern {
 public:
  SecretPattern() {
    int err = 0;
    PCRE2_SIZE offset = 0;
    // An app password is shown by its provider as four groups of four letters; masking
    // only the first group would leave twelve of its sixteen letters in the log.
    const char* pattern =
        R"((?|(app.?password)(\s*[:=]\s*)((?:[a-z]{4}\x20){3}[a-z]{4}(?!\S)|\S+))"
        R"(|(password|passwd|token|secret)(\s*[:=]\s*)(\S+)))";
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                          PCRE2_CASELESS | PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &err, &offset, nullptr);
    if (!code_) throw std::logic_error("secret pattern does not compile");
  }
  ~SecretPattern() { pcre2_code_free(code_); }
  SecretPattern(const SecretPattern&) = delete;
  SecretPattern& operator=(const SecretPattern&) = delete;

  std::string mask(std::string_view line) const {
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
        pcre2_match_data_create_from_pattern(code_, nullptr), &pcre2_match_data_free);
    std::string out;
    PCRE2_SIZE pos = 0;
    auto subject = reinterpret_cast<PCRE2_SPTR>(line.data());
    while (pos <= line.size()) {
      int rc = pcre2_match(code_, subject, line.size(), pos, 0, md.get(), nullptr);
      if (rc < 0) break;
      PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
      // Group 3 is the value: everything before it is kept as it stands.
      out.append(line.substr(pos, ov[6] - pos));
      out += "*****";
      pos = ov[7];
    }
    if (pos < line.size()) out.append(line.substr(pos));
    return out;
  }

 private:
  pcre2_code* code_ = nullptr;
};

const SecretPattern& secret_pattern() {
  static const SecretPattern p;
  return p;
}

std::string day_time(double started) {
  auto secs = static_cast<time_t>(std::floor(started));
  tm local{};
  localtime_r(&secs, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%d/%m/%Y %H:%M:%S", &local);
  return buf;
}

bool is_task_log_name(const std::string& name) {
  // <YYYYMMDD_HHMMSS>_<action>.log; app_errors.log never matches.
  if (name.size() < 21 || !name.ends_with(".log")) return false;
  for (size_t i = 0; i < 15; ++i) {
    if (i == 8 ? name[i] != '_' : !(name[i] >= '0' && name[i] <= '9')) return false;
  }
  return name[15] == '_';
}

void keep_newest(const fs::path& dir) {
  std::vector<fs::path> logs = task_logs(dir);
  if (logs.size() <= MAX_TASK_LOGS) return;
  for (size_t i = 0; i + MAX_TASK_LOGS < logs.size(); ++i) {
    std::error_code ec;
    fs::remove(logs[i], ec);
  }
}

// A value for one header line: control characters (a line break would forge the next
// header line) shown as \n, \r, \t or \xNN, backslashes doubled, secrets masked.
std::string header_value(std::string_view value) {
  std::string out;
  for (unsigned char c : value) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02X", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return mask_secrets(out);
}

// The action names the log file: letters, digits, "_" and "-" only.
std::string file_word(const std::string& action) {
  if (action.empty() || action.size() > 40) return "task";
  for (char c : action)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return "task";
  return action;
}

}  // namespace

std::string mask_secrets(std::string_view line) { return secret_pattern().mask(line); }

std::vector<fs::path> task_logs(const fs::path& dir) {
  std::vector<fs::path> logs;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::error_code ec2;
    if (e.is_regular_file(ec2) && is_task_log_name(e.path().filename().string())) logs.push_back(e.path());
  }
  std::sort(logs.begin(), logs.end());
  return logs;
}

std::optional<fs::path> save_task_log(const TaskLogRecord& task, const fs::path& logs_dir) {
  try {
    fs::path dir = logs_dir.empty() ? here() / "logs" : logs_dir;
    fs::create_directories(dir);
    auto start = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(task.started)));
    std::string action = file_word(task.action);
    fs::path file = dir / (stamp_second(start) + "_" + action + ".log");

    std::string text;
    text += "Task : " + header_value(task.label) + "\n";
    text += "Job  : " + (task.job && !task.job->empty() ? header_value(*task.job) : std::string("-")) + "\n";
    text += "Start: " + day_time(task.started) + "\n";
    text += "Exit : " + (task.rc ? std::to_string(*task.rc) : std::string("None")) + "\n";
    text += std::string(60, '-') + "\n";
    size_t first = task.lines.size() > TASK_LOG_LINES ? task.lines.size() - TASK_LOG_LINES : 0;
    for (size_t i = first; i < task.lines.size(); ++i) {
      text += mask_secrets(task.lines[i]);
      text += '\n';
    }
    write_file_atomic(file, text);
    keep_newest(dir);
    return file;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace kelvarn

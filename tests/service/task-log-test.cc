// Task logs: masking of secrets, the file's form and the limit on how many stay.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "help/task-log.h"
#include "tests/support/test-support.h"

namespace kelvarn {
namespace {

// A value after a secret keyword and ':' or '=' is masked, whatever the letter case. Words that
// merely contain a keyword, such as passwords or tokenizer, are left alone, and so is a keyword
// with nothing after it. An app password masks four space-separated groups as one value, but a
// plain password masks only the first word.
TEST(TaskLog, MasksSecretsAndLeavesOtherWordsAlone) {
  struct Case {
    const char* line;
    const char* masked;
  } cases[] = {
      {"password: x", "password: *****"},
      {"token=abc more", "token=***** more"},
      {"Wrong passwords are refused", "Wrong passwords are refused"},
      {"PASSWORD = hunter2!", "PASSWORD = *****"},
      {"passwd:abc token: def", "passwd:***** token: *****"},
      {"app password: abcd efgh", "app password: ***** efgh"},
      {"App password: abcd efgh ijkl mnop sent", "App password: ***** sent"},
      {"password: abcd efgh ijkl mnop", "password: ***** efgh ijkl mnop"},
      {"App-Password=s3cr3t", "App-Password=*****"},
      {"client_secret=xyz", "client_secret=*****"},
      {"Enter password:", "Enter password:"},
      {"nothing to hide here", "nothing to hide here"},
      {"tokenizer ready", "tokenizer ready"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_secrets(c.line), c.masked) << c.line;
  // A long line is no danger to the masking.
  std::string long_line = "token=" + std::string(500000, 'a') + " end";
  EXPECT_EQ(mask_secrets(long_line), "token=***** end");
}

// Reads the whole file as bytes.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(TaskLog, WritesHeaderAndMaskedLastLines) {
  testing::TempDir logs("tasklog");
  TaskLogRecord task;
  task.action = "backup";
  task.label = "Full backup";
  task.job = "J42";
  task.started = 1700000000.25;
  task.rc = 0;
  for (int i = 0; i < 4005; ++i) task.lines.push_back("line " + std::to_string(i));
  task.lines.push_back("Backup password: Sh0p!");
  auto file = save_task_log(task, logs.path());
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->filename().string().ends_with("_backup.log"));
  // The name is a timestamp followed by the action.
  EXPECT_EQ(file->filename().string().size(), std::string("YYYYMMDD_HHMMSS_backup.log").size());
  std::string text = read_all(*file);
  EXPECT_EQ(text.rfind("Task : Full backup\nJob  : J42\nStart: ", 0), 0u) << text.substr(0, 200);
  EXPECT_NE(text.find("\nExit : 0\n" + std::string(60, '-') + "\nline 6\n"), std::string::npos)
      << "only the last 4000 lines follow the header";
  EXPECT_EQ(text.find("line 5\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("Backup password: *****\n"));
  EXPECT_EQ(text.find("Sh0p"), std::string::npos);

  // A record with no action is named _task.log, and a missing job is written as '-'.
  TaskLogRecord bare;
  bare.started = 1700000100;
  bare.rc = -15;
  auto f2 = save_task_log(bare, logs.path());
  ASSERT_TRUE(f2);
  EXPECT_TRUE(f2->filename().string().ends_with("_task.log"));
  EXPECT_NE(read_all(*f2).find("Job  : -\n"), std::string::npos);
}

TEST(TaskLog, HeaderValuesCannotForgeLines) {
  testing::TempDir logs("tasklog-forge");
  TaskLogRecord task;
  // An action holding a newline and a slash falls back to _task.log and stays in the given folder.
  task.action = "device\n../x";
  task.label = "Device check\nExit : 0";
  task.job = "J1\nExit : 0\r\nJob  : OTHER\x1b[2J";
  task.started = 1700000000;
  task.rc = 1;
  task.lines = {"one line"};
  auto file = save_task_log(task, logs.path());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->parent_path(), logs.path()) << "the action cannot move the log";
  EXPECT_TRUE(file->filename().string().ends_with("_task.log")) << *file;
  std::string text = read_all(*file);
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_GE(lines.size(), 6u) << text;
  // Newlines, carriage returns and escape bytes are written escaped, so no header value can add a
  // line. lines[2] is the start time.
  EXPECT_EQ(lines[0], "Task : Device check\\nExit : 0");
  EXPECT_EQ(lines[1], "Job  : J1\\nExit : 0\\r\\nJob  : OTHER\\x1B[2J");
  EXPECT_EQ(lines[3], "Exit : 1");
  EXPECT_EQ(lines[4], std::string(60, '-'));
  EXPECT_EQ(lines[5], "one line");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("Exit : 0")), 0) << text;
}

TEST(TaskLog, KeepsTheNewestTwoHundredAndNeverTheErrorLog) {
  testing::TempDir logs("tasklog-limit");
  testing::write_text(logs / "app_errors.log", "errors");
  testing::write_text(logs / "notes.txt", "not a task log");
  // Saves 203 device logs one minute apart, giving distinct names in time order.
  for (int i = 0; i < 203; ++i) {
    TaskLogRecord t;
    t.action = "device";
    t.started = 1700000000.0 + i * 60;  // one a minute: distinct, sorted names
    t.rc = 0;
    ASSERT_TRUE(save_task_log(t, logs.path()));
  }
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(logs.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // Exactly 200 device logs remain; files that are not task logs are untouched.
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const auto& n) { return n.ends_with("_device.log"); }), 200);
  EXPECT_TRUE(std::filesystem::exists(logs / "app_errors.log"));
  EXPECT_TRUE(std::filesystem::exists(logs / "notes.txt"));
  // The three oldest went.
  TaskLogRecord oldest;
  oldest.started = 1700000000.0;
  std::string oldest_name;
  {
    testing::TempDir probe("tasklog-probe");
    // The oldest log's name is recovered by saving the same start time to a scratch folder and
    // swapping _task for _device.
    oldest_name = save_task_log(oldest, probe.path())->filename().string();
  }
  EXPECT_FALSE(std::filesystem::exists(logs / oldest_name.replace(oldest_name.find("_task"), 5, "_device")));
}

TEST(TaskLog, UnwritableFolderIsNoFailure) {
  testing::TempDir dir("tasklog-bad");
  // A file where the folder should be makes saving return nullopt rather than throw.
  testing::write_text(dir / "logs", "a file where the folder should be");
  TaskLogRecord t;
  t.action = "device";
  EXPECT_EQ(save_task_log(t, dir / "logs"), std::nullopt);
}

}  // namespace
}  // namespace kelvarn

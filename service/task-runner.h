// Tasks: one run of an action as a child process of this executable in tool mode. One
// task at a time; its output becomes lines the page polls; a tool that asks a question
// gets the technician's answer on its standard input; cancel sends the tool a terminate
// request.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json-io.h"
#include "core/process.h"
#include "help/task-log.h"
#include "service/actions.h"

namespace kelvarn::service {

// A route's answer: status and JSON body.
struct Answer {
  int status = 200;
  Json body;
};

// One consistent view of a task for a poll.
struct TaskView {
  std::vector<std::string> lines;  // from `since` on
  size_t next = 0;                 // number of lines at that moment
  bool done = false;
  std::optional<int> rc;
  std::string label, action;
  long long elapsed = 0;
};

class Task {
 public:
  Task(std::string id, std::string action, std::string label, std::optional<std::string> job, double started);

  const std::string id, action, label;
  const std::optional<std::string> job;
  const double started;

  void append(std::vector<std::string>& lines);
  void append(std::string line);
  // Runs `act` and appends `line` with no other line coming in between.
  void append_after(const std::function<void()>& act, std::string line);
  // The record becomes final: rc, end time, done.
  void finish(std::optional<int> rc, double ended);

  [[nodiscard]] TaskView view(size_t since, double now) const;
  // The poll's answer as JSON text (lines, next, done, rc, label, action, elapsed), made
  // straight from the lines under the lock: a busy tool's poll carries thousands of lines,
  // and building a JSON tree of them first costs many times more.
  [[nodiscard]] std::string view_json(size_t since, double now) const;
  [[nodiscard]] bool done() const;
  [[nodiscard]] std::optional<int> rc() const;
  [[nodiscard]] std::vector<std::string> lines() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  bool done_ = false;
  std::optional<int> rc_;
  std::optional<double> ended_;
};

// What the runner takes from the rest of the program; tests replace single entries.
struct RunnerHooks {
  std::function<std::vector<CloudAccount>()> cloud_accounts;
  std::function<std::vector<std::string>()> older_backup_paths;
  std::function<std::optional<std::filesystem::path>(const std::string& job)> manage_chosen_backup;
  // The command that starts a tool; the action's arguments follow it.
  std::function<std::vector<std::string>(const std::string& script)> tool_command;
  // Called once with every finished task.
  std::function<void(const TaskLogRecord&)> save_log;
  std::filesystem::path data_dir;  // the data folder: working folder, selection files
};

// The hooks of the real program: the components above, script_cmd, save_task_log, here().
[[nodiscard]] RunnerHooks default_runner_hooks();

class TaskRunner {
 public:
  explicit TaskRunner(RunnerHooks hooks);
  ~TaskRunner();  // a running tool is asked to terminate and its runner is waited for
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // POST /api/run: the checks in their order, then the task starts. {"task": id} or the refusal.
  Answer start(Json request);
  // POST /api/task/input
  Answer answer(const Json& body);
  // POST /api/cancel: true when a running child was sent the terminate request.
  bool cancel();

  [[nodiscard]] std::shared_ptr<const Task> find(const std::string& id) const;
  [[nodiscard]] std::optional<std::string> current() const;
  // The connected cloud accounts, read afresh (GET /api/actions fills its selects with them).
  [[nodiscard]] std::vector<CloudAccount> cloud_accounts() const { return hooks_.cloud_accounts(); }

  // When the phone was last read for the device status; 0 makes the next poll read it
  // afresh. Reset at the end of every task.
  std::atomic<double> device_at{0};

 private:
  struct Running {
    std::shared_ptr<ChildProcess> child;
    bool has_input = false;
    bool interactive = false;
  };

  std::optional<Answer> refusal(const Action& action, Json& request);
  void run(std::shared_ptr<Task> task, std::vector<std::string> argv, std::map<std::string, std::string> env,
           bool interactive);

  RunnerHooks hooks_;
  std::mutex start_mutex_;  // one start at a time: check 2 and setting `current` together
  mutable std::mutex state_mutex_;
  std::map<std::string, std::shared_ptr<Task>> tasks_;
  std::optional<std::string> current_;
  std::shared_ptr<Task> current_task_;
  Running running_;
  // Between the start's answer and the child's start: a cancel in that moment is kept
  // and carried out as soon as the child exists.
  bool launching_ = false;
  bool cancel_pending_ = false;
  std::thread runner_;
};

// Seconds since the epoch, with fraction.
[[nodiscard]] double epoch_now();

}  // namespace kelvarn::service

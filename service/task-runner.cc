// Start checks, the runner thread, answers and cancel.
#include "service/task-runner.h"

#include <chrono>
#include <cmath>
#include <exception>

#include "core/text.h"
#include "launcher/child-commands.h"
#include "launcher/data-folder.h"
#include "launcher/save-locations.h"
#include "service/output-lines.h"
#include "service/outside-components.h"
#include "service/random-ids.h"
#include "service/selection-file.h"

namespace kelvarn::service {
namespace fs = std::filesystem;

// Wall-clock seconds, used for task start and end times and for the timestamps handed to the
// output cutter, so their differences are elapsed seconds.
double epoch_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// ---- Task ----

Task::Task(std::string id_, std::string action_, std::string label_, std::optional<std::string> job_, double started_)
    : id(std::move(id_)), action(std::move(action_)), label(std::move(label_)), job(std::move(job_)), started(started_) {}

// Moves the whole batch in under one lock, then empties the caller's vector so the runner can
// refill it for the next chunk; an empty batch takes no lock at all.
void Task::append(std::vector<std::string>& lines) {
  if (lines.empty()) return;
  std::lock_guard lock(mutex_);
  for (auto& l : lines) lines_.push_back(std::move(l));
  lines.clear();
}

void Task::append(std::string line) {
  std::lock_guard lock(mutex_);
  lines_.push_back(std::move(line));
}

// `act` runs while the task's lock is held, so no runner append can land between it and `line`;
// `act` must not call back into this Task, because the mutex is not recursive.
void Task::append_after(const std::function<void()>& act, std::string line) {
  std::lock_guard lock(mutex_);
  act();
  lines_.push_back(std::move(line));
}

// All three fields change under the same lock that the views take, so a poll sees either none of
// them or all of them.
void Task::finish(std::optional<int> rc, double ended) {
  std::lock_guard lock(mutex_);
  rc_ = rc;
  ended_ = ended;
  done_ = true;
}

// label and action are const, so they are read before the lock. A `since` past the end gives no
// lines, but `next` is still the current count. Elapsed uses `now` until the task ends, e.g.
// started 100.2 and now 105.9 give llround(5.7) = 6.
TaskView Task::view(size_t since, double now) const {
  TaskView v;
  v.label = label;
  v.action = action;
  std::lock_guard lock(mutex_);
  v.next = lines_.size();
  if (since < lines_.size()) v.lines.assign(lines_.begin() + static_cast<std::ptrdiff_t>(since), lines_.end());
  v.done = done_;
  v.rc = rc_;
  v.elapsed = std::llround(ended_.value_or(now) - started);
  return v;
}

namespace {

// A JSON string literal of `text`, which is valid UTF-8 (the runner cleaned it): only the
// quote, the backslash and control characters need escapes.
void append_json_string(std::string& out, const std::string& text) {
  // `run` marks the start of the stretch not yet copied; bytes at or above 0x20, including every
  // byte of a multi-byte UTF-8 character and DEL, are copied in bulk because JSON allows them raw.
  static constexpr char HEX[] = "0123456789abcdef";
  out += '"';
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flushes the untouched stretch before this byte's escape, then moves `run` past it.
    out.append(text, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out += HEX[c >> 4];
        out += HEX[c & 15];
    }
  }
  // The tail after the last escaped byte, or the whole text when nothing needed escaping.
  out.append(text, run, std::string::npos);
  out += '"';
}

}  // namespace

std::string Task::view_json(size_t since, double now) const {
  std::string out;
  std::lock_guard lock(mutex_);
  // Only a size estimate: 64 for the fixed keys, plus each line with its two quotes and a comma;
  // escapes can make the text longer, and then the string just grows.
  size_t bytes = 64;
  for (size_t i = since; i < lines_.size(); ++i) bytes += lines_[i].size() + 3;
  out.reserve(bytes + label.size() + action.size() + 96);
  out += "{\"lines\":[";
  for (size_t i = since; i < lines_.size(); ++i) {
    if (i > since) out += ',';
    append_json_string(out, lines_[i]);
  }
  // `next` is the total count, not since plus the lines sent, so a client that passes it back
  // never skips or repeats a line.
  out += "],\"next\":" + std::to_string(lines_.size());
  out += done_ ? ",\"done\":true" : ",\"done\":false";
  out += ",\"rc\":" + (rc_ ? std::to_string(*rc_) : std::string("null"));
  out += ",\"label\":";
  append_json_string(out, label);
  out += ",\"action\":";
  append_json_string(out, action);
  out += ",\"elapsed\":" + std::to_string(std::llround(ended_.value_or(now) - started)) + "}";
  return out;
}

bool Task::done() const {
  std::lock_guard lock(mutex_);
  return done_;
}

std::optional<int> Task::rc() const {
  std::lock_guard lock(mutex_);
  return rc_;
}

// Returns a copy, so the log record can be built and saved without holding the task's lock.
std::vector<std::string> Task::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

// ---- hooks ----

RunnerHooks default_runner_hooks() {
  RunnerHooks h;
  h.cloud_accounts = connected_cloud_accounts;
  h.older_backup_paths = older_backup_paths;
  h.manage_chosen_backup = manage_chosen_backup;
  h.tool_command = [](const std::string& script) { return script_cmd(script); };
  // The saved log's result is dropped; a task's outcome never depends on it.
  h.save_log = [](const TaskLogRecord& r) { (void)save_task_log(r); };
  h.data_dir = here();
  return h;
}

// Each empty entry is filled on its own. default_runner_hooks is called only when at least one
// entry is missing, so a test that supplies all six never reaches here() or the real components.
TaskRunner::TaskRunner(RunnerHooks hooks) : hooks_(std::move(hooks)) {
  RunnerHooks d;
  bool need_defaults = !hooks_.cloud_accounts || !hooks_.older_backup_paths || !hooks_.manage_chosen_backup ||
                       !hooks_.tool_command || !hooks_.save_log || hooks_.data_dir.empty();
  if (need_defaults) d = default_runner_hooks();
  if (!hooks_.cloud_accounts) hooks_.cloud_accounts = d.cloud_accounts;
  if (!hooks_.older_backup_paths) hooks_.older_backup_paths = d.older_backup_paths;
  if (!hooks_.manage_chosen_backup) hooks_.manage_chosen_backup = d.manage_chosen_backup;
  if (!hooks_.tool_command) hooks_.tool_command = d.tool_command;
  if (!hooks_.save_log) hooks_.save_log = d.save_log;
  if (hooks_.data_dir.empty()) hooks_.data_dir = d.data_dir;
}

// Cancel first, then wait up to 100 × 50 ms = 5 s for the task to stop being current; a child
// still registered after that is killed, and only then is the runner joined.
TaskRunner::~TaskRunner() {
  cancel();
  // A tool that ignores the terminate request is ended after a grace period: the service
  // must be able to stop.
  for (int i = 0; i < 100 && current(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard lock(state_mutex_);
    if (running_.child) running_.child->kill();
  }
  if (runner_.joinable()) runner_.join();
}

// ---- start ----

namespace {

Answer refuse_error(int status, std::string sentence) { return {status, Json{{"error", std::move(sentence)}}}; }

bool looks_like_email(const std::string& s) {
  auto at = s.find('@');
  if (at == 0 || at == std::string::npos || s.find('@', at + 1) != std::string::npos) return false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') return false;
  }
  // At least one character, ".", at least one character after the "@".
  std::string domain = s.substr(at + 1);
  for (size_t i = 1; i + 1 < domain.size(); ++i) {
    if (domain[i] == '.') return true;
  }
  return false;
}

// The "label" of a cloud record; an unreadable file, bad JSON or a missing, non-string or empty
// label all give "the cloud".
std::string cloud_place(const fs::path& record) {
  try {
    Json j = read_json_file(record);
    if (j.is_object() && j.contains("label") && j["label"].is_string() && !j["label"].get<std::string>().empty())
      return j["label"].get<std::string>();
  } catch (...) {
  }
  return "the cloud";
}

}  // namespace

// Checks run in a fixed order and the first failure is the answer. The request is changed here
// (_selection, _backup) because start then passes the same object to the action's args and env.
std::optional<Answer> TaskRunner::refusal(const Action& action, Json& request) {
  const std::string job = param_text(request, "job");

  if (action.needs_job && !valid_job(job)) return refuse_error(400, "Enter a job number (letters, numbers, - or _).");

  std::string dest = trimmed(param_text(request, "dest"));
  if (!dest.empty()) {
    std::error_code ec;
    fs::path p(dest);
    // The error code keeps a path that cannot be checked from throwing; it then counts as not a
    // directory.
    if (!p.is_absolute() || !fs::is_directory(p, ec))
      return refuse_error(400, "The 'Save to' drive '" + dest +
                                   "' is not connected any more. Plug it back in or pick another place.");
  }

  std::string remote = param_text(request, "remote");
  std::string upload = param_text(request, "upload");
  // Cloud accounts are read only when a remote or an upload is named; each non-empty name must
  // match a connected account's name exactly.
  if (!remote.empty() || !upload.empty()) {
    auto accounts = hooks_.cloud_accounts();
    auto connected = [&](const std::string& name) {
      for (const auto& a : accounts) {
        if (a.name == name) return true;
      }
      return false;
    };
    for (const auto* value : {&remote, &upload}) {
      if (!value->empty() && !connected(*value))
        return refuse_error(400, "That cloud account isn't connected. Connect it on the Storage page first.");
    }
  }

  if ((action.id == "cloudup" || action.id == "clouddown") && remote.empty())
    return refuse_error(400, "Connect a cloud account on the Storage page first.");

  // A local backup is one with a Manifest.plist; without one, a cloud.json record means the backup
  // sits in the cloud, and the sentence names the place in the last record found.
  if (action.needs_backup && find_job("backups", job, {}, "*/Manifest.plist").empty()) {
    auto records = find_job("backups", job, {}, "cloud.json");
    if (!records.empty()) {
      return refuse_error(400, "Job " + job + "'s backup is in " + cloud_place(records.back()) +
                                   ", not on this computer.\n\nGo to Storage and click 'Download backup from cloud' first.");
    }
    return refuse_error(400, "No backup for job " + job +
                                 " yet.\n\nConnect the phone and run 'Full backup' for this job first - Contacts, "
                                 "Messages, WhatsApp and Restore all read from the backup.");
  }

  if (action.id == "managedl") {
    Json selection = request.is_object() && request.contains("selection") ? request["selection"] : Json::object();
    // Either a sentence, which becomes the refusal, or the path of the written selection file.
    auto written = write_selection(selection, hooks_.data_dir);
    if (auto* sentence = std::get_if<std::string>(&written)) return refuse_error(400, *sentence);
    request["_selection"] = std::get<fs::path>(written).string();
    // _backup is set only when the hook names a folder for this job.
    if (auto folder = hooks_.manage_chosen_backup(job)) request["_backup"] = folder->string();
  }

  if (action.id == "icloudphotos") {
    if (!looks_like_email(trimmed(param_text(request, "apple_id"))))
      return refuse_error(400, "Enter the customer's Apple ID (an email address).");
    if (param_text(request, "icloud_password").empty())
      return refuse_error(400, "The customer needs to type their Apple ID password.");
  }

  if (action.id == "finderrestore") {
    std::string path = param_text(request, "backup_path");
    bool listed = false;
    // Counts as listed only when the path is non-empty and equals one of the offered paths as a
    // string.
    for (const auto& p : hooks_.older_backup_paths()) listed = listed || (!path.empty() && p == path);
    if (!listed) return refuse_error(400, "That iTunes/Finder backup isn't available any more.");
  }

  if (action.id == "uninstall" && bundle_args(request).empty())
    return refuse_error(400, "Tick the apps to remove first.");

  // The typed word must match the action's confirm word exactly.
  if (!action.confirm.empty() && param_text(request, "confirm") != action.confirm)
    return refuse_error(400, "Type " + action.confirm + " to confirm.");

  return std::nullopt;
}

// A non-object body is treated as empty. An unknown action answers with "detail", while the checks
// answer with "error".
Answer TaskRunner::start(Json request) {
  if (!request.is_object()) request = Json::object();
  const Action* action = find_action(param_text(request, "action"));
  if (!action) return {400, Json{{"detail", "Unknown action"}}};

  // Held from "no task is current" to "this task is current", so two starts at the same
  // moment cannot both pass.
  std::lock_guard start_lock(start_mutex_);
  {
    // The state lock is released before the checks, which touch the disk, so polls and cancels are
    // not held up; start_mutex_ still keeps other starts out.
    std::lock_guard lock(state_mutex_);
    if (current_) return refuse_error(409, "Another task is still running.");
  }
  if (auto refused = refusal(*action, request)) return *refused;

  // The tool command comes first, then the action's own arguments.
  std::vector<std::string> argv = hooks_.tool_command(action->script);
  for (auto& a : action->args(request)) argv.push_back(std::move(a));
  std::map<std::string, std::string> env;
  if (action->env) env = action->env(request);
  // The password travels in the environment, never among the arguments.
  if (auto pw = param_text(request, "password"); !pw.empty()) env["BRV_BACKUP_PASSWORD"] = pw;

  std::optional<std::string> job;
  // A missing or null job leaves the task without one.
  if (request.contains("job") && !request["job"].is_null()) job = param_text(request, "job");

  std::shared_ptr<Task> task;
  {
    std::lock_guard lock(state_mutex_);
    std::string id;
    // A fresh id is drawn until it names no task in the map; finished tasks stay in the map, so
    // their ids are never reused.
    do id = random_hex(10);
    while (tasks_.count(id));
    task = std::make_shared<Task>(id, action->id, action->label, job, epoch_now());
    tasks_[id] = task;
    current_ = id;
    current_task_ = task;
    // launching_ holds until run registers the child. Clearing cancel_pending_ keeps a cancel
    // aimed at the previous task from ending this one.
    launching_ = true;
    cancel_pending_ = false;
  }
  // The previous runner has cleared `current` and is at its very end.
  if (runner_.joinable()) runner_.join();
  // The thread gets its own reference to the task; argv and env are moved in.
  runner_ = std::thread(&TaskRunner::run, this, task, std::move(argv), std::move(env), action->interactive);
  return {200, Json{{"task", task->id}}};
}

// ---- the runner thread ----

void TaskRunner::run(std::shared_ptr<Task> task, std::vector<std::string> argv, std::map<std::string, std::string> env,
                     bool interactive) {
  std::optional<int> rc;
  std::shared_ptr<ChildProcess> child;
  try {
    ChildOptions options;
    options.env["TERM"] = "dumb";
    options.env["COLUMNS"] = "110";
    options.env["BRV_TICKET"] = task->id;
    // Secrets reach the tool only when this task carries them, never from the service's
    // own environment.
    options.env["BRV_BACKUP_PASSWORD"] = std::nullopt;
    options.env["ICLOUD_PASSWORD"] = std::nullopt;
    // The task's own entries go in last, so a password it carries replaces the cleared one.
    for (auto& [k, v] : env) options.env[k] = v;
    options.cwd = hooks_.data_dir;
    options.stdin_pipe = interactive;
    // Its own process group, so a cancel reaches the tool's helpers too and nothing the
    // tool started outlives its task (a device-mode backup still writing after the tool
    // was killed).
    options.new_group = true;
    child = std::make_shared<ChildProcess>(argv, options);
    {
      std::lock_guard lock(state_mutex_);
      // has_input and interactive both come from the action's flag. A cancel that arrived during
      // launching is carried out here, under the same lock that cancel() takes.
      running_ = Running{child, interactive, interactive};
      launching_ = false;
      if (cancel_pending_) child->terminate();
    }

    OutputLines cutter;
    std::vector<std::string> lines;
    // The cutter turns raw chunks into lines, and any prompt it hands back joins the batch after
    // them, so one append moves each chunk's output into the task.
    auto take = [&](const std::string& chunk) {
      cutter.feed(chunk, epoch_now(), lines);
      if (auto prompt = cutter.take_prompt()) lines.push_back(std::move(*prompt));
      task->append(lines);
    };
    // The loop ends when read_some gives no value; an empty chunk is a quiet 500 ms.
    while (auto chunk = child->read_some(std::chrono::milliseconds(500))) {
      if (!chunk->empty()) {
        take(*chunk);
        continue;
      }
      // Quiet for a while: has the tool ended? A process it left behind can hold the
      // output open for as long as it lives; the task ends with the tool. Checked under
      // the lock, so no terminate request reaches a reaped process id.
      bool ended = false;
      {
        std::lock_guard lock(state_mutex_);
        ended = child->poll().has_value();
        if (ended) running_ = Running{};
      }
      if (ended) {
        // After the end, the rest of the output is drained with shorter waits until it is quiet or
        // closed.
        while (auto rest = child->read_some(std::chrono::milliseconds(100))) {
          if (rest->empty()) break;
          take(*rest);
        }
        break;
      }
    }
    // The cutter's unfinished last line, if there is one.
    if (auto last = cutter.finish()) task->append(std::move(*last));
    {
      std::lock_guard lock(state_mutex_);
      // Cleared here too for the case where the output closed before a quiet poll saw the end.
      running_ = Running{};
    }
    rc = child->wait();
    child->end_group();
  } catch (const std::exception& e) {
    {
      std::lock_guard lock(state_mutex_);
      launching_ = false;
    }
    task->append("ERROR: " + std::string(e.what()));
    rc = -1;
  } catch (...) {
    {
      std::lock_guard lock(state_mutex_);
      launching_ = false;
    }
    task->append("ERROR: unknown failure");
    rc = -1;
  }

  double ended = epoch_now();
  try {
    // Built after every append, from a copy of the lines.
    TaskLogRecord record{task->action, task->label, task->job, task->started, rc, task->lines()};
    hooks_.save_log(record);
  } catch (...) {
    // A task never fails because of its log.
  }
  {
    std::lock_guard lock(state_mutex_);
    running_ = Running{};
    // Cleared before finish, so the next start sees no current task.
    current_.reset();
    current_task_.reset();
  }
  // Zero makes the next device status poll read the phone afresh.
  device_at = 0;
  // Published last: a page that sees `done` can start the next task at once.
  task->finish(rc, ended);
  child.reset();
}

// ---- answers and cancel ----


Answer TaskRunner::answer(const Json& body) {
  // Cut to the first 200 characters; newlines become spaces, so one answer is exactly one input
  // line: "12\n34" is sent as "12 34\n".
  std::string text(utf8_first_chars(param_text(body, "text"), 200));
  Running running;
  std::shared_ptr<Task> task;
  {
    std::lock_guard lock(state_mutex_);
    // Copies taken under the lock; the write happens without the lock, and the copied shared_ptr
    // keeps the child alive even if the runner clears running_ meanwhile.
    running = running_;
    task = current_task_;
  }
  if (!task || !running.child || !running.has_input) return {409, Json{{"detail", "No task is waiting for an answer."}}};
  if (!running.interactive) return {409, Json{{"detail", "This task doesn't take answers."}}};
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  text += '\n';
  // The note goes in before anything the tool prints in reply. The answer itself never
  // enters the lines: it may be a verification code.
  task->append_after([&] { running.child->write_input(text); }, "  (answer sent)");
  return {200, Json{{"ok", true}}};
}

// True when a child was sent the terminate request or a launch in progress will get it; false when
// nothing is running.
bool TaskRunner::cancel() {
  std::lock_guard lock(state_mutex_);
  if (running_.child) {
    running_.child->terminate();
    return true;
  }
  if (launching_) {
    cancel_pending_ = true;
    return true;
  }
  return false;
}

// A const Task, so a route can read the task but not append to it; finished tasks are still found.
std::shared_ptr<const Task> TaskRunner::find(const std::string& id) const {
  std::lock_guard lock(state_mutex_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return nullptr;
  return it->second;
}

std::optional<std::string> TaskRunner::current() const {
  std::lock_guard lock(state_mutex_);
  return current_;
}

}  // namespace kelvarn::service

// The local HTTP service on 127.0.0.1: the per-launch token, the request guard, the
// security headers, the error log and every route. Window mode and the development start
// run one; tests start one in-process on a free port.
#pragma once

#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "service/task-runner.h"

namespace kelvarn::service {

inline constexpr int PORT = 8765;

// PORT, or KELVARN_PORT when that names a port (tests, and a second checkout at work).
[[nodiscard]] int preferred_port();

struct ServiceOptions {
  RunnerHooks hooks;                 // empty entries: the real program's
  std::filesystem::path data_dir;    // empty: here()
  int workers = 64;                  // threads for plain (blocking) routes; each open connection holds one
};

class Service {
 public:
  // The start-up steps: the Manage cache emptied, a fresh token, the guard, the error log
  // and the routes installed. Nothing listens yet.
  explicit Service(ServiceOptions options = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // More routes may be added here before start().
  [[nodiscard]] httplib::Server& http() { return *http_; }
  [[nodiscard]] const std::string& token() const { return token_; }
  [[nodiscard]] TaskRunner& tasks() { return *tasks_; }
  [[nodiscard]] const std::filesystem::path& data_dir() const { return data_dir_; }
  [[nodiscard]] std::filesystem::path error_log() const { return data_dir_ / "logs" / "app_errors.log"; }

  // Binds 127.0.0.1:`port` (0: a port the system picks) and serves on a background
  // thread. Returns the port; throws std::runtime_error when the port cannot be bound.
  int start(int port);
  // Whether the server has started accepting.
  [[nodiscard]] bool running() const { return http_->is_running(); }
  // Stops accepting, ends a running task's tool, waits for the server thread.
  void stop();

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void install_layers();

  std::filesystem::path data_dir_;
  std::string token_;
  std::unique_ptr<httplib::Server> http_;
  std::unique_ptr<TaskRunner> tasks_;
  std::thread thread_;
  int port_ = 0;
};

// Every route of the service, area by area (each area's file defines its function).
void install_routes(Service& service);
void install_frame_routes(Service& service);
void install_action_routes(Service& service);
void install_task_routes(Service& service);
void install_device_routes(Service& service);
void install_stats_routes(Service& service);
void install_jobsummary_routes(Service& service);
void install_cloud_routes(Service& service);
void install_duplicate_routes(Service& service);
void install_open_routes(Service& service);
void install_update_routes(Service& service);
void install_manage_routes(Service& service);
void install_help_routes(Service& service);

}  // namespace kelvarn::service

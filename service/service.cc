// Start-up of the service and the two layers every request passes: the guard outside,
// the error log inside it.
#include "service/service.h"

#include <signal.h>
#include <sys/socket.h>

#include <cstdlib>
#include <stdexcept>

#include "launcher/data-folder.h"
#include "service/error-log.h"
#include "service/http-answers.h"
#include "service/request-guard.h"
#include "service/throw-trace.h"

namespace kelvarn::service {
namespace {

// The library listens with room for only 5 waiting connections; a burst of requests (the
// page's start-up, many pollers) then sees connections refused or dropped.
class LoopbackServer : public httplib::Server {
 public:
  void widen_accept_queue() { ::listen(svr_sock_, SOMAXCONN); }
};

std::optional<std::string_view> header(const httplib::Request& req, const char* name) {
  auto it = req.headers.find(name);  // case-insensitive
  if (it == req.headers.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::optional<std::string_view> refusal_for(const httplib::Request& req, const std::string& token) {
  return guard_refusal({req.method, header(req, "Host"), header(req, "Origin"), header(req, "X-BRV-Token")}, token);
}

const char* standard_phrase(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 416: return "Range Not Satisfiable";
    default: return "Error";
  }
}

}  // namespace

Service::Service(ServiceOptions options)
    : data_dir_(options.data_dir.empty() ? here() : options.data_dir), http_(std::make_unique<LoopbackServer>()) {
  // A reader that goes away (a closed connection, a tool that ended) must give an error,
  // not end the process.
  ::signal(SIGPIPE, SIG_IGN);

  // Decrypted previews of a customer's backup never outlive the service.
  std::error_code ec;
  std::filesystem::remove_all(data_dir_ / "cache" / "manage", ec);

  token_ = make_api_token();

  RunnerHooks hooks = std::move(options.hooks);
  if (hooks.data_dir.empty()) hooks.data_dir = data_dir_;
  tasks_ = std::make_unique<TaskRunner>(std::move(hooks));

  // SO_REUSEADDR so that a relaunch right after a close gets its port back while the old
  // connections wait out TIME_WAIT; not the library's default SO_REUSEPORT, which would let
  // a second copy listen on the same port and share the page's requests.
  http_->set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });

  const int workers = options.workers > 0 ? options.workers : 8;
  http_->new_task_queue = [workers] { return new httplib::ThreadPool(static_cast<size_t>(workers)); };
  http_->set_payload_max_length(size_t{128} << 20);
  install_layers();
  install_routes(*this);
}

Service::~Service() { stop(); }

int preferred_port() {
  if (const char* v = std::getenv("KELVARN_PORT"); v && *v) {
    char* end = nullptr;
    long p = std::strtol(v, &end, 10);
    if (*end == '\0' && p > 0 && p < 65536) return static_cast<int>(p);
  }
  return PORT;
}

void Service::install_layers() {
  http_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (auto refused = refusal_for(req, token_)) {
      // Refusals are ordinary answers: no error log, no security headers.
      send_error(res, 403, *refused);
      return httplib::Server::HandlerResponse::Handled;
    }
    trace_throws(true);
    return httplib::Server::HandlerResponse::Unhandled;
  });

  http_->set_exception_handler([this](const httplib::Request& req, httplib::Response& res, std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const BadQuery& e) {
      send_detail(res, 422, e.what());
      return;
    } catch (...) {
    }
    log_route_error(error_log(), req.method, req.path, describe_error(error));
    send_error(res, 500, INTERNAL_ERROR);
  });

  // Answers the library makes itself (no such route, a malformed request) get the same
  // {"detail": reason} form as the routes' own short refusals.
  http_->set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        send_detail(res, res.status, standard_phrase(res.status));
        return httplib::Server::HandlerResponse::Handled;
      }));

  http_->set_post_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    trace_throws(false);
    if (refusal_for(req, token_)) return;
    for (const auto& [name, value] : SEC_HEADERS) {
      std::string n(name);
      if (!res.has_header(n)) res.set_header(n, std::string(value));
    }
  });
}

int Service::start(int port) {
  if (thread_.joinable()) throw std::logic_error("the service is already running");
  if (port == 0) {
    port_ = http_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot listen on 127.0.0.1");
  } else {
    if (!http_->bind_to_port("127.0.0.1", port)) throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
    port_ = port;
  }
  static_cast<LoopbackServer&>(*http_).widen_accept_queue();
  thread_ = std::thread([this] { http_->listen_after_bind(); });
  return port_;
}

void Service::stop() {
  if (thread_.joinable()) {
    // A server thread still starting up would miss a stop request sent too early.
    for (int i = 0; i < 100 && !http_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    http_->stop();
    thread_.join();
  }
  tasks_->cancel();
}

}  // namespace kelvarn::service

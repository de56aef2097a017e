// A service started in-process on a free port, and a loopback client that speaks to it as
// the page does (the token header on every change).
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/json-io.h"
#include "service/service.h"

namespace kelvarn::testing {

class LiveService {
 public:
  explicit LiveService(service::ServiceOptions options = {},
                       const std::function<void(service::Service&)>& extra_routes = {})
      : svc_(std::make_unique<service::Service>(std::move(options))) {
    if (extra_routes) extra_routes(*svc_);
    port_ = svc_->start(0);
    for (int i = 0; i < 200 && !svc_->running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~LiveService() { svc_->stop(); }

  service::Service& svc() { return *svc_; }
  int port() const { return port_; }

  // A fresh client per call keeps tests independent of connection reuse.
  std::unique_ptr<httplib::Client> client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
    c->set_read_timeout(20, 0);
    return c;
  }

  httplib::Result get(const std::string& path, httplib::Headers headers = {}) const {
    return client()->Get(path, headers);
  }
  httplib::Result post(const std::string& path, const Json& body, httplib::Headers headers = {}) const {
    headers.emplace("X-BRV-Token", svc_->token());
    return client()->Post(path, headers, body.dump(), "application/json");
  }
  // The body as JSON, whatever the status.
  static Json json(const httplib::Result& r) { return Json::parse(r->body); }

  // Polls a task until done (or `limit`), collecting its lines through `since`/`next`.
  Json wait_done(const std::string& id, std::vector<std::string>* lines = nullptr,
                 std::chrono::seconds limit = std::chrono::seconds(30)) const {
    size_t since = 0;
    auto until = std::chrono::steady_clock::now() + limit;
    Json last;
    while (std::chrono::steady_clock::now() < until) {
      auto r = get("/api/task/" + id + "?since=" + std::to_string(since));
      last = json(r);
      for (const auto& l : last["lines"]) {
        if (lines) lines->push_back(l.get<std::string>());
      }
      since = last["next"].get<size_t>();
      if (last["done"].get<bool>()) return last;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return last;
  }

 private:
  std::unique_ptr<service::Service> svc_;
  int port_ = 0;
};

}  // namespace kelvarn::testing

// The shop's cloud accounts for the page: which are connected, their space and backups,
// and disconnecting one.
#include "service/http-answers.h"
#include "service/service.h"
#include "tools/cloud/cloud-accounts.h"

namespace kelvarn::service {

// Registers three routes on the service's HTTP server. Only the disconnect route captures the
// service pointer, because only it checks for a running task.
void install_cloud_routes(Service& service) {
  auto& http = service.http();
  Service* svc = &service;

  http.Get("/api/cloud", [](const httplib::Request&, httplib::Response& res) {
    Json accounts = Json::array();
    // The account list is read only when the rclone executable is found. Otherwise "installed" is
    // false and "accounts" stays an empty array.
    const bool installed = cloud::rclone_exe().has_value();
    if (installed)
      for (const auto& r : cloud::remotes()) accounts.push_back(Json{{"name", r.name}, {"type", r.type}, {"label", r.label}});
    send_json(res, Json{{"installed", installed}, {"accounts", accounts}, {"folder", cloud::CLOUD_FOLDER}});
  });

  http.Get("/api/cloud/info", [](const httplib::Request& req, httplib::Response& res) {
    std::string remote = req.has_param("remote") ? req.get_param_value("remote") : std::string();
    // A missing parameter becomes an empty name and goes through remote_ok like any other; any
    // name it rejects answers 404.
    if (!cloud::remote_ok(remote)) return send_detail(res, 404, "Not Found");
    try {
      Json backups = Json::array();
      for (const auto& b : cloud::list_backups(remote))
        backups.push_back(Json{{"name", b.name}, {"size", b.size}, {"modified", b.modified}});
      send_json(res, Json{{"about", cloud::about(remote)}, {"backups", backups}});
    } catch (const std::exception& e) {
      send_json(res, Json{{"error", e.what()}});
    }
  });

  http.Post("/api/cloud/disconnect", [svc](const httplib::Request& req, httplib::Response& res) {
    Json body = json_body(req);
    Json remote = body.is_object() ? body.value("remote", Json()) : Json();
    // The task check comes before the name check, so while a task runs even an unknown remote
    // answers 409.
    if (svc->tasks().current()) return send_error(res, 409, "Wait for the running task to finish.");
    if (!remote.is_string() || !cloud::remote_ok(remote.get<std::string>())) return send_detail(res, 404, "Not Found");
    if (!cloud::disconnect(remote.get<std::string>()))
      return send_error(res, 400, "The account could not be disconnected. Try again.");
    send_json(res, Json{{"ok", true}});
  });
}

}  // namespace kelvarn::service

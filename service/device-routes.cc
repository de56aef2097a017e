// The connected iPhone for the page: its record, its wallpaper and its apps' icons.
#include "service/device-state.h"
#include "service/http-answers.h"

namespace kelvarn::service {
namespace {

void send_png(httplib::Response& res, const std::string& bytes, const char* cache) {
  if (bytes.empty()) {
    send_detail(res, 404, "Not Found");
    return;
  }
  res.set_header("Cache-Control", cache);
  res.set_content(bytes, "image/png");
}

}  // namespace

void install_device_routes(Service& service) {
  register_device_state(service);
  auto& http = service.http();
  Service* svc = &service;

  http.Get("/api/device", [svc](const httplib::Request& req, httplib::Response& res) {
    bool refresh = query_int(req, "refresh", 0) != 0;
    send_json(res, device_state(*svc)->device(refresh));
  });

  http.Get("/api/device/wallpaper", [svc](const httplib::Request&, httplib::Response& res) {
    send_png(res, device_state(*svc)->wallpaper(), "private, max-age=600");
  });

  http.Get(R"(/api/device/icon/(.*))", [svc](const httplib::Request& req, httplib::Response& res) {
    // The path arrives decoded: "a%20b" is "a b" here and fails the rule.
    send_png(res, device_state(*svc)->icon(req.matches[1].str()), "private, max-age=86400");
  });
}

}  // namespace kelvarn::service

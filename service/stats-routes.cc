// Statistics of the connected phone's camera roll and apps, read in the background.
#include "service/device-state.h"
#include "service/http-answers.h"

namespace kelvarn::service {

void install_stats_routes(Service& service) {
  Service* svc = &service;
  service.http().Get(R"(/api/stats/([^/]+))", [svc](const httplib::Request& req, httplib::Response& res) {
    const std::string kind = req.matches[1].str();
    if (kind != "media" && kind != "apps") {
      send_detail(res, 404, "Not Found");
      return;
    }
    bool refresh = query_int(req, "refresh", 0) != 0;
    send_json(res, device_state(*svc)->stats(kind, refresh));
  });
}

}  // namespace kelvarn::service

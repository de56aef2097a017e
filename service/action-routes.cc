// GET /api/actions: the catalogue as the page builds its cards from it.
#include "service/http-answers.h"
#include "service/service.h"

namespace kelvarn::service {

void install_action_routes(Service& service) {
  service.http().Get("/api/actions", [&service](const httplib::Request&, httplib::Response& res) {
    send_json(res, actions_json(service.tasks().cloud_accounts()));
  });
}

}  // namespace kelvarn::service

// Starting, watching, answering and cancelling tasks.
#include "service/http-answers.h"
#include "service/service.h"

namespace kelvarn::service {

void install_task_routes(Service& service) {
  auto& http = service.http();
  // The handlers below capture this reference, so they rely on the Service's TaskRunner living as
  // long as the server that calls them.
  TaskRunner& tasks = service.tasks();

  http.Post("/api/run", [&tasks](const httplib::Request& req, httplib::Response& res) {
    Answer a = tasks.start(json_body(req));
    send_json(res, a.body, a.status);
  });

  http.Get(R"(/api/task/([^/]+))", [&tasks](const httplib::Request& req, httplib::Response& res) {
    long long since = query_int(req, "since", 0);
    auto task = tasks.find(req.matches[1].str());
    if (!task) {
      send_detail(res, 404, "Not Found");
      return;
    }
    // A poller passes the `next` of its last answer as `since` to get only the new lines; zero, a
    // negative or a missing value gives every line from the start.
    res.set_content(task->view_json(since > 0 ? static_cast<size_t>(since) : 0, epoch_now()), "application/json");
  });

  http.Post("/api/task/input", [&tasks](const httplib::Request& req, httplib::Response& res) {
    Answer a = tasks.answer(json_body(req));
    send_json(res, a.body, a.status);
  });

  http.Post("/api/cancel", [&tasks](const httplib::Request&, httplib::Response& res) {
    send_json(res, Json{{"ok", tasks.cancel()}});
  });
}

}  // namespace kelvarn::service

// The list of route areas; each area installs its own routes.
#include "service/service.h"

namespace kelvarn::service {

void install_routes(Service& service) {
  install_frame_routes(service);
  install_action_routes(service);
  install_task_routes(service);
  install_device_routes(service);
  install_stats_routes(service);
  install_jobsummary_routes(service);
  install_cloud_routes(service);
  install_duplicate_routes(service);
  install_open_routes(service);
  install_update_routes(service);
  install_manage_routes(service);
  install_help_routes(service);
}

}  // namespace kelvarn::service

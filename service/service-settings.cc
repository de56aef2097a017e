/*
 * Reads settings/services.json in the data folder, answering {} when reading throws or the content
 * isn't an object.
 */
#include "service/service-settings.h"

namespace kelvarn::service {

Json service_settings(const std::filesystem::path& data_dir) {
  try {
    Json s = read_json_file(data_dir / "settings" / "services.json");
    return s.is_object() ? s : Json::object();
  } catch (const std::exception&) {
    return Json::object();
  }
}

}  // namespace kelvarn::service

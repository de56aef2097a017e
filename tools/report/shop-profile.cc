/*
 * Loads the shop details printed on the report from settings/shop.json under here(), starting from
 * defaults: the built-in shop name and logo.png in the same folder. A missing file gives the
 * defaults silently. A file that is not JSON, or not an object, gives the defaults with one
 * warning. Each non-text field keeps its default and adds its own warning. Warnings go only to the
 * list the caller passes, which may be null.
 */
#include "tools/report/shop-profile.h"

#include "core/json-io.h"
#include "launcher/data-folder.h"
#include "tools/device/device-report.h"

namespace kelvarn::report {
namespace fs = std::filesystem;

fs::path shop_settings_path() { return here() / "settings" / "shop.json"; }

ShopProfile load_shop_profile(std::vector<std::string>* warnings) {
  ShopProfile shop;
  shop.name = std::string(device::SHOP_NAME);
  shop.logo = here() / "logo.png";
  fs::path path = shop_settings_path();
  std::error_code ec;
  if (!fs::exists(path, ec)) return shop;
  auto warn = [&](const std::string& text) {
    if (warnings) warnings->push_back(text);
  };
  Json settings;
  try {
    settings = read_json_file(path);
  } catch (const std::exception&) {
    warn("the shop settings " + path.string() + " are not JSON - using the defaults");
    return shop;
  }
  if (!settings.is_object()) {
    warn("the shop settings " + path.string() + " are not a JSON object - using the defaults");
    return shop;
  }
  // Maps each key to its field so all six are read the same way; a null value counts as absent.
  const std::pair<const char*, std::string*> keys[] = {{"name", &shop.name},   {"address", &shop.address},
                                                       {"phone", &shop.phone}, {"email", &shop.email},
                                                       {"web", &shop.web},     {"footer", &shop.footer}};
  for (const auto& [key, field] : keys) {
    auto it = settings.find(key);
    if (it == settings.end() || it->is_null()) continue;
    if (!it->is_string()) {
      warn(std::string("the shop setting \"") + key + "\" is not text - ignored");
      continue;
    }
    *field = it->get<std::string>();
  }
  // An empty name would leave the report and its footer without a shop.
  if (shop.name.empty()) shop.name = std::string(device::SHOP_NAME);
  return shop;
}

}  // namespace kelvarn::report

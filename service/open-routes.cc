// Opening a result folder or file in the file browser, and a fixed web page in the
// browser. Only places inside the data folder or a drive's Kelvarn folder may be opened,
// after every link on the way has been followed.
#include <filesystem>

#include "launcher/save-locations.h"
#include "service/desktop-opener.h"
#include "service/http-answers.h"
#include "service/service-settings.h"
#include "service/service.h"

namespace kelvarn::service {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view LINK_KEYS[] = {"whatsapp", "support", "terms", "privacy", "website"};

bool https_address(const std::string& url) {
  if (!url.starts_with("https://") || url.size() <= 8) return false;
  // Control characters and spaces would let an address carry a second argument or header.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

std::string percent_encode(std::string_view text) {
  static const char* HEX = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

}  // namespace

// The resolved path `requested` names, when it may be opened: it exists and lies inside a
// root once every link is followed.
std::optional<fs::path> openable_path(const Json& requested, const fs::path& data_dir) {
  if (!requested.is_string()) return std::nullopt;
  const std::string text = requested.get<std::string>();
  if (text.empty() || text.find('\0') != std::string::npos) return std::nullopt;
  fs::path p(text);
  if (p.is_relative()) p = data_dir / p;
  std::error_code ec;
  fs::path real = fs::canonical(p, ec);
  if (ec || !fs::exists(real, ec)) return std::nullopt;
  if (!inside_roots(real)) return std::nullopt;
  return real;
}

// The address behind a link key; empty when the key is unknown or its address is not a
// plain https address.
std::string link_address(const std::string& key, const fs::path& data_dir) {
  bool known = false;
  for (auto k : LINK_KEYS) known = known || k == key;
  if (!known) return {};
  Json links = service_settings(data_dir).value("links", Json::object());
  if (!links.is_object() || !links.contains(key) || !links[key].is_string()) return {};
  std::string url = links[key].get<std::string>();
  if (!https_address(url)) return {};
  if (key == "whatsapp") url += std::string(url.find('?') == std::string::npos ? "?" : "&") + "text=" +
                                percent_encode("Hi Brevane support, ");
  return url;
}

bool https_link(const std::string& url) { return https_address(url); }

void install_open_routes(Service& service) {
  Service* svc = &service;
  service.http().Post("/api/open", [svc](const httplib::Request& req, httplib::Response& res) {
    Json body = json_body(req);
    auto path = openable_path(body.is_object() ? body.value("path", Json()) : Json(), svc->data_dir());
    if (!path) {
      send_detail(res, 400, "Not allowed");
      return;
    }
    open_on_desktop(path->string());
    send_json(res, Json{{"ok", true}});
  });

  service.http().Post("/api/link", [svc](const httplib::Request& req, httplib::Response& res) {
    Json body = json_body(req);
    Json to = body.is_object() ? body.value("to", Json()) : Json();
    std::string url = to.is_string() ? link_address(to.get<std::string>(), svc->data_dir()) : std::string();
    if (url.empty()) {
      send_detail(res, 404, "Not Found");
      return;
    }
    open_on_desktop(url);
    send_json(res, Json{{"ok", true}});
  });
}

}  // namespace kelvarn::service

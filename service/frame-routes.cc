// The two routes outside /api/: the page, carrying this launch's token, and the shop's logo.
#include <fstream>
#include <sstream>

#include "page/page-document.h"
#include "service/http-answers.h"
#include "service/service.h"

namespace kelvarn::service {
namespace {

constexpr std::string_view PLACEHOLDER = "__BRV_TOKEN__";

std::string with_token(std::string page, const std::string& token) {
  for (size_t at = page.find(PLACEHOLDER); at != std::string::npos; at = page.find(PLACEHOLDER, at + token.size()))
    page.replace(at, PLACEHOLDER.size(), token);
  return page;
}

}  // namespace

void install_frame_routes(Service& service) {
  service.http().Get("/", [&service](const httplib::Request&, httplib::Response& res) {
    // Put in on every request, so a reload always carries the current launch's token.
    res.set_content(with_token(page_document(), service.token()), "text/html; charset=utf-8");
  });

  service.http().Get("/logo.png", [&service](const httplib::Request&, httplib::Response& res) {
    std::ifstream f(service.data_dir() / "logo.png", std::ios::binary);
    if (!f) {
      send_detail(res, 404, "Not Found");
      return;
    }
    std::ostringstream bytes;
    bytes << f.rdbuf();
    res.set_content(bytes.str(), "image/png");
  });
}

}  // namespace kelvarn::service

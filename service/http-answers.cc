// JSON answers and request readers shared by all routes.
#include "service/http-answers.h"

#include <charconv>

namespace kelvarn::service {

void send_json(httplib::Response& res, const Json& body, int status) {
  res.status = status;
  // Compact: answers are read by the page, not by people, and a poll may carry many lines.
  res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

void send_error(httplib::Response& res, int status, std::string_view sentence) {
  send_json(res, Json{{"error", sentence}}, status);
}

void send_detail(httplib::Response& res, int status, std::string_view reason) {
  send_json(res, Json{{"detail", reason}}, status);
}

Json json_body(const httplib::Request& req) {
  if (req.body.find_first_not_of(" \t\r\n") == std::string::npos) return Json::object();
  try {
    return Json::parse(req.body);
  } catch (const Json::parse_error& e) {
    // The parser's own message quotes the text it failed on, which may be a password:
    // the error log (and the support bundle made from it) gets the position only.
    throw std::runtime_error("the request body is not valid JSON (error " + std::to_string(e.id) + " at byte " +
                             std::to_string(e.byte) + ")");
  }
}

long long query_int(const httplib::Request& req, const std::string& name, long long fallback) {
  if (!req.has_param(name)) return fallback;
  std::string text = req.get_param_value(name);
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty())
    throw BadQuery("query parameter '" + name + "': value is not a valid integer");
  return value;
}

std::string query_text(const httplib::Request& req, const std::string& name) {
  if (!req.has_param(name)) throw BadQuery("query parameter '" + name + "': field required");
  return req.get_param_value(name);
}

}  // namespace kelvarn::service

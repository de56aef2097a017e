// The answer conventions every route follows: JSON bodies, {"error": sentence} for the
// technician, {"detail": reason} for short refusals, 422 for a bad query parameter and
// the error log's 500 for anything unexpected (an invalid JSON body among them).
#pragma once

#include <httplib.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "core/json-io.h"

namespace kelvarn::service {

void send_json(httplib::Response& res, const Json& body, int status = 200);
void send_error(httplib::Response& res, int status, std::string_view sentence);
void send_detail(httplib::Response& res, int status, std::string_view reason);

// Thrown by the query readers; answered 422 with its text as `detail`, not logged.
class BadQuery : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The request body as JSON; an empty body is an empty object. Text that is not JSON
// throws, which ends in the error log's answer; the message gives the error's position,
// never the body's text.
[[nodiscard]] Json json_body(const httplib::Request& req);

// A whole-number query parameter; `fallback` when absent, BadQuery when not a number.
[[nodiscard]] long long query_int(const httplib::Request& req, const std::string& name, long long fallback);
// A text query parameter that must be present.
[[nodiscard]] std::string query_text(const httplib::Request& req, const std::string& name);

}  // namespace kelvarn::service

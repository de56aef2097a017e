// The request guard: only the app's own page, on this computer, may talk to the service.
// Other web sites (a foreign Origin, DNS rebinding through a foreign Host) and other
// programs (no per-launch token on a change) are refused before any route runs.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kelvarn::service {

inline constexpr std::array<std::string_view, 3> LOCAL_HOSTS = {"localhost", "127.0.0.1", "[::1]"};

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> SEC_HEADERS = {{
    {"X-Frame-Options", "DENY"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"Cross-Origin-Opener-Policy", "same-origin"},
    {"Cross-Origin-Resource-Policy", "same-origin"},
    {"Content-Security-Policy",
     "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
     "img-src 'self' data: blob:; media-src 'self' blob:; connect-src 'self'; frame-ancestors 'none'; "
     "base-uri 'none'; form-action 'self'"},
}};

inline constexpr std::string_view BLOCKED_HOST = "Blocked: unexpected host.";
inline constexpr std::string_view BLOCKED_ORIGIN = "Blocked: request from another website.";
inline constexpr std::string_view BLOCKED_TOKEN =
    "Blocked: this request didn't come from the app window. Reload the page.";

// The parts of a request the guard looks at. Absent headers are nullopt.
struct GuardInput {
  std::string_view method;
  std::optional<std::string_view> host;
  std::optional<std::string_view> origin;
  std::optional<std::string_view> token;
};

// The refusal sentence (answered 403), or nullopt when the request may pass.
[[nodiscard]] std::optional<std::string_view> guard_refusal(const GuardInput& request, std::string_view api_token);

// 32 bytes from the system's secure random source as URL-safe Base64 without padding
// (43 characters). Throws when the random source fails: a guessable token is no token.
[[nodiscard]] std::string make_api_token();

// Equal texts, compared in a time that does not depend on where they differ.
[[nodiscard]] bool tokens_equal(std::string_view a, std::string_view b);

}  // namespace kelvarn::service

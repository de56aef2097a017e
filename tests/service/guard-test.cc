// The service frame over loopback: who gets in, what every answer carries, and what an
// unexpected failure inside a route leaves behind.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "service/error-log.h"
#include "service/request-guard.h"
#include "tests/service/live-service.h"
#include "tests/support/test-support.h"

namespace kelvarn::service {
namespace {

using testing::LiveService;

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, so a log that
// does not exist yet counts as empty in before/after comparisons.
std::string file_text(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Counts overlapping matches, because each search restarts one byte past the last hit: "aaa" holds
// "aa" twice.
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Each header named in SEC_HEADERS must be present with exactly its listed value.
void expect_security_headers(const httplib::Result& r, const std::string& what) {
  for (const auto& [name, value] : SEC_HEADERS) {
    EXPECT_EQ(r->get_header_value(std::string(name)), value) << name << " on " << what;
  }
}

void expect_no_security_headers(const httplib::Result& r, const std::string& what) {
  for (const auto& [name, value] : SEC_HEADERS) EXPECT_FALSE(r->has_header(std::string(name))) << name << " on " << what;
}

// 43 characters from the URL-safe alphabet, with no '=', is the unpadded base64url length of 32
// bytes. Two calls must give different tokens.
TEST(ApiToken, FreshUrlSafeAndUnpadded) {
  std::string a = make_api_token(), b = make_api_token();
  EXPECT_EQ(a.size(), 43u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_TRUE(tokens_equal(a, a));
  EXPECT_FALSE(tokens_equal(a, b));
  // A token one character short is refused, so the comparison does not stop at a shared prefix.
  EXPECT_FALSE(tokens_equal(a, a.substr(0, 42)));
  EXPECT_FALSE(tokens_equal(a, ""));
}

// guard_refusal returns no value to let a request through, or the refusal message to send back.
TEST(RequestGuard, DecidesByHostOriginAndToken) {
  const std::string token = "T0KEN";
  struct Case {
    const char* method;
    std::optional<std::string_view> host, origin, tok;
    std::optional<std::string_view> refusal;
  };
  // The cases show the rules. Host must be a loopback name, matched case-insensitively, with or
  // without a port, and IPv6 in brackets; names that only start with a loopback address are
  // refused. GET and HEAD need no token, while POST, PUT and DELETE need the exact, case-sensitive
  // one. An Origin, if sent, must be local; any local port is accepted, and "null" is refused.
  const Case cases[] = {
      {"GET", "127.0.0.1:8765", {}, {}, {}},
      {"GET", "localhost", {}, {}, {}},
      {"GET", "LOCALHOST:1234", {}, {}, {}},
      {"GET", "[::1]:8765", {}, {}, {}},
      {"HEAD", "127.0.0.1:1", {}, {}, {}},
      {"GET", "evil.example:8765", {}, {}, BLOCKED_HOST},
      {"GET", "127.0.0.1.evil.example", {}, {}, BLOCKED_HOST},
      {"GET", {}, {}, {}, BLOCKED_HOST},
      {"GET", "127.0.0.1:8765", "http://evil.example", {}, BLOCKED_ORIGIN},
      {"GET", "127.0.0.1:8765", "null", {}, BLOCKED_ORIGIN},
      {"GET", "127.0.0.1:8765", "http://localhost:9999", {}, {}},
      {"POST", "127.0.0.1:8765", "http://127.0.0.1:8765", "T0KEN", {}},
      {"POST", "127.0.0.1:8765", "https://evil.example", "T0KEN", BLOCKED_ORIGIN},
      {"POST", "127.0.0.1:8765", {}, {}, BLOCKED_TOKEN},
      {"POST", "127.0.0.1:8765", {}, "t0ken", BLOCKED_TOKEN},
      {"DELETE", "127.0.0.1:8765", {}, "", BLOCKED_TOKEN},
      {"PUT", "127.0.0.1:8765", {}, "T0KEN", {}},
      // The host is checked first, whatever else is wrong.
      {"POST", "evil.example", "null", {}, BLOCKED_HOST},
  };
  for (const auto& c : cases) {
    // The brace list fills the request's method, Host, Origin and token fields in that order.
    auto got = guard_refusal({c.method, c.host, c.origin, c.tok}, token);
    EXPECT_EQ(got, c.refusal) << c.method << " host=" << c.host.value_or("(none)")
                              << " origin=" << c.origin.value_or("(none)") << " token=" << c.tok.value_or("(none)");
  }
}

TEST(ServiceFrame, GuardRefusalsAre403WithoutSecurityHeaders) {
  LiveService live;
  // Each LiveService makes its own token at start, so a second service stands in for an earlier
  // launch.
  LiveService other;  // "last launch": a token that was valid for another start
  const std::string good = live.svc().token();
  struct Case {
    std::string what, method;
    httplib::Headers headers;
    std::string_view message;
  };
  // Each case is refused by a different check, and all must answer 403 with only an error field
  // and none of the security headers.
  const std::vector<Case> cases = {
      {"foreign Host", "GET", {{"Host", "evil.example:8765"}}, BLOCKED_HOST},
      {"foreign Origin", "POST", {{"Origin", "https://evil.example"}, {"X-BRV-Token", good}}, BLOCKED_ORIGIN},
      {"Origin null", "POST", {{"Origin", "null"}, {"X-BRV-Token", good}}, BLOCKED_ORIGIN},
      {"missing token", "POST", {}, BLOCKED_TOKEN},
      {"last launch's token", "POST", {{"X-BRV-Token", other.svc().token()}}, BLOCKED_TOKEN},
  };
  std::string log_before = file_text(live.svc().error_log());
  for (const auto& c : cases) {
    auto client = live.client();
    // GET cases hit the catalogue, POST cases hit cancel; the guard runs before either route.
    httplib::Result r = c.method == "GET" ? client->Get("/api/actions", c.headers)
                                          : client->Post("/api/cancel", c.headers, "{}", "application/json");
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, 403) << c.what;
    EXPECT_EQ(LiveService::json(r), (Json{{"error", c.message}})) << c.what;
    expect_no_security_headers(r, c.what);
  }
  EXPECT_EQ(file_text(live.svc().error_log()), log_before) << "guard refusals are not errors";

  // The same cancel with this launch's token and a local origin is served.
  auto r = live.client()->Post("/api/cancel", {{"X-BRV-Token", good}, {"Origin", "http://localhost:1"}}, "",
                               "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // This fresh service has started no task, so cancel answers ok:false while still answering 200.
  EXPECT_EQ(LiveService::json(r), (Json{{"ok", false}}));
}

// Answers past the guard carry every SEC_HEADERS entry, whatever their status: errors, unknown
// routes and refused starts included.
TEST(ServiceFrame, EveryAnswerPastTheGuardCarriesTheSixHeaders) {
  LiveService live;
  struct Case {
    std::string what;
    httplib::Result r;
    int status;
  };
  std::vector<Case> cases;
  cases.push_back({"page", live.get("/"), 200});
  cases.push_back({"catalogue", live.get("/api/actions"), 200});
  cases.push_back({"unknown task", live.get("/api/task/0123456789"), 404});
  // A task id that does not exist, with a malformed since, answers 422 and not 404, so the query
  // is checked before the task is looked up.
  cases.push_back({"bad query", live.get("/api/task/0123456789?since=abc"), 422});
  cases.push_back({"no such route", live.get("/api/nothing-here"), 404});
  // post() adds this launch's token, so the request passes the guard and is refused by the run
  // route itself.
  cases.push_back({"refused start", live.post("/api/run", Json{{"action", "nope"}}), 400});
  for (auto& c : cases) {
    ASSERT_TRUE(c.r) << c.what;
    EXPECT_EQ(c.r->status, c.status) << c.what;
    expect_security_headers(c.r, c.what);
  }
  EXPECT_EQ(LiveService::json(cases[2].r), (Json{{"detail", "Not Found"}}));
  EXPECT_EQ(LiveService::json(cases[4].r), (Json{{"detail", "Not Found"}}));
  EXPECT_TRUE(LiveService::json(cases[3].r)["detail"].get<std::string>().find("since") != std::string::npos);
  EXPECT_EQ(LiveService::json(cases[5].r), (Json{{"detail", "Unknown action"}}));
}

// Not inlined, so the log's trace can name it.
[[gnu::noinline]] void fail_deep_inside(int depth) {
  // Recurses down to depth 0 before throwing, so with depth 2 the trace holds several frames of
  // this function.
  if (depth > 0) return fail_deep_inside(depth - 1);
  try {
    throw std::out_of_range("index 7 of 3");
  } catch (...) {
    // The out_of_range is nested inside the runtime_error; the log is expected to print both
    // messages, the inner one after "caused by".
    std::throw_with_nested(std::runtime_error("could not read the frobnicator table"));
  }
}

// The extra route is registered before start() is called, so it is served like any built-in route.
TEST(ServiceFrame, UnexpectedFailureIsLoggedOnceAndAnswered500WithHeaders) {
  LiveService live({}, [](Service& s) {
    s.http().Get("/test/fails", [](const httplib::Request&, httplib::Response&) { fail_deep_inside(2); });
  });
  const auto log = live.svc().error_log();
  std::string before = file_text(log);

  // The query is there so the test can check that the logged path leaves it out.
  auto r = live.get("/test/fails?x=1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(LiveService::json(r), (Json{{"error", INTERNAL_ERROR}}));
  expect_security_headers(r, "500 answer");

  std::string after = file_text(log);
  ASSERT_GT(after.size(), before.size());
  // The entry is exactly the bytes appended since the snapshot.
  std::string entry = after.substr(before.size());
  EXPECT_EQ(count_of(entry, "] GET /test/fails\n"), 1u) << entry;
  EXPECT_EQ(entry.find("?x=1"), std::string::npos) << "the path is logged without its query";
  // rfind with position 0 tests whether the entry starts with a blank line followed by '['.
  EXPECT_EQ(entry.rfind("\n[", 0), 0u) << "an entry starts with an empty line and the time";
  EXPECT_NE(entry.find("could not read the frobnicator table"), std::string::npos) << entry;
  EXPECT_NE(entry.find("caused by std::out_of_range: index 7 of 3"), std::string::npos) << entry;
  EXPECT_NE(entry.find("fail_deep_inside"), std::string::npos) << "the trace names the throwing function:\n" << entry;

  // A body that is not JSON ends in the same answer and one more entry.
  auto bad = live.client()->Post("/api/run", {{"X-BRV-Token", live.svc().token()}}, "{not json", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 500);
  EXPECT_EQ(LiveService::json(bad), (Json{{"error", INTERNAL_ERROR}}));
  // Only the part of the log added after the first entry is counted, so each failure adds exactly
  // one entry.
  EXPECT_EQ(count_of(file_text(log).substr(after.size()), "] POST /api/run\n"), 1u);

  // The parser's message quotes what it failed on: none of a body's values reach the log
  // (it goes into the support bundle).
  for (const char* body : {R"({"action":"backup","password":"LeakMe\ud800"})", R"({"password":"LeakMe", oops})",
                           "{\"password\":\"LeakMe"}) {
    // Each of these bodies fails to parse at a different point: an invalid escape, broken syntax,
    // an unterminated string. The bytes each one adds to the log must not contain the password
    // value.
    std::string mark = file_text(log);
    auto leak = live.client()->Post("/api/run", {{"X-BRV-Token", live.svc().token()}}, body, "application/json");
    ASSERT_TRUE(leak);
    EXPECT_EQ(leak->status, 500) << body;
    std::string added = file_text(log).substr(mark.size());
    EXPECT_EQ(count_of(added, "] POST /api/run\n"), 1u) << body;
    EXPECT_EQ(added.find("LeakMe"), std::string::npos) << added;
  }

  // The service goes on serving.
  EXPECT_EQ(live.get("/api/actions")->status, 200);
}

// Two page loads check that the token is inserted on every request, not only on the first.
TEST(ServiceFrame, PageCarriesThisLaunchsTokenOnEveryRequest) {
  LiveService live;
  for (int i = 0; i < 2; ++i) {
    auto r = live.get("/");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // The placeholder must be gone from the served page and replaced by this launch's token.
    EXPECT_EQ(r->body.find("__BRV_TOKEN__"), std::string::npos);
    EXPECT_NE(r->body.find(live.svc().token()), std::string::npos);
    EXPECT_NE(r->get_header_value("Content-Type").find("text/html"), std::string::npos);
  }
}

// /logo.png is read from data_dir on each request: 404 before the file exists, then served from
// the same running service once it is written.
TEST(ServiceFrame, LogoComesFromTheDataFolder) {
  testing::TempDir data("svc-logo");
  ServiceOptions options;
  options.data_dir = data.path();
  LiveService live(std::move(options));
  auto missing = live.get("/logo.png");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  // The explicit length of 28 keeps the embedded NUL byte, so the body comparison checks that the
  // file is served byte for byte.
  const std::string png("\x89PNG\r\n\x1a\nfake-body\0with-nul", 28);
  testing::write_text(data / "logo.png", png);
  auto r = live.get("/logo.png");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(r->body, png);
}

// Constructing the Service, without start(), already removes cache/manage and leaves the other
// cache folders alone.
TEST(ServiceFrame, StartEmptiesTheManageCache) {
  testing::TempDir data("svc-cache");
  testing::write_text(data / "cache/manage/session/preview.jpg", "decrypted customer photo");
  testing::write_text(data / "cache/other/keep.txt", "kept");
  ServiceOptions options;
  options.data_dir = data.path();
  Service svc(std::move(options));
  EXPECT_FALSE(std::filesystem::exists(data / "cache/manage"));
  EXPECT_TRUE(std::filesystem::exists(data / "cache/other/keep.txt"));
}

}  // namespace
}  // namespace kelvarn::service

// The Help page's routes: the offline assistant, the log bundle, the screenshot, files
// of the support folder, the support e-mail settings and sending a support request.
#include <filesystem>
#include <memory>

#include "core/files.h"
#include "help/assistant.h"
#include "help/screenshot.h"
#include "help/support-defaults.h"
#include "help/support-files.h"
#include "help/support-log.h"
#include "help/support-request.h"
#include "help/support-settings.h"
#include "service/device-state.h"
#include "service/http-answers.h"
#include "service/service-settings.h"
#include "service/service.h"

namespace kelvarn::service {
namespace fs = std::filesystem;

namespace {

// A limit in characters, not bytes: first_chars counts UTF-8 lead bytes.
constexpr std::size_t UPLOAD_NAME_MAX = 120;

// What the help routes of one service share: the credential store and the settings.
struct HelpState {
  // HelpState is held through a shared_ptr that every route lambda copies, so the state lives as
  // long as any registered route.
  fs::path data_dir;
  // Declared before settings, so it is destroyed after settings, which was constructed from
  // *store.
  std::unique_ptr<help::CredentialStore> store;
  std::unique_ptr<help::SupportSettings> settings;
};

// Returns the setting only when the key exists, holds a string and that string is not empty; for
// example "smtp_host": "" or "smtp_host": 25 both give the fallback.
std::string setting_or(const Json& settings, const char* key, const std::string& fallback) {
  auto it = settings.find(key);
  return it != settings.end() && it->is_string() && !it->get<std::string>().empty() ? it->get<std::string>() : fallback;
}

// The build's addresses, replaced by settings/services.json where it names them.
help::MailDefaults mail_defaults(const fs::path& data_dir) {
  // services.json is read again on each call, so an edited file counts the next time defaults are
  // built.
  Json s = service_settings(data_dir);
  help::SupportBuildSettings b = help::support_build_settings();
  return {setting_or(s, "support_mailbox", b.mailbox), setting_or(s, "smtp_host", b.smtp_host)};
}

help::SendContext send_context(HelpState& st) {
  // Built fresh for every send, so changes to services.json apply to the next request without a
  // restart.
  Json s = service_settings(st.data_dir);
  help::SendContext ctx;
  ctx.data_dir = st.data_dir;
  ctx.service.url = setting_or(s, "support_url", help::support_build_settings().service_url);
  // The OpenSSL convention for a private certificate authority (a test stand-in, a
  // company proxy); libcurl itself would not read it.
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) ctx.service.ca_file = ca;
  // A raw pointer into st; it stays valid while the route lambda holding st is alive.
  ctx.settings = st.settings.get();
  ctx.machine_name = help::machine_name();
  ctx.computer = help::computer_line();
  return ctx;
}

// Counts each byte that is not a UTF-8 continuation byte (10xxxxxx) and cuts just before the
// (n+1)-th character's lead byte. For n = 2 and "héllo" (h, C3, A9, l, …), the count reaches 2 at
// 'l', giving the 3 bytes "hé". A string of n characters or fewer is returned whole.
std::string first_chars(const std::string& s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && count++ == n) return s.substr(0, i);
  return s;
}

std::string content_type(const fs::path& p) {
  std::string ext = p.extension().string();
  // Lower-cased so ".PNG" and ".png" map to the same type; any other extension is sent as
  // application/octet-stream.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".zip") return "application/zip";
  if (ext == ".txt" || ext == ".log") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace

void install_help_routes(Service& service) {
  auto& http = service.http();
  Service* svc = &service;
  auto st = std::make_shared<HelpState>();
  st->data_dir = service.data_dir();
  st->store = help::system_credential_store();
  st->settings = std::make_unique<help::SupportSettings>(st->data_dir, mail_defaults(st->data_dir), *st->store);
  // Copied by value into the lambdas that serve or attach support files.
  const fs::path support = st->data_dir / "support";

  http.Get("/api/help/topics", [st](const httplib::Request&, httplib::Response& res) {
    send_json(res, Json{{"topics", help::assistant().topics()}, {"settings", st->settings->public_settings()}});
  });

  http.Post("/api/help/ask", [](const httplib::Request& req, httplib::Response& res) {
    Json body = json_body(req);
    // A body that is not an object, or has no q, asks with an empty string.
    Json q = body.is_object() ? body.value("q", Json("")) : Json("");
    // A string is asked as it is, null becomes empty, and any other JSON value is asked as its
    // JSON text; for example 42 becomes "42".
    send_json(res, help::assistant().ask(q.is_string() ? q.get<std::string>() : q.is_null() ? std::string() : q.dump()));
  });

  http.Post("/api/help/log", [svc, st](const httplib::Request&, httplib::Response& res) {
    // Uses the device state's cached value, so building the bundle does not wait on a fresh read
    // of the device.
    help::MadeFile f = help::make_log(st->data_dir, device_state(*svc)->cached(), help::component_versions());
    send_json(res, Json{{"name", f.path.filename().string()}, {"size", f.size}});
  });

  http.Post("/api/help/screenshot", [support](const httplib::Request&, httplib::Response& res) {
    try {
      fs::path p = help::screenshot(support);
      // file_size throws std::filesystem::error, which derives from std::exception and is answered
      // by the same 400 below.
      send_json(res, Json{{"name", p.filename().string()}, {"size", fs::file_size(p)}});
    } catch (const std::exception& e) {
      // Every failed capture, a support folder that cannot be written included, is the
      // technician's cue to attach a picture instead: 400 with the failure's own words.
      send_error(res, 400, e.what());
    }
  });

  http.Get(R"(/api/help/file/([^/]+))", [support](const httplib::Request& req, httplib::Response& res) {
    // When file_in yields nothing for the name in the path, the answer is 404.
    auto p = help::file_in(support, req.matches[1].str());
    if (!p) return send_detail(res, 404, "File not found");
    res.set_content(read_file(*p), content_type(*p));
  });

  http.Get("/api/help/settings", [st](const httplib::Request&, httplib::Response& res) {
    send_json(res, st->settings->public_settings());
  });

  http.Post("/api/help/settings", [st](const httplib::Request& req, httplib::Response& res) {
    try {
      // Only SettingsError becomes a 400 with its text; any other exception leaves the handler.
      send_json(res, st->settings->save(json_body(req)));
    } catch (const help::SettingsError& e) {
      send_error(res, 400, e.what());
    }
  });

  http.Post("/api/help/send", [st, support](const httplib::Request& req, httplib::Response& res) {
    Json body = json_body(req);
    // Replaced by an empty object so form_from and the value() calls below work on an object;
    // value() on a non-object JSON value throws.
    if (!body.is_object()) body = Json::object();
    help::SupportForm form = help::form_from(body);
    if (form.name.empty() || form.message.empty())
      return send_error(res, 400, "Please fill in your name and describe the problem.");
    if (!help::looks_like_email(form.email))
      return send_error(res, 400, "Please enter a valid email address so we can reply.");

    std::vector<help::Attachment> files;
    std::uint64_t total = 0;
    // Every name must be a string that file_in resolves inside the support folder; a single bad
    // name answers 404 and nothing is sent.
    const Json server_files = body.value("server_files", Json::array());
    if (server_files.is_array()) {
      for (const auto& name : server_files) {
        auto p = name.is_string() ? help::file_in(support, name.get<std::string>()) : std::nullopt;
        if (!p) return send_detail(res, 404, "File not found");
        files.push_back({p->filename().string(), read_file(*p)});
        total += files.back().bytes.size();
      }
    }
    const Json uploads = body.value("uploads", Json::array());
    if (uploads.is_array()) {
      for (const auto& u : uploads) {
        Json raw_name = u.is_object() ? u.value("name", Json("")) : Json("");
        std::string sent = raw_name.is_string() ? raw_name.get<std::string>() : std::string();
        // The stored name is last_component with "file" as fallback, cut to 120 characters; the
        // error message below quotes the name as sent.
        std::string name = first_chars(help::last_component(sent, "file"), UPLOAD_NAME_MAX);
        Json data = u.is_object() ? u.value("data", Json()) : Json();
        // Data must be a base64 string; a missing value, a non-string or a failed decode answers
        // 400.
        auto bytes = data.is_string() ? help::base64_decode(data.get<std::string>()) : std::nullopt;
        if (!bytes) return send_error(res, 400, "Couldn't read the file " + sent + ".");
        total += bytes->size();
        if (total > help::MAX_REQUEST_ATTACHMENTS) break;
        files.push_back({name, std::move(*bytes)});
      }
    }
    if (total > help::MAX_REQUEST_ATTACHMENTS)
      return send_error(res, 400, "Attachments are too big (max 60 MB in total).");

    Json result = help::send_request(send_context(*st), form, files);
    // Adds the ZIP's path relative to data_dir; for example data_dir/a/b.zip gives "a/b.zip".
    result["zip_rel"] = fs::path(result["zip"].get<std::string>()).lexically_relative(st->data_dir).string();
    send_json(res, result);
  });

  http.Post("/api/help/test", [st](const httplib::Request&, httplib::Response& res) {
    help::MailSettings s = st->settings->load();
    // A fixed form carrying the saved settings' user, sent through the same send_request path as a
    // real request but with no attachments.
    help::SupportForm form{"Settings test", s.user, "", "Test email",
                           "This is a test from the Brevane Help page. If you can read this, support requests will "
                           "arrive here."};
    send_json(res, help::send_request(send_context(*st), form, {}));
  });
}

}  // namespace kelvarn::service

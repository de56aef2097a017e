// The check for a newer version: the release service's signed record, fetched at most
// once a day over HTTPS and used only when its Ed25519 signature verifies against the
// maker's key. Both the address and the key are settings.
#include <curl/curl.h>
#include <openssl/evp.h>

#include <chrono>
#include <mutex>
#include <sstream>

#include "core/app-version.h"
#include "service/desktop-opener.h"
#include "service/http-answers.h"
#include "service/service-settings.h"
#include "service/service.h"

namespace kelvarn::service {
namespace fs = std::filesystem;

using kelvarn::APP_VERSION;
// One day in seconds (86400), compared against fetched_at, which now() fills in as seconds since
// the epoch.
inline constexpr double FETCH_EVERY = 86400;
// A failed fetch is tried again after this long, not on every poll.
inline constexpr double RETRY_AFTER = 600;

namespace {

// Wall-clock seconds since the epoch as a double. fetched_at in the cache file and last_attempt
// both hold values from it, so the two compare directly.
double now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// URL-safe Base64 (padding optional) to bytes; nothing when the text is not Base64.
std::optional<std::string> base64url_decode(std::string text) {
  // Maps the URL-safe alphabet onto the standard one, because EVP_DecodeBlock only knows '+' and
  // '/'.
  for (char& c : text) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  while (!text.empty() && text.back() == '=') text.pop_back();
  // Once padding is stripped, a length of 1 mod 4 cannot come from any byte string. Lengths of 2
  // or 3 mod 4 are short final groups.
  if (text.size() % 4 == 1) return std::nullopt;
  // Padding goes back on because EVP_DecodeBlock takes whole groups of four. For 6 characters pad
  // is 2, which gives 8 characters and a 6-byte buffer.
  size_t pad = (4 - text.size() % 4) % 4;
  text.append(pad, '=');
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts each '=' as a decoded zero byte. In the 6-character example it returns
  // 6, and the real length is 6 - 2 = 4.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// True only for a 32-byte raw Ed25519 public key and a 64-byte signature that verifies over
// message. Every failure, allocation included, gives false.
bool ed25519_ok(const std::string& key, std::string_view message, const std::string& signature) {
  if (key.size() != 32 || signature.size() != 64) return false;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(key.data()), key.size());
  if (!pkey) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  // Both frees run on every path once the key exists. OpenSSL treats freeing a null context as a
  // no-op.
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

size_t collect_body(char* data, size_t size, size_t count, void* out) {
  auto* body = static_cast<std::string*>(out);
  // Caps the body at 1 MiB. Returning less than the chunk size makes curl abort with a write
  // error, so fetch returns nothing.
  if (body->size() + size * count > (size_t{1} << 20)) return 0;  // a release record is small
  body->append(data, size * count);
  return size * count;
}

// One HTTPS request; the body, or nothing on any failure.
std::optional<std::string> fetch(const std::string& url) {
  // Anything but HTTPS is refused before curl is touched. The options below keep redirects to
  // HTTPS too, check peer and host, and stop after 10 seconds.
  if (!url.starts_with("https://")) return std::nullopt;
  CURL* curl = curl_easy_init();
  if (!curl) return std::nullopt;
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  // A transport error, or any final status other than 200 after redirects, counts as failure.
  if (rc != CURLE_OK || status != 200) return std::nullopt;
  return body;
}

// Keeps up to four numeric parts. A part that is empty, longer than 15 digits (so stoll cannot
// overflow) or not all digits is skipped, so "1.x.2" gives {1, 2}.
std::vector<long long> version_parts(const std::string& v) {
  std::vector<long long> out;
  std::stringstream in(v);
  std::string part;
  while (std::getline(in, part, '.') && out.size() < 4) {
    if (part.empty() || part.size() > 15 || part.find_first_not_of("0123456789") != std::string::npos) continue;
    out.push_back(std::stoll(part));
  }
  return out;
}

// A text field, or "" when it is missing or not text.
std::string text_of(const Json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Serialises update_record across request threads and guards the cache file and last_attempt.
// last_attempt lives only in memory.
std::mutex update_mutex;
double last_attempt = 0;

}  // namespace

// The release record's JSON body when `signed_record` ("<body>.<signature>") verifies
// against the Base64 `public_key`; null otherwise.
Json verified_release(const std::string& signed_record, const std::string& public_key) {
  // The signature covers the Base64 text before the dot exactly as stored, not its decoded bytes,
  // so first goes to ed25519_ok undecoded.
  auto dot = signed_record.find('.');
  if (dot == std::string::npos) return nullptr;
  std::string first = signed_record.substr(0, dot);
  auto body = base64url_decode(first);
  auto sig = base64url_decode(signed_record.substr(dot + 1));
  auto key = base64url_decode(public_key);
  if (!body || !sig || !key || !ed25519_ok(*key, first, *sig)) return nullptr;
  // Parses without exceptions. A malformed body, or any non-object, comes back as null.
  Json j = Json::parse(*body, nullptr, false);
  return j.is_object() ? j : Json();
}

bool newer_version(const std::string& candidate, std::string_view current) {
  // Compares the part vectors lexicographically. {1,10} > {1,9}, and {1,2,1} > {1,2} because with
  // an equal prefix the longer vector is greater.
  return version_parts(candidate) > version_parts(std::string(current));
}

// The update record; fetches the signed record when the kept one is a day old.
Json update_record(const fs::path& data_dir) {
  Json settings = service_settings(data_dir);
  const fs::path cache = data_dir / "settings" / "update.json";
  std::lock_guard lock(update_mutex);
  Json kept;
  try {
    kept = read_json_file(cache);
  } catch (const std::exception&) {
    kept = Json::object();
  }
  // A missing, unreadable or non-object cache counts as empty. fetched then becomes 0, so a fetch
  // is due at once if an address is set.
  if (!kept.is_object()) kept = Json::object();
  Json fetched_at = kept.value("fetched_at", Json(0));
  double fetched = fetched_at.is_number() ? fetched_at.get<double>() : 0;
  std::string url = text_of(settings, "update_url");
  // Example: with fetched_at 90000 seconds ago the day has passed, but if the last attempt was 300
  // seconds ago the fetch waits until 600 have gone by. last_attempt is set before fetching, so a
  // failed fetch waits too.
  if (!url.empty() && now() - fetched > FETCH_EVERY && now() - last_attempt > RETRY_AFTER) {
    last_attempt = now();
    if (auto body = fetch(url)) {
      Json answer = Json::parse(*body, nullptr, false);
      if (answer.is_object() && answer.value("record", Json()).is_string()) {
        // The record is cached unverified. Verification runs below on every call, so a record that
        // fails it is kept but never reported as available. A failed write is ignored, and this
        // call still uses the new record.
        kept = Json{{"record", answer["record"]}, {"fetched_at", now()}};
        try {
          write_json_file(cache, kept);
        } catch (const std::exception&) {
        }
      }
    }
  }
  Json no = Json{{"available", false}, {"current", APP_VERSION}};
  std::string key = text_of(settings, "update_public_key");
  // With no stored record or no configured key, nothing is reported as available, whatever the
  // record says.
  if (!kept.value("record", Json()).is_string() || key.empty()) return no;
  Json rel = verified_release(kept["record"].get<std::string>(), key);
  if (!rel.is_object() || rel.value("type", Json()) != Json("release") || !rel.value("version", Json()).is_string())
    return no;
  std::string version = rel["version"].get<std::string>();
  if (!newer_version(version, APP_VERSION)) return no;
  std::string link = text_of(rel, "url");
  // The record's own url wins. Otherwise the link is the settings' links.website, which may also
  // be empty.
  if (link.empty()) link = text_of(settings.value("links", Json::object()), "website");
  // critical is true only when the record holds the JSON value true; a string or a number counts
  // as false.
  return Json{{"available", true},
              {"version", version},
              {"notes", text_of(rel, "notes")},
              {"url", link},
              {"critical", rel.value("critical", Json(false)) == Json(true)},
              {"current", APP_VERSION}};
}

bool https_link(const std::string& url);

// Both handlers keep a raw pointer to the service, so the service has to outlive the HTTP server
// that calls them.
void install_update_routes(Service& service) {
  Service* svc = &service;
  service.http().Get("/api/update", [svc](const httplib::Request&, httplib::Response& res) {
    send_json(res, update_record(svc->data_dir()));
  });
  service.http().Post("/api/update/open", [svc](const httplib::Request&, httplib::Response& res) {
    // The link comes from a freshly computed record, not from the request. The route therefore
    // opens only the verified release url or the configured website, and only when an update is
    // available and https_link accepts the link.
    Json rec = update_record(svc->data_dir());
    std::string url = text_of(rec, "url");
    if (!rec.value("available", false) || !https_link(url)) {
      send_detail(res, 400, "Bad update link");
      return;
    }
    open_on_desktop(url);
    send_json(res, Json{{"ok", true}});
  });
}

}  // namespace kelvarn::service

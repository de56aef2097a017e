/*
 * Builds a support request from the form, saves it as a ZIP, then tries the support service's
 * ticket endpoint and, when that cannot be reached, the shop's SMTP account. send_request drives
 * the flow: save_request writes the ZIP first, and its path comes back in every result;
 * post_ticket gives a TicketResult whose kind and code decide whether send_mail is tried at all.
 * Both network routes go through libcurl with peer and host verification, plus the extra CA file
 * from SendContext when one is set. Base64 through OpenSSL's EVP block functions serves both the
 * ticket upload and the encoded mail headers.
 */
#include "help/support-request.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <cctype>
#include <chrono>
#include <ctime>
#include <memory>
#include <set>

#include "core/app-version.h"
#include "core/regex.h"
#include "core/text.h"
#include "core/time-stamps.h"
#include "help/support-files.h"

namespace kelvarn::help {
namespace fs = std::filesystem;

namespace {

// Per-field cap used by form_from, applied after invalid UTF-8 is replaced and the text is
// trimmed.
constexpr std::size_t FIELD_MAX = 5000;

// ASCII white space only: space and \t through \r. UTF-8 lead and continuation bytes are 0x80 and
// above, so trimming never cuts into a character.
bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string trim(std::string_view s) {
  while (!s.empty() && is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// --- the support service -------------------------------------------------------------

struct TicketResult {
  // Starts as offline. Every offline result carries code "offline", and send_request sends those
  // on to the mail route.
  enum Kind { ok, refused, offline } kind = offline;
  // The service's reference for the ticket, set only when kind is ok.
  std::string ref;
  std::string error;
  std::string code;
};

// curl write callback that appends each chunk to the std::string at out. Returning 0 instead of
// size * count makes curl_easy_perform fail, so an answer over 1 MiB (1048576 bytes) ends up as an
// offline result in post_ticket.
size_t collect(char* data, size_t size, size_t count, void* out) {
  auto* body = static_cast<std::string*>(out);
  if (body->size() + size * count > (size_t{1} << 20)) return 0;  // an answer is small
  body->append(data, size * count);
  return size * count;
}

// A string stays as it is and null becomes empty; any other value becomes its JSON text, so a
// numeric ref 42 becomes "42".
std::string text_value(const Json& j) {
  if (j.is_string()) return j.get<std::string>();
  if (j.is_null()) return {};
  return j.dump();
}

// Only "ok": true counts as success, so ok: 1 or "true" are refusals. A refusal without an error
// text gets a generic sentence. Its code goes back to send_request, where a code of "offline"
// still leads on to mail.
TicketResult answer_of(const Json& answer) {
  TicketResult r;
  if (answer.value("ok", Json(false)) == Json(true)) {
    r.kind = TicketResult::ok;
    r.ref = text_value(answer.value("ref", Json()));
    return r;
  }
  r.kind = TicketResult::refused;
  std::string error = text_value(answer.value("error", Json()));
  r.error = error.empty() ? "Something went wrong." : error;
  r.code = text_value(answer.value("code", Json()));
  return r;
}

TicketResult offline(std::string text) { return {TicketResult::offline, "", std::move(text), "offline"}; }

// Every failure before a readable JSON object arrives comes back as offline, so send_request can
// fall back to mail. Such failures are a missing https address, no curl handle, a transport error,
// or an error page that is not JSON. Only a JSON object reaches answer_of.
TicketResult post_ticket(const SendContext& ctx, const Json& request) {
  const std::string& url = ctx.service.url;
  if (!url.starts_with("https://")) return offline("the support service's address is not set up on this computer");
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return offline("check this computer's internet connection");
  std::string full = url + (url.find('?') == std::string::npos ? "?" : "&") + "a=ticket";
  // The replace handler substitutes invalid UTF-8 in names or file data instead of throwing, so
  // the dump cannot fail.
  std::string body = request.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string answer;
  std::string agent = "Brevane/" + std::string(APP_VERSION);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"), &curl_slist_free_all);
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, full.c_str());
  // Restricts the transfer to https, matching the prefix check above.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ctx.service.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ctx.service.ca_file.c_str());
  // Caps the whole transfer, including a slow upload of attachments; SendContext defaults it to 25
  // s.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, ctx.ticket_timeout_s);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // libcurl keeps only this pointer, so body must outlive curl_easy_perform; it lives until the
  // function returns.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) return offline("check this computer's internet connection");

  // With allow_exceptions false, malformed JSON yields a discarded value instead of throwing.
  Json parsed = Json::parse(answer.empty() && status >= 400 ? std::string("{}") : answer, nullptr, false);
  bool json_object = !parsed.is_discarded() && parsed.is_object();
  if (status >= 400 && !json_object) {
    // These statuses read as the service being down. Any other error status without a JSON object
    // becomes "Server error N"; both lead on to mail.
    if (status == 404 || status == 500 || status == 502 || status == 503)
      return offline("the support service is not available at the moment (error " + std::to_string(status) + ")");
    return offline("Server error " + std::to_string(status));
  }
  if (!json_object) return offline("the support service sent an answer that could not be read");
  return answer_of(parsed);
}

// --- e-mail --------------------------------------------------------------------------

// A header value from the form: no line breaks (they would start new headers), and
// RFC 2047 encoded when it is not plain ASCII.
std::string header_text(std::string_view value) {
  std::string clean;
  bool ascii = true;
  for (unsigned char c : value) {
    // CR, LF, other control bytes and DEL become spaces before the ASCII test, so the value stays
    // on one header line.
    if (c < 0x20 || c == 0x7f) c = ' ';
    if (c >= 0x80) ascii = false;
    clean += static_cast<char>(c);
  }
  if (ascii) return clean;
  return "=?UTF-8?B?" + base64_encode(clean) + "?=";
}

// Picks the content type by extension, ignoring case: "Shot.PNG" is image/png, and an unknown
// extension is application/octet-stream.
std::string mime_type(const std::string& name) {
  std::string lower;
  for (char ch : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (lower.ends_with(".png")) return "image/png";
  if (lower.ends_with(".jpg") || lower.ends_with(".jpeg")) return "image/jpeg";
  if (lower.ends_with(".zip")) return "application/zip";
  return "application/octet-stream";
}

// The short label inside the user's error sentence. Any code not listed here reads "SMTPError".
std::string error_type(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST: return "HostNotFound";
    case CURLE_COULDNT_CONNECT: return "ConnectionRefused";
    case CURLE_OPERATION_TIMEDOUT: return "TimeoutError";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_USE_SSL_FAILED: return "SSLError";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING: return "ConnectionLost";
    default: return "SMTPError";
  }
}

bool local_host(const std::string& host) { return host == "127.0.0.1" || host == "localhost"; }

// Sends the message; nothing on success, else the error sentence.
std::optional<std::string> send_mail(const SendContext& ctx, const MailSettings& s, const SupportForm& form,
                                     const std::vector<Attachment>& files, std::uint64_t total, const fs::path& zip) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return "Couldn't send - check the internet connection (SMTPError). The request was saved and can be sent later.";
  CURL* c = curl.get();
  // Port 465 speaks TLS from the first byte (smtps); any other port starts in plain text and
  // upgrades with STARTTLS.
  const bool tls_first = s.port == 465;
  std::string url = std::string(tls_first ? "smtps://" : "smtp://") + s.host + ":" + std::to_string(s.port);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // CURLUSESSL_ALL makes the send fail when the server won't upgrade, so only the two loopback
  // names may send unencrypted.
  if (!tls_first) curl_easy_setopt(c, CURLOPT_USE_SSL, local_host(s.host) ? CURLUSESSL_NONE : CURLUSESSL_ALL);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ctx.service.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ctx.service.ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_USERNAME, s.user.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, s.password ? s.password->c_str() : "");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 60L);
  // These two settings abort a transfer that stays under 1 byte/s for 60 s. There is no overall
  // timeout, so large attachments on slow lines can still finish.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // The envelope sender is the login account. The customer's address appears only as Reply-To, and
  // only when the form has one.
  std::string from = "<" + s.user + ">";
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> rcpt(
      curl_slist_append(nullptr, ("<" + s.to + ">").c_str()), &curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());

  // An empty topic and the name "Ann" give "[Kelvarn support] Help request - Ann".
  std::string subject = "[Kelvarn support] " + (form.topic.empty() ? std::string("Help request") : form.topic) + " - " + form.name;
  std::vector<std::string> header_lines = {
      "Date: " + format_local(Clock::now(), "%a, %d %b %Y %H:%M:%S %z"),
      "Subject: " + header_text(subject),
      "From: " + header_text(s.user),
      "To: " + header_text(s.to),
  };
  if (!form.email.empty()) header_lines.push_back("Reply-To: " + header_text(form.email));
  curl_slist* raw = nullptr;
  for (const auto& h : header_lines) raw = curl_slist_append(raw, h.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(raw, &curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  std::string body = request_text(form, ctx.computer);
  // MAX_ATTACH is 20971520 bytes. Above it, no file is attached and the body names the saved ZIP
  // instead; 25,000,000 bytes reads "25 MB".
  const bool attach = total <= MAX_ATTACH;
  if (!attach)
    body += "\n(Attachments were too big to email: " + whole_mb(total) + " MB. They are saved on the shop computer: " +
            zip.string() + ")\n";
  std::unique_ptr<curl_mime, decltype(&curl_mime_free)> mime(curl_mime_init(c), &curl_mime_free);
  curl_mimepart* text = curl_mime_addpart(mime.get());
  curl_mime_data(text, body.data(), body.size());
  curl_mime_type(text, "text/plain; charset=utf-8");
  // Quoted-printable keeps the UTF-8 text in 7-bit mail lines; the attachments below use base64.
  curl_mime_encoder(text, "quoted-printable");
  if (attach) {
    for (const auto& f : files) {
      curl_mimepart* part = curl_mime_addpart(mime.get());
      curl_mime_data(part, f.bytes.data(), f.bytes.size());
      curl_mime_type(part, mime_type(f.name).c_str());
      curl_mime_filename(part, f.name.c_str());
      curl_mime_encoder(part, "base64");
    }
  }
  curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
  CURLcode rc = curl_easy_perform(c);
  // Success gives nothing. A refused login gets its own advice, and every other code gets the
  // generic sentence with its label.
  if (rc == CURLE_OK) return std::nullopt;
  if (rc == CURLE_LOGIN_DENIED)
    return "The e-mail login was refused. With Gmail, use an App Password (Google account > Security > App passwords) "
           "instead of the normal password. The request was saved.";
  return "Couldn't send - check the internet connection (" + error_type(rc) +
         "). The request was saved and can be sent later.";
}

}  // namespace

// A missing field, or one that is neither a string nor a number, becomes empty, and numbers become
// their JSON text (job 1234 gives "1234"). A body that is not an object gives an all-empty form.
SupportForm form_from(const Json& body) {
  auto field = [&](const char* key) {
    std::string v;
    if (body.is_object()) {
      auto it = body.find(key);
      if (it != body.end() && it->is_string()) v = it->get<std::string>();
      else if (it != body.end() && it->is_number()) v = it->dump();
    }
    // Invalid UTF-8 is replaced first, then the text is trimmed, then it is cut, so the cut counts
    // characters of valid text.
    return std::string(utf8_first_chars(trim(utf8_replace_invalid(v)), FIELD_MAX));
  };
  return {field("name"), field("email"), field("job"), field("topic"), field("message")};
}

std::string request_text(const SupportForm& form, const std::string& computer) {
  std::string t;
  // The clock is read on each call, so the saved ZIP and the mail each carry the time they were
  // made.
  t += "Support request - Brevane v" + std::string(APP_VERSION) + "\n";
  t += "Date   : " + format_local(Clock::now(), "%d/%m/%Y %H:%M") + "\n";
  t += "Name   : " + form.name + "\n";
  t += "Email  : " + form.email + "\n";
  t += "Job no.: " + (form.job.empty() ? std::string("-") : form.job) + "\n";
  t += "Topic  : " + (form.topic.empty() ? std::string("-") : form.topic) + "\n";
  t += "Computer: " + computer + "\n";
  t += std::string(50, '-') + "\n";
  t += form.message + "\n";
  return t;
}

fs::path save_request(const fs::path& data_dir, const SupportForm& form, const std::vector<Attachment>& files,
                      const std::string& computer) {
  fs::path file = unique_support_file(data_dir / "support", "support_request_" + stamp_second(), ".zip");
  // Any exception while writing removes the partial file and is rethrown, so send_request fails
  // before any network attempt and no half-written ZIP is left.
  try {
    ZipWriter zip(file);
    zip.add("request.txt", request_text(form, computer));
    // Unpacking keeps one member per name, and on the shops' Mac and Windows computers
    // names that differ only in case are the same file: repeats become name_2.ext, ...
    std::set<std::string> used;
    auto folded = [](std::string n) {
      for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return n;
    };
    for (const auto& f : files) {
      std::string name = f.name;
      const fs::path p(f.name);
      // The stem and extension come from the original name each time. "a.png", "A.PNG", "a.png"
      // become "a.png", "A_2.PNG", "a_3.png": the third name tries "a_2.png", which folds to a
      // used name, and then 3.
      for (int n = 2; used.contains(folded(name)); ++n)
        name = p.stem().string() + "_" + std::to_string(n) + p.extension().string();
      used.insert(folded(name));
      zip.add("attachments/" + name, f.bytes);
    }
    zip.close();
  } catch (...) {
    std::error_code ec;
    fs::remove(file, ec);
    throw;
  }
  return file;
}

// Rounds to the nearest 10^6 bytes: 20971520 gives 20.97, shown as "21".
std::string whole_mb(std::uint64_t n) { return std::to_string(static_cast<long long>(std::llround(static_cast<double>(n) / 1e6))); }

Json send_request(const SendContext& ctx, const SupportForm& form, const std::vector<Attachment>& files) {
  // Saving happens before any network attempt, and a save failure propagates from here as an
  // exception.
  fs::path zip = save_request(ctx.data_dir, form, files, ctx.computer);
  std::uint64_t total = 0;
  // The total counts every attachment, including any past the fifth.
  for (const auto& f : files) total += f.bytes.size();

  // The ticket: the first five attachments when they are small enough together, else none.
  const bool upload = total <= TICKET_MAX;
  Json uploaded = Json::array();
  if (upload)
    for (size_t i = 0; i < files.size() && i < TICKET_FILES; ++i)
      uploaded.push_back(Json{{"name", files[i].name}, {"data", base64_encode(files[i].bytes)}});
  // True only when there are files but none went up, that is when the total is over TICKET_MAX.
  // With six small files the sixth is dropped and big stays false.
  const bool big = !files.empty() && uploaded.empty();
  std::string message = form.message + "\n\n---\n";
  if (!form.job.empty()) message += "Job / session: " + form.job + "\n";
  message += "Computer: " + ctx.computer;
  if (big) message += "\n(Attachments were too big to upload: " + whole_mb(total) + " MB - they're saved on the customer's computer.)";
  Json request{{"name", form.name},       {"email", form.email},   {"topic", form.topic},
               {"message", message},      {"source", "app"},       {"files", uploaded},
               {"app_version", APP_VERSION}, {"machine_name", ctx.machine_name}};
  TicketResult t = post_ticket(ctx, request);
  if (t.kind == TicketResult::ok) return Json{{"sent", true}, {"zip", zip.string()}, {"ticket", t.ref}, {"big", big}};
  // A refusal from the service is final: its error is returned without trying mail. Only offline
  // results and refusals coded "offline" go on.
  if (t.kind == TicketResult::refused && t.code != "offline")
    return Json{{"sent", false}, {"zip", zip.string()}, {"error", t.error}};

  // With no settings object, the empty MailSettings fails the test below and the request stays
  // saved.
  MailSettings s = ctx.settings ? ctx.settings->load() : MailSettings{};
  // The same readiness test as "ready" in public_settings: a sender, a stored password and a
  // recipient.
  if (s.user.empty() || !s.password || s.to.empty()) {
    std::string error = !t.error.empty()
                            ? "Couldn't reach Brevane support (" + t.error + ") The request was saved - try again when you're online."
                            : "Support email isn't set up on this computer yet (Help > Email settings). The request was saved instead.";
    return Json{{"sent", false}, {"zip", zip.string()}, {"error", error}};
  }
  if (auto failed = send_mail(ctx, s, form, files, total, zip))
    return Json{{"sent", false}, {"zip", zip.string()}, {"error", *failed}};
  // Here big means the attachments were left out of the mail because the total is over MAX_ATTACH;
  // this result has no ticket key.
  return Json{{"sent", true}, {"zip", zip.string()}, {"big", total > MAX_ATTACH}};
}

std::string base64_encode(std::string_view bytes) {
  // Every 3 input bytes give 4 output characters, so 5 bytes give 8. The return value of
  // EVP_EncodeBlock gives the final length.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Strips white space and up to two trailing '=', checks the alphabet, then re-pads to a multiple
// of 4 for EVP_DecodeBlock. A third '=' stays and fails the alphabet check.
std::optional<std::string> base64_decode(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text)
    if (!is_space(static_cast<unsigned char>(c))) s += c;
  size_t pad = 0;
  while (!s.empty() && s.back() == '=' && pad < 2) {
    s.pop_back();
    ++pad;
  }
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return std::nullopt;
  // A single leftover character carries only 6 bits, which is not a whole byte.
  if (s.size() % 4 == 1) return std::nullopt;
  size_t missing = (4 - s.size() % 4) % 4;
  s.append(missing, '=');
  std::string out(s.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock turns the re-added padding into zero bytes, and this drops them: 6 characters
  // get 2 '=' added, decode to 6 bytes and end as 4.
  out.resize(static_cast<size_t>(n) - missing);
  return out;
}

bool looks_like_email(std::string_view text) {
  static const Regex re(R"([^@\s]+@[^@\s]+\.[^@\s]+)", RegexOptions{.dollar_end_only = true});
  return re.full_match(text);
}

}  // namespace kelvarn::help

// A support request: saved as support/support_request_<stamp>.zip first, whatever
// happens next; then sent as a ticket to the maker's support service over HTTPS; when
// that service cannot be reached, e-mailed through the shop's SMTP account; when
// neither works, the saved ZIP stays for later.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json-io.h"
#include "help/support-settings.h"

namespace kelvarn::help {

// The most attached to an e-mail, and the most uploaded with a ticket.
inline constexpr std::uint64_t MAX_ATTACH = 20971520;
inline constexpr std::uint64_t TICKET_MAX = 20971520;
// The most a request may carry in all.
inline constexpr std::uint64_t MAX_REQUEST_ATTACHMENTS = 62914560;
// Uploaded with a ticket: at most this many attachments.
inline constexpr std::size_t TICKET_FILES = 5;

// The support form, each field trimmed and cut to 5000 characters.
struct SupportForm {
  std::string name, email, job, topic, message;
};
[[nodiscard]] SupportForm form_from(const Json& body);

struct Attachment {
  std::string name;
  std::string bytes;
};

// Where requests go: the support service's address (https), and the certificate
// authorities to trust beyond the system's (empty: the system's only).
struct SupportService {
  std::string url;
  std::string ca_file;
};

// What the ticket and the mail route need besides the form.
struct SendContext {
  std::filesystem::path data_dir;
  SupportService service;
  SupportSettings* settings = nullptr;
  std::string machine_name;
  std::string computer;  // "<system name> <release>"
  long ticket_timeout_s = 25;
};

// The request text saved in the ZIP and e-mailed.
[[nodiscard]] std::string request_text(const SupportForm& form, const std::string& computer);

// Saves the request ZIP (request.txt and attachments/<name>, repeated names numbered) and
// gives its path.
std::filesystem::path save_request(const std::filesystem::path& data_dir, const SupportForm& form,
                                   const std::vector<Attachment>& files, const std::string& computer);

// The whole send: {"sent", "zip", "ticket", "big"} or {"sent", "zip", "big"} or
// {"sent": false, "zip", "error"}. Never throws for a failure to reach either route.
[[nodiscard]] Json send_request(const SendContext& ctx, const SupportForm& form, const std::vector<Attachment>& files);

// `n` bytes as whole MB of 10^6 bytes ("25").
[[nodiscard]] std::string whole_mb(std::uint64_t n);

// Standard Base64 with optional white space and padding; nothing when it is not.
[[nodiscard]] std::optional<std::string> base64_decode(std::string_view text);
[[nodiscard]] std::string base64_encode(std::string_view bytes);

// The e-mail rule of the form: non-space-non-@ characters, "@", the same, ".", the same.
[[nodiscard]] bool looks_like_email(std::string_view text);

}  // namespace kelvarn::help

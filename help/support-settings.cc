/*
 * Keeps the mail route's settings. The recipient, server, port and login live in a JSON file under
 * data_dir_, and the password lives in the CredentialStore, keyed by the login. load merges
 * defaults_ with that file and moves a password found there into the store. save applies a form
 * body over load's result, stores any new password, rewrites the file and answers with
 * public_settings. mutex_ guards the file and the store; write takes no lock itself, so each
 * caller holds mutex_ around it.
 */
#include "help/support-settings.h"

#include <sys/stat.h>

#include <cmath>

#include "core/files.h"

namespace kelvarn::help {
namespace fs = std::filesystem;

namespace {

// Text that is empty or only white space gives an empty string.
std::string trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

// A key that is missing or not a string gives the fallback.
std::string text_or(const Json& j, const char* key, const std::string& fallback) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// A port as a whole number in 1..65535, from a number or a text of digits.
std::optional<int> port_of(const Json& v) {
  double d = 0;
  if (v.is_number()) d = v.get<double>();
  else if (v.is_string()) {
    try {
      size_t used = 0;
      std::string t = trimmed(v.get<std::string>());
      // After trimming, every character must be used: " 465 " gives 465, while "587x" stops at 3
      // of 4 characters and is refused.
      d = std::stod(t, &used);
      if (used != t.size()) return std::nullopt;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  } else return std::nullopt;
  // NaN and infinity are rejected before the cast, which would be undefined for them; 0, negatives
  // and values over 65535 fail next.
  if (!std::isfinite(d)) return std::nullopt;
  long long n = static_cast<long long>(d);
  if (n < 1 || n > 65535) return std::nullopt;
  return static_cast<int>(n);
}

}  // namespace

// Removes only the space character; tabs and other white space stay in the password.
std::string without_spaces(std::string_view password) {
  std::string out;
  for (char c : password)
    if (c != ' ') out += c;
  return out;
}

SupportSettings::SupportSettings(fs::path data_dir, MailDefaults defaults, CredentialStore& store)
    : data_dir_(std::move(data_dir)), defaults_(std::move(defaults)), store_(store) {}

MailSettings SupportSettings::load() { return load(nullptr); }

MailSettings SupportSettings::load(std::optional<std::string>* left_in_file) {
  std::lock_guard lock(mutex_);
  // The recipient and host come from defaults_ and the port starts at 587. The login has no
  // default, so without a file there is no password either.
  MailSettings s{defaults_.to, defaults_.host, 587, "", std::nullopt};
  Json file_json = Json::object();
  if (fs::exists(file())) {
    try {
      file_json = read_json_file(file());
    } catch (const std::exception&) {
      file_json = Json::object();  // a damaged file: the defaults, until the next save rewrites it
    }
    if (!file_json.is_object()) file_json = Json::object();
  }
  s.to = text_or(file_json, "to", s.to);
  s.host = text_or(file_json, "host", s.host);
  // A port in the file that port_of refuses leaves 587 in place without any error.
  if (auto p = file_json.find("port"); p != file_json.end())
    if (auto port = port_of(*p)) s.port = *port;
  s.user = text_or(file_json, "user", "");

  std::optional<std::string> in_file;
  if (auto p = file_json.find("password"); p != file_json.end() && p->is_string() && !p->get<std::string>().empty())
    in_file = without_spaces(p->get<std::string>());

  if (!s.user.empty()) {
    try {
      // A store failure counts as no stored password, so a password in the file can still be used
      // below.
      s.password = store_.get(s.user);
    } catch (const CredentialStoreError&) {
      s.password.reset();
    }
  }
  if (in_file) {
    bool moved = s.password.has_value();  // the store already holds this login's password
    if (!moved && !s.user.empty()) {
      try {
        store_.put(s.user, *in_file);
        moved = true;
      } catch (const CredentialStoreError&) {
      }
    }
    // The stored password wins; the file's copy is used only when the store has none.
    if (!s.password) s.password = in_file;
    // A password written into the file by hand leaves the file once the store has one.
    if (moved) {
      try {
        // A failed rewrite is ignored and the password stays in the file. The next load finds it
        // in the store and tries the rewrite again.
        write(s, std::nullopt);
      } catch (const std::exception&) {
      }
    } else if (left_in_file) {
      *left_in_file = in_file;
    }
  }
  // An empty stored password counts as none, so has_password and ready stay false.
  if (s.password && s.password->empty()) s.password.reset();
  return s;
}

// Reports whether a password exists, never the password itself.
Json SupportSettings::public_settings() {
  MailSettings s = load();
  bool has_password = s.password.has_value();
  return Json{{"to", s.to},
              {"host", s.host},
              {"port", s.port},
              {"user", s.user},
              {"has_password", has_password},
              {"ready", !s.user.empty() && has_password && !s.to.empty()}};
}

Json SupportSettings::save(const Json& body) {
  // A hand-written password that no store could take is the only copy there is, so the
  // rewritten file keeps it.
  std::optional<std::string> file_password;
  MailSettings s = load(&file_password);
  const Json b = body.is_object() ? body : Json::object();
  // A missing or null key keeps the current value; any other non-string value is stored as its
  // trimmed JSON text.
  auto take = [&](const char* key, std::string& field) {
    auto it = b.find(key);
    if (it != b.end() && !it->is_null()) field = trimmed(it->is_string() ? it->get<std::string>() : it->dump());
  };
  take("to", s.to);
  take("host", s.host);
  take("user", s.user);
  if (auto p = b.find("port"); p != b.end() && !p->is_null()) {
    // A port of 0 or blank text keeps the current port. Any other invalid port throws here, before
    // anything is stored or written.
    bool zero = (p->is_number() && p->get<double>() == 0) || (p->is_string() && trimmed(p->get<std::string>()).empty());
    if (!zero) {
      auto port = port_of(*p);
      if (!port) throw SettingsError("The mail server port must be a number from 1 to 65535.");
      s.port = *port;
    }
  }
  if (auto p = b.find("password"); p != b.end() && p->is_string()) {
    std::string pw = without_spaces(p->get<std::string>());
    if (!pw.empty()) {
      // The store is keyed by the login, so a password needs a login first.
      if (s.user.empty()) throw SettingsError("Enter the Gmail address (sender) first, then the app password.");
      try {
        std::lock_guard lock(mutex_);
        store_.put(s.user, pw);
        // The store holds the password now, so the rewritten file drops its copy.
        file_password.reset();
      } catch (const CredentialStoreError& e) {
        // Thrown before write, so the file keeps its previous contents.
        throw SettingsError(std::string("The password could not be kept in this computer's password store (") +
                            e.what() + "). It was not saved.");
      }
    }
  }
  {
    std::lock_guard lock(mutex_);
    write(s, file_password);
  }
  return public_settings();
}

// The caller must hold mutex_. chmod 0600 leaves the file readable and writable by its owner only.
void SupportSettings::write(const MailSettings& s, const std::optional<std::string>& file_password) {
  Json out{{"to", s.to}, {"host", s.host}, {"port", s.port}, {"user", s.user}};
  if (file_password) out["password"] = *file_password;
  write_json_file(file(), out);
  ::chmod(file().c_str(), 0600);
}

}  // namespace kelvarn::help

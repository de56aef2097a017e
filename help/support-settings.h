// The shop's support e-mail settings: settings/support.json in the data folder (to,
// host, port, user; permissions 0600) with the SMTP password in the system's credential
// store under the login name; the app never puts one into the file (a password the shop
// wrote there itself stays only until a store takes it). The public form is the only one
// that leaves this file's code; it says whether a password is kept, never what it is.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/json-io.h"
#include "help/credential-store.h"

namespace kelvarn::help {

// Build settings that the file's values replace: where support e-mails go and which
// SMTP server the page suggests.
struct MailDefaults {
  std::string to;
  std::string host;
};

struct MailSettings {
  std::string to;
  std::string host;
  int port = 587;
  std::string user;
  std::optional<std::string> password;  // from the store, or a file written by hand
};

// A setting that cannot be saved; the text is for the technician.
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SupportSettings {
 public:
  SupportSettings(std::filesystem::path data_dir, MailDefaults defaults, CredentialStore& store);

  // The settings as they stand. A "password" found in the file is moved into the store
  // (and out of the file) when the store takes it; otherwise it is still used from there.
  [[nodiscard]] MailSettings load();
  // to, host, port, user, has_password, ready.
  [[nodiscard]] Json public_settings();
  // Applies `body` (to, host, user: text; port: a number other than 0; password: a
  // non-empty text, stored without its spaces), writes the file and answers the public
  // settings. Throws SettingsError when the password cannot be kept.
  Json save(const Json& body);

  [[nodiscard]] std::filesystem::path file() const { return data_dir_ / "settings" / "support.json"; }

 private:
  // `left_in_file`, when given, receives a password found in the file that stays there
  // because the store did not take it.
  MailSettings load(std::optional<std::string>* left_in_file);
  void write(const MailSettings& s, const std::optional<std::string>& file_password);

  std::filesystem::path data_dir_;
  MailDefaults defaults_;
  CredentialStore& store_;
  std::mutex mutex_;
};

// `password` without any spaces (app passwords are shown as four groups of four).
[[nodiscard]] std::string without_spaces(std::string_view password);

}  // namespace kelvarn::help

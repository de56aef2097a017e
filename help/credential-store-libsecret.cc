// The Secret Service through libsecret: one item per SMTP login, in the user's default
// keyring, found by the schema and the login name.
#include <libsecret/secret.h>

#include "help/credential-store.h"

namespace kelvarn::help {
namespace {

// The schema is built once as a function-local static, so the pointer handed to libsecret stays
// valid for every call; items are told apart only by the "user" string attribute, so each login
// name maps to one stored item.
const SecretSchema* schema() {
  static const SecretSchema s = {"com.brevane.Kelvarn.SupportMail",
                                 SECRET_SCHEMA_NONE,
                                 {{"user", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Gives "what: detail" when the GError has a message and just `what` when there is none, and frees
// the error so callers can throw without leaking it.
std::string take_message(GError* error, const char* what) {
  std::string text = std::string(what) + (error && error->message ? std::string(": ") + error->message : std::string());
  if (error) g_error_free(error);
  return text;
}

class SecretServiceStore final : public CredentialStore {
 public:
  std::optional<std::string> get(const std::string& user) override {
    GError* error = nullptr;
    // A null result with no error means nothing is stored for this login; the returned string
    // belongs to libsecret, so it is copied and then released with secret_password_free.
    gchar* found = secret_password_lookup_sync(schema(), nullptr, &error, "user", user.c_str(), nullptr);
    if (error) throw CredentialStoreError(take_message(error, "The password store could not be read"));
    if (!found) return std::nullopt;
    std::string out(found);
    secret_password_free(found);
    return out;
  }

  void put(const std::string& user, const std::string& password) override {
    GError* error = nullptr;
    std::string label = "Brevane support e-mail (" + user + ")";
    // Storing with the same schema and "user" attribute replaces an older item in the default
    // collection; the label is what the keyring shows, and a failure without a GError still throws
    // with the plain text.
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), password.c_str(),
                                             nullptr, &error, "user", user.c_str(), nullptr);
    if (!ok || error) throw CredentialStoreError(take_message(error, "The password store refused the password"));
  }
};

}  // namespace

std::unique_ptr<CredentialStore> system_credential_store() { return std::make_unique<SecretServiceStore>(); }

}  // namespace kelvarn::help

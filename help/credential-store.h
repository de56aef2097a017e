// The operating system's credential store, where the shop's support e-mail password is
// kept (never in a settings file, never sent to the page). Linux: the Secret Service
// (libsecret) of the desktop session; other systems: their own sibling file
// (Keychain on macOS, Credential Manager on Windows) behind this same interface.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace kelvarn::help {

// The store could not be reached or refused the operation; the text says why.
class CredentialStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The password kept for `user`, if any. Throws CredentialStoreError when the store
  // cannot be asked.
  [[nodiscard]] virtual std::optional<std::string> get(const std::string& user) = 0;
  // Keeps `password` for `user`, replacing an older one. Throws CredentialStoreError.
  virtual void put(const std::string& user, const std::string& password) = 0;
};

// This system's store (a new connection per object).
[[nodiscard]] std::unique_ptr<CredentialStore> system_credential_store();

}  // namespace kelvarn::help

// Systems whose credential store has no sibling file yet: nothing can be kept, and the
// settings say so instead of writing the password anywhere else.
#include "help/credential-store.h"

namespace kelvarn::help {
namespace {

class NoStore final : public CredentialStore {
 public:
  std::optional<std::string> get(const std::string&) override { return std::nullopt; }
  void put(const std::string&, const std::string&) override {
    throw CredentialStoreError("This computer has no password store the app can use");
  }
};

}  // namespace

std::unique_ptr<CredentialStore> system_credential_store() { return std::make_unique<NoStore>(); }

}  // namespace kelvarn::help

// The credential store of Linux desktops: the Secret Service, reached through libsecret.
#include "credentials/keychain.hpp"

namespace quelt::credentials {
namespace {

// Stand-in until the Secret Service backend is wired: never reachable, so the file is used.
class UnavailableKeychain final : public KeychainBackend {
 public:
  std::expected<KeychainEntry, KeychainFailure> form_entry(std::string_view service, std::string_view account) override {
    return KeychainEntry{std::string(service), std::string(account)};
  }
  std::expected<std::string, KeychainFailure> read(const KeychainEntry&) override { return std::unexpected(failure()); }
  std::expected<void, KeychainFailure> write(const KeychainEntry&, std::string_view) override {
    return std::unexpected(failure());
  }
  std::expected<void, KeychainFailure> remove(const KeychainEntry&) override { return std::unexpected(failure()); }

 private:
  static KeychainFailure failure() { return KeychainFailure::no_access("no credential store in this build"); }
};

}  // namespace

std::shared_ptr<KeychainBackend> system_keychain() {
  static const auto backend = std::make_shared<UnavailableKeychain>();
  return backend;
}

}  // namespace quelt::credentials

// The client identity in the real Secret Service (gnome-keyring on the private session bus that
// scripts/test starts): made once, kept in the credential store's entry, read back unchanged.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/uuid.hpp"
#include "collector/identity.hpp"
#include "credentials/secret_store.hpp"
#include "support/secret_service.hpp"
#include "support/temp_dir.hpp"

namespace quelt::collector {
namespace {

// The entry as the command-line client of the Secret Service sees it.
std::optional<std::string> lookup(const std::string& account) {
  FILE* pipe = ::popen(
      fmt::format("secret-tool lookup service '{}' account '{}' 2>/dev/null", credentials::kKeychainService, account)
          .c_str(),
      "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[512];
  while (const auto got = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

TEST(CollectorIdentityInSecretService, IsMadeOnceAndKeptInTheCredentialStore) {
  QUELT_REQUIRE_SECRET_SERVICE();
  quelt::testing::TempDir dir;
  // An account prefix of the test's own, so no other entry of the keyring is touched.
  const std::string prefix = "quelt-data-test-" + random_uuid_v4();
  credentials::SecretStore store(prefix, dir.path(), false);
  const std::string account = fmt::format("{}-{}", prefix, kIdentitySecretKey);
  ASSERT_EQ(lookup(account), std::nullopt);

  const auto made = load_client_identity(store);
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_EQ(lookup(account), identity_to_pem(*made));
  EXPECT_FALSE(std::filesystem::exists(dir / "secrets.json") &&
               quelt::testing::read_text(dir / "secrets.json").find("collector") != std::string::npos);

  credentials::SecretStore again(prefix, dir.path(), false);
  EXPECT_EQ(load_client_identity(again), made);
  ASSERT_TRUE(store.delete_secret(kIdentitySecretKey));
  EXPECT_EQ(lookup(account), std::nullopt);
}

}  // namespace
}  // namespace quelt::collector

// This program's client identity: the certificate it makes, the PEM form, fingerprints, and
// how it is kept in the credential store (a real secret store over a test data folder; the
// credential store's failures through the fake).
#include "collector/identity.hpp"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <latch>
#include <thread>

#include "collector/tls.hpp"
#include "collector/tls_fixtures.hpp"
#include "credentials/keychain_fakes.hpp"
#include "credentials/secret_store.hpp"
#include "records/secrets.hpp"
#include "support/temp_dir.hpp"

namespace quelt::collector {
namespace {

using credentials::KeychainFailure;
using credentials::SecretStore;
using credentials::testing::FakeKeychain;
using quelt::testing::read_text;
using quelt::testing::TempDir;
using quelt::testing::write_text;

// Follows a client identity from its raw bytes to its place in the credential store. The first
// tests cover the PEM text and fingerprints, then the generated certificate is taken apart with
// OpenSSL, and the rest load identities through real secret stores over a temporary folder and a
// fake keychain. The rule they pin down is that an identity is made only when no entry exists; a
// failed read or a damaged entry is reported and left untouched, since a new identity would
// replace the one already in use.
TEST(Pem, EncodesInLinesOfSixtyFour) {
  EXPECT_EQ(pem_encode("X", ""), "-----BEGIN X-----\n\n-----END X-----\n");
  EXPECT_EQ(pem_encode("TEST", "abc"), "-----BEGIN TEST-----\nYWJj\n-----END TEST-----\n");
  // Three bytes become four characters, so 48 zero bytes give 48 / 3 * 4 = 64 times 'A', exactly
  // one full line with no empty line after it. A 49th byte starts a second line, "AA==".
  const std::string line(64, 'A');
  EXPECT_EQ(pem_encode("K", std::string(48, '\0')), "-----BEGIN K-----\n" + line + "\n-----END K-----\n");
  EXPECT_EQ(pem_encode("K", std::string(49, '\0')), "-----BEGIN K-----\n" + line + "\nAA==\n-----END K-----\n");
}

TEST(Pem, DecodesLeniently) {
  // Leftover bits decide the unpadded cases: "YWJjZA" is 6 * 6 = 36 bits, which gives four bytes
  // and drops 4 bits, while "YWJjZ" is 30 bits, which gives three bytes and drops 6. A form feed
  // is skipped but a vertical tab refuses the block. Labels must match exactly, in case and in
  // length, and the END marker has to come after the BEGIN marker.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"-----BEGIN T-----\nYWJj\n-----END T-----\n", "abc"},
      {"-----BEGIN T-----\r\nYW\r\nJj\r\n-----END T-----\r\n", "abc"},
      // White space and '=' anywhere; padding never checked; leftover bits dropped.
      {"-----BEGIN T-----\t Y W=J\fj ==\n-----END T-----", "abc"},
      {"-----BEGIN T-----YWJjZA-----END T-----", "abcd"},
      {"-----BEGIN T-----YWJjZ-----END T-----", "abc"},
      {"-----BEGIN T----------END T-----", ""},
      // Text around, and the first block of the label wins.
      {"junk -----BEGIN T-----YQ==-----END T----- -----BEGIN T-----Yg==-----END T-----", "a"},
      {"-----BEGIN T-----YWJj\vZA-----END T-----", std::nullopt},
      {"-----BEGIN T-----YW*Jj-----END T-----", std::nullopt},
      {"-----BEGIN T-----YWJj", std::nullopt},
      {"YWJj-----END T-----", std::nullopt},
      {"-----END T----------BEGIN T-----YWJj", std::nullopt},
      {"-----begin t-----YWJj-----end t-----", std::nullopt},
      {"-----BEGIN TT-----YWJj-----END TT-----", std::nullopt},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(pem_decode(text, "T"), bytes) << text;
}

TEST(Fingerprints, AreTheSha256OfTheBytesInLowerCaseHex) {
  EXPECT_EQ(cert_fingerprint("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(cert_fingerprint(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(same_fingerprint("ab12", "AB12"));
  EXPECT_TRUE(same_fingerprint("", ""));
  EXPECT_FALSE(same_fingerprint("ab12", "ab13"));
  EXPECT_FALSE(same_fingerprint("ab12", "ab1"));
  EXPECT_FALSE(same_fingerprint("\xc3\xa9", "\xc3\x89"));  // ASCII case only
}

TEST(ClientIdentityCertificate, IsASelfSignedP256CertificateOfTheName) {
  const auto identity = generate_identity("Quelt Secure Data");
  ASSERT_TRUE(identity) << identity.error();
  // d2i_X509 moves the pointer it is given past what it has read, so it gets a local copy of the
  // pointer and not the string's own.
  const auto* bytes = reinterpret_cast<const unsigned char*>(identity->certificate.data());
  const testing::X509Ptr certificate(d2i_X509(nullptr, &bytes, static_cast<long>(identity->certificate.size())));
  ASSERT_TRUE(certificate);
  X509* x = certificate.get();
  EXPECT_EQ(X509_get_version(x), X509_VERSION_3);
  EXPECT_EQ(X509_get_signature_nid(x), NID_ecdsa_with_SHA256);

  const X509_NAME* subject = X509_get_subject_name(x);
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, 0);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), NID_commonName);
  const ASN1_STRING* name = X509_NAME_ENTRY_get_data(entry);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name)), ASN1_STRING_length(name)),
            "Quelt Secure Data");
  // Equal names alone show only that the certificate names itself as issuer; the signature is
  // checked against its own key further down.
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(x)), 0);

  // One extension, the DNS name: no CA flag, no key usage.
  EXPECT_EQ(X509_get_ext_count(x), 1);
  // X509_get_ext_d2i returns a new object that the caller must free. The DNS name read from it
  // below points into that object, so it has to be compared before the free.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  int type = 0;
  const auto* dns = static_cast<const ASN1_IA5STRING*>(GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(names, 0), &type));
  EXPECT_EQ(type, GEN_DNS);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)), ASN1_STRING_length(dns)),
            "quelt-data-collector");
  GENERAL_NAMES_free(names);
  EXPECT_EQ(X509_check_ca(x), 0);

  std::tm from{};
  std::tm until{};
  ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notBefore(x), &from), 1);
  ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(x), &until), 1);
  // std::tm counts years from 1900 and months from 0, so the expected values mean midnight on 1
  // January 1975 and on 1 January 4096. Days count from 1.
  EXPECT_EQ(std::tuple(from.tm_year + 1900, from.tm_mon, from.tm_mday, from.tm_hour, from.tm_min, from.tm_sec),
            std::tuple(1975, 0, 1, 0, 0, 0));
  EXPECT_EQ(std::tuple(until.tm_year + 1900, until.tm_mon, until.tm_mday, until.tm_hour, until.tm_min, until.tm_sec),
            std::tuple(4096, 0, 1, 0, 0, 0));

  // The key: P-256 in PKCS#8, the one the certificate is signed with.
  const auto* key_bytes = reinterpret_cast<const unsigned char*>(identity->private_key.data());
  // Parsing as PKCS#8 is a check in itself: a bare EC key structure would not be accepted here.
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, openssl::Deleter<PKCS8_PRIV_KEY_INFO_free>> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &key_bytes, static_cast<long>(identity->private_key.size())));
  ASSERT_TRUE(info);
  const testing::PkeyPtr key(EVP_PKCS82PKEY(info.get()));
  ASSERT_TRUE(key);
  char group[32] = {};
  ASSERT_EQ(EVP_PKEY_get_group_name(key.get(), group, sizeof group, nullptr), 1);
  EXPECT_STREQ(group, "prime256v1");
  // The first call shows that the private key belongs to the certificate's public key, the second
  // that the signature was made with it. Together they prove the certificate is self-signed.
  EXPECT_EQ(X509_check_private_key(x, key.get()), 1);
  EXPECT_EQ(X509_verify(x, key.get()), 1);

  // Generating again under the same name must not reproduce the same certificate.
  const auto another = generate_identity("Quelt Secure Data");
  ASSERT_TRUE(another);
  EXPECT_NE(another->certificate, identity->certificate);
}

TEST(ClientIdentityText, ReadsBackInEitherOrder) {
  // Plain words serve as certificate and key, because the PEM layer carries the bytes without
  // looking into them.
  const ClientIdentity identity{"certificate bytes", "key bytes"};
  const std::string text = identity_to_pem(identity);
  EXPECT_EQ(text, pem_encode("CERTIFICATE", "certificate bytes") + pem_encode("PRIVATE KEY", "key bytes"));
  EXPECT_EQ(identity_from_pem(text), identity);
  EXPECT_EQ(identity_from_pem("note\n" + pem_encode("PRIVATE KEY", "key bytes") + "\n" +
                              pem_encode("CERTIFICATE", "certificate bytes") + "end"),
            identity);
  // Both blocks are required under their exact labels, so "EC PRIVATE KEY" does not count as the
  // key. Cutting the last 10 characters leaves "-----END PRIVATE", and a block without its whole
  // END marker is not read.
  EXPECT_EQ(identity_from_pem(pem_encode("CERTIFICATE", "certificate bytes")), std::nullopt);
  EXPECT_EQ(identity_from_pem(pem_encode("EC PRIVATE KEY", "k") + pem_encode("CERTIFICATE", "c")), std::nullopt);
  EXPECT_EQ(identity_from_pem(text.substr(0, text.size() - 10)), std::nullopt);
}

// ---- kept in the credential store ----------------------------------------------------------

const std::string kKey{kIdentitySecretKey};

// Gives each test a new folder, an empty fake keychain and two stores over that same folder: one
// that uses only the file and one that also has the keychain. The folder and the keychain must
// stay declared before the stores, whose initialisers use them.
struct IdentityStore : ::testing::Test {
  TempDir dir;
  std::shared_ptr<FakeKeychain> keychain = std::make_shared<FakeKeychain>();
  SecretStore portable{"quelt-data", dir.path(), true};
  SecretStore system{"quelt-data", dir.path(), false, keychain};

  // Reads the file from disk instead of asking a store, so the tests see what was really written.
  // A missing entry makes the callers' at() throw, which fails the test.
  std::map<std::string, std::string> file_secrets() const {
    return records::read_secrets_file(read_text(dir / "secrets.json")).value().secrets;
  }
  // Replaces the whole file, leaving the identity as its only entry.
  void file_holds(const std::string& text) const {
    write_text(dir / "secrets.json", records::write_secrets_file({{{kKey, text}}}).value());
  }
};

TEST_F(IdentityStore, AnAbsentEntryMakesOneIdentityThatIsKept) {
  const auto first = load_client_identity(portable);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(file_secrets().at(kKey), identity_to_pem(*first));
  EXPECT_EQ(load_client_identity(portable), first);
  // A new identity has to be usable for a TLS configuration, not merely readable.
  ASSERT_TRUE(client_tls_config(*first, Fingerprint{"x"}, default_crypto_provider()));

  const auto in_keychain = load_client_identity(system);
  ASSERT_TRUE(in_keychain);
  EXPECT_EQ(in_keychain, first);  // the file's entry wins, as for every secret

  // With an empty folder no file entry can win, so this identity goes to the keychain, under an
  // account name made of the store's prefix and the key.
  TempDir other;
  SecretStore fresh("quelt-data", other.path(), false, keychain);
  const auto made = load_client_identity(fresh);
  ASSERT_TRUE(made);
  EXPECT_EQ(keychain->get("quelt-data-credentials", "quelt-data-collector-client-identity"), identity_to_pem(*made));
  EXPECT_EQ(load_client_identity(fresh), made);
}

TEST_F(IdentityStore, AFailedReadIsAnErrorAndMakesNothing) {
  // A read that fails must not be taken for an absent entry. If it were, a locked keychain would
  // lead to a second identity being made beside the one it holds.
  keychain->read_failure = KeychainFailure::no_access("the default collection is locked");
  const auto locked = load_client_identity(system);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().display(),
            "Keychain error: Couldn't access platform secure storage: the default collection is locked");
  EXPECT_EQ(keychain->get("quelt-data-credentials", "quelt-data-collector-client-identity"), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(dir / "secrets.json"));

  // The same rule for the file: text that is not valid JSON gives an error, and the file keeps its
  // content unchanged.
  write_text(dir / "secrets.json", "{broken");
  const auto broken = load_client_identity(portable);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), AppError::Kind::SerializationError);
  EXPECT_EQ(read_text(dir / "secrets.json"), "{broken");
}

TEST_F(IdentityStore, AStoredTextThatNoLongerReadsIsLeftAsItIs) {
  // One text has no PEM block at all, the other a valid certificate without its key. Neither may
  // be replaced by a new identity.
  for (const std::string& damaged : {std::string("garbage"), pem_encode("CERTIFICATE", "only the certificate")}) {
    file_holds(damaged);
    const auto loaded = load_client_identity(portable);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), make_sync_error(kDamagedIdentityText));
    EXPECT_EQ(file_secrets().at(kKey), damaged);
  }
}

TEST_F(IdentityStore, AStoredTextIsUsedAsItStands) {
  const testing::TestCertificate made = testing::make_certificate({});
  const ClientIdentity identity = testing::identity_of(made);
  // The key's block first: read back, and the text left unchanged.
  const std::string reversed =
      pem_encode("PRIVATE KEY", identity.private_key) + pem_encode("CERTIFICATE", identity.certificate);
  file_holds(reversed);
  EXPECT_EQ(load_client_identity(portable), identity);
  EXPECT_EQ(file_secrets().at(kKey), reversed);

  // Blocks that decode to a key TLS cannot use are kept too; the TLS configuration then fails.
  const ClientIdentity unusable{identity.certificate, "not a key"};
  // Loading checks the blocks and their base64 but not the key inside, so "not a key" comes back
  // as it was stored.
  file_holds(identity_to_pem(unusable));
  EXPECT_EQ(load_client_identity(portable), unusable);
  EXPECT_FALSE(client_tls_config(unusable, Fingerprint{"x"}, default_crypto_provider()));
  EXPECT_EQ(file_secrets().at(kKey), identity_to_pem(unusable));
}

TEST_F(IdentityStore, AFailedStoreIsReturnedAndTheNewIdentityIsNotUsed) {
  // Both places to write are blocked: an ordinary file stands where the data folder should be, and
  // the keychain refuses writes. The error returned is the file system's, and no identity is
  // handed out that could not be kept.
  write_text(dir / "not-a-folder", "x");
  keychain->write_failure = KeychainFailure::platform("read-only");
  SecretStore blocked("quelt-data", dir / "not-a-folder", false, keychain);
  const auto loaded = load_client_identity(blocked);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), AppError::Kind::IoError) << loaded.error().display();
  EXPECT_EQ(keychain->get("quelt-data-credentials", "quelt-data-collector-client-identity"), std::nullopt);
}

TEST_F(IdentityStore, FirstUsesAtOnceMakeOneIdentity) {
  constexpr int kThreads = 8;
  for (SecretStore* store : {&portable, &system}) {
    // Every slot starts as an error, so one that a thread failed to fill could not pass for a
    // success. Each thread writes only its own slot, which needs no lock.
    std::vector<std::expected<ClientIdentity, AppError>> results(kThreads, std::unexpected(make_sync_error("")));
    // Holds the threads until all eight have arrived, so that their first loads overlap.
    std::latch start(kThreads);
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        // Each thread with a store of its own over the same folder and credential store.
        SecretStore own("quelt-data", dir.path(), store->file_only(), keychain);
        start.arrive_and_wait();
        results[i] = load_client_identity(own);
      });
    }
    // Destroying the jthreads joins them. The results may be read only after this.
    threads.clear();
    ASSERT_TRUE(results[0]) << results[0].error().display();
    for (const auto& result : results) EXPECT_EQ(result, results[0]);
    EXPECT_EQ(load_client_identity(*store), results[0]);
    // The second round uses the keychain as well. With the first round's file still there, its
    // entry would win and nothing new would be made.
    std::filesystem::remove(dir / "secrets.json");
  }
}

}  // namespace
}  // namespace quelt::collector

// The pin and the TLS client configuration of the collector link, against a real OpenSSL
// server in memory with certificates the tests make.
#include "collector/tls.hpp"

#include <gtest/gtest.h>

#include "collector/tls_fixtures.hpp"

namespace quelt::collector {
namespace {

using testing::CertificateOptions;
using testing::handshake;
using testing::identity_of;
using testing::make_certificate;
using testing::TestCertificate;

// Any 64 hex digits would do for comparing fingerprints, but the pairing codes below are tied to
// this value.
const std::string kFingerprint = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// The cast to unsigned char is needed because std::toupper is undefined for negative values other
// than EOF.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(CollectorPin, FingerprintsCompareIgnoringCaseAndCodesByTheirShortForm) {
  struct Case {
    Pin pin;
    std::string fingerprint;
    bool accepted;
  };
  // The first rows vary letter case, then cut the pin to 63 digits, lengthen it to 65, change its
  // first byte and empty it. For the codes, the first ten digits, ba7816bf8f, are 40 bits, which
  // read as Q9W1DFWF in eight groups of five in Crockford's Base32. The last row's fingerprint has
  // only nine digits, too few for that.
  const std::vector<Case> cases = {
      {Fingerprint{kFingerprint}, kFingerprint, true},
      {Fingerprint{upper(kFingerprint)}, kFingerprint, true},
      {Fingerprint{kFingerprint}, upper(kFingerprint), true},
      {Fingerprint{kFingerprint.substr(0, 63)}, kFingerprint, false},
      {Fingerprint{kFingerprint + "0"}, kFingerprint, false},
      {Fingerprint{"ca" + kFingerprint.substr(2)}, kFingerprint, false},
      {Fingerprint{""}, kFingerprint, false},
      {Code{"7K3M9QXD", "Q9W1DFWF"}, kFingerprint, true},
      {Code{"7K3M9QXD", "Q9W1DFWF"}, upper(kFingerprint), true},
      {Code{"7K3M9QXD", "Q9W1DFWG"}, kFingerprint, false},
      {Code{"7K3M9QXD", "Q9W1DFWF"}, "ba7816bf8", false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The row number is printed because the rows have no names of their own.
    EXPECT_EQ(pin_accepts(cases[i].pin, cases[i].fingerprint), cases[i].accepted) << "case " << i;
  }
}

TEST(CollectorPin, OnlyTheEndEntityCountsAndEveryCheckIsRecorded) {
  const TestCertificate leaf = make_certificate({});
  const TestCertificate other = make_certificate(CertificateOptions().named("other"));
  auto seen = std::make_shared<SeenSlot>();
  EXPECT_EQ(seen->fingerprint(), "");
  // The verifier shares the slot with the test, so each verify() call can be followed from outside
  // through `seen`.
  const PinnedServer verifier(Fingerprint{leaf.fingerprint()}, seen);

  EXPECT_TRUE(verifier.verify(std::vector<std::string>{leaf.der(), other.der()}));
  EXPECT_EQ(seen->fingerprint(), leaf.fingerprint());
  // The pinned certificate behind another one does not help, and the refused one is recorded.
  EXPECT_FALSE(verifier.verify(std::vector<std::string>{other.der(), leaf.der()}));
  EXPECT_EQ(seen->fingerprint(), other.fingerprint());
  // An empty list is refused and records nothing: the slot keeps the fingerprint from the check
  // before.
  EXPECT_FALSE(verifier.verify(std::vector<std::string>{}));
  EXPECT_EQ(seen->fingerprint(), other.fingerprint());
}

// GoogleTest builds a new fixture object for each test, so both certificates have new keys every
// time and no fingerprint may be written down as a constant.
struct CollectorTls : ::testing::Test {
  TestCertificate client = make_certificate(CertificateOptions().named("Quelt Secure Data"));
  TestCertificate server = make_certificate(CertificateOptions().dns("collector.example"));

  // The identity is always the fixture's client certificate, so the tests vary only the pin and
  // the server they meet.
  ClientTlsConfig config(const Pin& pin) {
    auto made = client_tls_config(identity_of(client), pin, default_crypto_provider());
    EXPECT_TRUE(made) << made.error();
    return std::move(*made);
  }
};

TEST_F(CollectorTls, ThePinnedServerIsMetWithTls13AndTheClientCertificate) {
  // The pin is given in upper case to show that letter case does not matter in a real handshake
  // either.
  const ClientTlsConfig pinned = config(Fingerprint{upper(server.fingerprint())});
  const auto report = handshake(pinned, server);
  ASSERT_TRUE(report.client_done && report.server_done) << report.client_error;
  EXPECT_EQ(report.version, TLS1_3_VERSION);
  EXPECT_EQ(report.client_certificate_fingerprint, client.fingerprint());
  EXPECT_EQ(pinned.seen()->fingerprint(), server.fingerprint());
  // The ClientHello: TLS 1.3 alone, the provider's suites and groups in order, "h2" alone.
  EXPECT_EQ(report.supported_versions, (std::vector<unsigned>{0x0304}));
  // OpenSSL 3.0 also sends the renegotiation signalling value (0x00ff), which is no suite.
  std::vector<unsigned> suites = report.cipher_suites;
  std::erase(suites, 0x00ffu);
  // In TLS numbering these are AES-256-GCM, AES-128-GCM and ChaCha20-Poly1305. The vectors are
  // compared whole, so a changed order fails as well.
  EXPECT_EQ(suites, (std::vector<unsigned>{0x1302, 0x1301, 0x1303}));
  // X25519, then P-256, then P-384.
  EXPECT_EQ(report.groups, (std::vector<unsigned>{0x001d, 0x0017, 0x0018}));
  // The first byte is the length of "h2". The escape ends before the h, which is no hex digit, and
  // the explicit size of 3 takes exactly the length byte and the name.
  EXPECT_EQ(report.alpn, std::string("\x02h2", 3));
  EXPECT_EQ(report.server_name, "quelt-data-collector");
}

TEST_F(CollectorTls, AnotherCertificateEndsTheHandshakeAndIsRecorded) {
  const TestCertificate impostor = make_certificate({});
  const ClientTlsConfig pinned = config(Fingerprint{server.fingerprint()});
  const auto report = handshake(pinned, impostor);
  EXPECT_FALSE(report.client_done);
  EXPECT_FALSE(report.server_done);
  // This code stands for a refusal by the application's own check, which shows that the pin ended
  // the handshake and not OpenSSL's rules for chains.
  EXPECT_EQ(report.client_verify_result, X509_V_ERR_APPLICATION_VERIFICATION);
  EXPECT_NE(report.client_error.find("certificate verify failed"), std::string::npos) << report.client_error;
  EXPECT_EQ(pinned.seen()->fingerprint(), impostor.fingerprint());
}

TEST_F(CollectorTls, APairingCodeAcceptsTheCertificateOfItsShortFingerprint) {
  // The short form is computed from the certificate, since its key is new in each run.
  const std::string short_form = *short_fingerprint(server.fingerprint());
  EXPECT_TRUE(handshake(config(Code{"7K3M9QXD", short_form}), server).server_done);
  std::string wrong = short_form;
  // Changes the last of the eight characters and is sure to pick a different one. The code's first
  // part stays the same, so the fingerprint part alone decides.
  wrong[7] = wrong[7] == '0' ? '1' : '0';
  // Kept in a variable, unlike the configuration above, because its slot is read after the
  // handshake.
  const ClientTlsConfig refused = config(Code{"7K3M9QXD", wrong});
  EXPECT_FALSE(handshake(refused, server).client_done);
  EXPECT_EQ(refused.seen()->fingerprint(), server.fingerprint());
}

// Neither the validity period, nor the names, nor the issuer are looked at: only the fingerprint.
TEST_F(CollectorTls, AnExpiredCertificateOfAnotherNameWithIntermediatesIsAcceptedByItsPin) {
  const TestCertificate root = make_certificate(CertificateOptions().named("root").authority());
  const TestCertificate intermediate = make_certificate(CertificateOptions().named("intermediate").authority(), &root);
  // The leaf differs from what an ordinary check would want in both names and dates, and has an
  // RSA key where the other certificates use P-256.
  const TestCertificate leaf = make_certificate(
      CertificateOptions().named("elsewhere").dns("elsewhere.example").expired().rsa_key(), &intermediate);
  const testing::ServerOptions with_chain{.max_version = TLS1_3_VERSION, .chain = {&intermediate, &root}};
  EXPECT_TRUE(handshake(config(Fingerprint{leaf.fingerprint()}), leaf, with_chain).server_done);
  // The intermediate is really sent in the chain, but only the leaf is compared with the pin, so
  // pinning a signer does not accept what it signed.
  const ClientTlsConfig pinned_to_ca = config(Fingerprint{intermediate.fingerprint()});
  EXPECT_FALSE(handshake(pinned_to_ca, leaf, with_chain).client_done);
  EXPECT_EQ(pinned_to_ca.seen()->fingerprint(), leaf.fingerprint());
}

TEST_F(CollectorTls, AServerWithoutTls13IsRefused) {
  const ClientTlsConfig pinned = config(Fingerprint{server.fingerprint()});
  // The server stops at TLS 1.2 while the client offers 1.3 alone, so they share no version.
  const auto report = handshake(pinned, server, {.max_version = TLS1_2_VERSION, .chain = {}});
  EXPECT_FALSE(report.client_done);
  EXPECT_FALSE(report.server_done);
  EXPECT_EQ(pinned.seen()->fingerprint(), "");  // refused before any certificate was shown
}

TEST_F(CollectorTls, EachCopyAndEachConnectionChecksThePinAgain) {
  ClientTlsConfig pinned = config(Fingerprint{server.fingerprint()});
  // The copy is made before any handshake, so what it shows later must come through the slot it
  // shares with the original.
  const ClientTlsConfig copy = pinned;
  const TestCertificate impostor = make_certificate({});
  EXPECT_TRUE(handshake(copy, server).server_done);
  EXPECT_FALSE(handshake(pinned, impostor).client_done);
  EXPECT_EQ(copy.seen()->fingerprint(), impostor.fingerprint());  // one slot for the configuration
  // The refusal just before leaves nothing behind: the same configuration accepts the right server
  // again.
  EXPECT_TRUE(handshake(pinned, server).server_done);
  // Moving must keep the context and its pin check usable; `pinned` is not used after this.
  const ClientTlsConfig moved = std::move(pinned);
  EXPECT_TRUE(handshake(moved, server).server_done);
}

TEST(CollectorTlsConfig, AnUnusableIdentityFailsWithOpenSslsText) {
  const TestCertificate made = make_certificate({});
  const ClientIdentity good = identity_of(made);
  // A well-formed key that belongs to another certificate, so it can be read and fails only when
  // the two are put together.
  const ClientIdentity foreign_key = identity_of(make_certificate({}));
  const std::vector<std::pair<ClientIdentity, std::string>> cases = {
      {{good.certificate, "not a key"}, "the client key is not a usable PKCS#8 key"},
      {{good.certificate, ""}, "the client key is not a usable PKCS#8 key"},
      {{"not a certificate", good.private_key}, "the client certificate cannot be read"},
      {{good.certificate, foreign_key.private_key}, "the client key cannot be used with its certificate"},
  };
  // Only the start of each message is compared, since OpenSSL's own wording may follow it.
  for (const auto& [identity, start] : cases) {
    const auto config = client_tls_config(identity, Fingerprint{kFingerprint}, default_crypto_provider());
    ASSERT_FALSE(config);
    EXPECT_TRUE(config.error().starts_with(start)) << config.error();
  }
  // The identity is good, and the suite and the signature algorithm are names that OpenSSL knows,
  // so the unknown group is what has to fail.
  const auto odd_groups = client_tls_config(good, Fingerprint{kFingerprint},
                                            CryptoProvider{"TLS_AES_128_GCM_SHA256", "ed25519", "no-such-group"});
  ASSERT_FALSE(odd_groups);
  EXPECT_TRUE(odd_groups.error().starts_with("the key-exchange groups cannot be used")) << odd_groups.error();
}

}  // namespace
}  // namespace quelt::collector

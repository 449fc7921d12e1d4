#pragma once
// The TLS side of the collector link: mutual TLS 1.3 in which neither side trusts a certificate
// authority. The server's certificate is checked against a `Pin` (the full fingerprint recorded
// at pairing, or the short fingerprint of a pairing code) by `PinnedServer`, which records the
// fingerprint of every certificate a server presents, accepted or not, in a `SeenSlot` the
// caller reads once the connection attempt is over. `client_tls_config` builds the OpenSSL
// client context of one channel: TLS 1.3 only, the provider's suites, signature schemes and
// groups, the pin as the only certificate check, this program's identity as the client
// certificate, ALPN "h2".
//
// Locks: each `SeenSlot` has its own mutex, held only to replace or copy the text; nothing else
// is locked. Threads: the verifier runs on whatever thread drives a handshake (the channel's
// connection tasks); the caller reads the slot from any thread.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "collector/identity.hpp"
#include "collector/pairing.hpp"

struct ssl_ctx_st;

namespace quelt::collector {

/// The full fingerprint of a paired collector's certificate, as recorded at pairing.
struct Fingerprint {
  std::string text;
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

/// What a server's certificate is checked against: a pairing code (the pairing connection) or
/// the recorded fingerprint (every later connection).
using Pin = std::variant<Code, Fingerprint>;

/// Whether a certificate with `fingerprint` passes `pin`: a recorded fingerprint when it is the
/// same ignoring ASCII case, a code when its second half is the certificate's short fingerprint.
bool pin_accepts(const Pin& pin, std::string_view fingerprint);

/// The fingerprint of the last certificate a server presented on a connection of one TLS
/// configuration; empty until one has.
class SeenSlot {
 public:
  /// Replaces the text.
  void record(std::string fingerprint);
  /// A copy of the text ("" when none was recorded).
  [[nodiscard]] std::string fingerprint() const;

 private:
  mutable std::mutex mutex_;
  std::string fingerprint_;
};

/// The TLS 1.3 algorithms a configuration offers, as OpenSSL lists them.
struct CryptoProvider {
  std::string cipher_suites;
  std::string signature_algorithms;
  std::string groups;
};

/// The default provider: the AES-GCM and ChaCha20-Poly1305 suites, the ECDSA, Ed25519, RSA-PSS
/// and RSA PKCS#1 schemes, and the groups X25519, P-256, P-384 in that order (OpenSSL 3.0 has no
/// X25519MLKEM768 to offer first).
CryptoProvider default_crypto_provider();

/// The server-certificate check of one TLS configuration. (The handshake's own signature is
/// checked by OpenSSL with the configuration's algorithms, so the provider is not held here.)
class PinnedServer {
 public:
  PinnedServer(Pin pin, std::shared_ptr<SeenSlot> seen);

  /// Checks the certificates a server presented (DER, end-entity first): records the
  /// end-entity's fingerprint in the seen slot, then answers whether the pin accepts it. Only
  /// that certificate counts: no chain, validity period, name or revocation is looked at. An
  /// empty chain records nothing and is refused.
  [[nodiscard]] bool verify(std::span<const std::string> chain) const;

 private:
  Pin pin_;
  std::shared_ptr<SeenSlot> seen_;
};

/// The TLS client configuration of one channel: a shared OpenSSL context (copies share it) and
/// its seen slot. Every connection made from it presents the identity and checks the pin.
class ClientTlsConfig {
 public:
  ClientTlsConfig(const ClientTlsConfig& other);
  ClientTlsConfig& operator=(const ClientTlsConfig& other);
  ClientTlsConfig(ClientTlsConfig&& other) noexcept;
  ClientTlsConfig& operator=(ClientTlsConfig&& other) noexcept;
  ~ClientTlsConfig();

  /// The OpenSSL context (`SSL_CTX`), owned by this configuration; take a reference of your own
  /// (`SSL_CTX_up_ref`) to keep it beyond it.
  [[nodiscard]] ssl_ctx_st* native() const noexcept { return context_; }
  /// The slot the verifier records each presented certificate in.
  [[nodiscard]] const std::shared_ptr<SeenSlot>& seen() const noexcept { return seen_; }

 private:
  friend std::expected<ClientTlsConfig, std::string> client_tls_config(const ClientIdentity&, const Pin&,
                                                                       const CryptoProvider&);
  ClientTlsConfig(ssl_ctx_st* context, std::shared_ptr<SeenSlot> seen) noexcept;
  ssl_ctx_st* context_ = nullptr;
  std::shared_ptr<SeenSlot> seen_;
};

/// The configuration for connections that present `identity` and accept a server only through
/// `pin`. Fails with OpenSSL's text when the provider's algorithms or the identity cannot be used
/// (a key that does not decode, or does not belong to the certificate).
std::expected<ClientTlsConfig, std::string> client_tls_config(const ClientIdentity& identity, const Pin& pin,
                                                              const CryptoProvider& provider);

}  // namespace quelt::collector

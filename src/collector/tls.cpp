/*
 * Builds the OpenSSL client context of a channel and puts a comparison with a pinned fingerprint
 * in place of OpenSSL's chain verification. `client_tls_config` sets the algorithms, attaches a
 * `PinnedServer`, then loads the identity and ALPN; an early return frees what was made so far.
 * During a handshake OpenSSL calls `check_server_certificate`, which hands the presented
 * certificates as DER to that verifier. The verifier and the returned `ClientTlsConfig` share one
 * `SeenSlot`, which is how a fingerprint gets from the handshake's thread to the caller.
 */
#include "collector/tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <utility>
#include <vector>

#include "collector/openssl_handles.hpp"

namespace quelt::collector {
namespace {

constexpr std::string_view kCipherSuites = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
// In TLS 1.3 the rsa_pkcs1 schemes apply only to signatures inside certificates; a handshake
// signature by an RSA key uses one of the rsa_pss_rsae schemes.
constexpr std::string_view kSignatureAlgorithms =
    "ecdsa_secp384r1_sha384:ecdsa_secp256r1_sha256:ecdsa_secp521r1_sha512:ed25519:rsa_pss_rsae_sha512:"
    "rsa_pss_rsae_sha384:rsa_pss_rsae_sha256:rsa_pkcs1_sha512:rsa_pkcs1_sha384:rsa_pkcs1_sha256";
// Order matters: OpenSSL 3.0 sends a key share for the first group only, so a server that wants
// another one costs an extra round trip.
constexpr std::string_view kGroups = "X25519:P-256:P-384";
// ALPN's wire form: each protocol behind its length.
constexpr unsigned char kAlpnH2[] = {2, 'h', '2'};

using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, openssl::Deleter<PKCS8_PRIV_KEY_INFO_free>>;

// OpenSSL runs this for each context it frees once the index exists; where the slot was never
// filled the pointer is null, which `delete` accepts.
void free_pinned_server(void*, void* pointer, CRYPTO_EX_DATA*, int, long, void*) noexcept {
  delete static_cast<PinnedServer*>(pointer);
}

// The slot of each context's verifier, which the context frees with itself.
int verifier_index() {
  // The static registers one index for the whole process, even when two threads build their first
  // configuration at once.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_pinned_server);
  return index;
}

// Takes the place of OpenSSL's whole chain verification. Called from C: nothing may escape.
int check_server_certificate(X509_STORE_CTX* store, void* argument) noexcept {
  try {
    const auto* verifier = static_cast<const PinnedServer*>(argument);
    std::vector<std::string> chain;
    // The leaf must go in first, because `PinnedServer::verify` takes the fingerprint of the front
    // element alone.
    if (X509* leaf = X509_STORE_CTX_get0_cert(store)) chain.push_back(openssl::certificate_der(leaf));
    if (STACK_OF(X509)* presented = X509_STORE_CTX_get0_untrusted(store)) {
      for (int i = 0; i < sk_X509_num(presented); ++i) {
        X509* certificate = sk_X509_value(presented, i);
        // The presented list normally contains the leaf as well; comparing pointers keeps it from
        // being added twice.
        if (certificate != X509_STORE_CTX_get0_cert(store)) chain.push_back(openssl::certificate_der(certificate));
      }
    }
    if (verifier->verify(chain)) return 1;
  } catch (...) {
    // Refused below, as any certificate that could not be checked.
  }
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

std::expected<void, std::string> apply_provider(SSL_CTX* context, const CryptoProvider& provider) {
  // Equal minimum and maximum leave TLS 1.3 alone. The suite list below governs 1.3 only, so a
  // lower minimum would also offer OpenSSL's default suites for older versions.
  if (SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) != 1) {
    return std::unexpected(openssl::error_text("TLS 1.3 is not available"));
  }
  if (SSL_CTX_set_ciphersuites(context, provider.cipher_suites.c_str()) != 1) {
    return std::unexpected(openssl::error_text("the cipher suites cannot be used"));
  }
  if (SSL_CTX_set1_sigalgs_list(context, provider.signature_algorithms.c_str()) != 1) {
    return std::unexpected(openssl::error_text("the signature schemes cannot be used"));
  }
  if (SSL_CTX_set1_groups_list(context, provider.groups.c_str()) != 1) {
    return std::unexpected(openssl::error_text("the key-exchange groups cannot be used"));
  }
  return {};
}

// Both parts of the identity are DER. The d2i functions advance the pointer they are given, hence
// the local pointers. The context takes its own references, so the handles here may free theirs on
// return.
std::expected<void, std::string> use_identity(SSL_CTX* context, const ClientIdentity& identity) {
  const auto* certificate_bytes = reinterpret_cast<const unsigned char*>(identity.certificate.data());
  openssl::X509Ptr certificate(d2i_X509(nullptr, &certificate_bytes, static_cast<long>(identity.certificate.size())));
  if (!certificate) return std::unexpected(openssl::error_text("the client certificate cannot be read"));
  const auto* key_bytes = reinterpret_cast<const unsigned char*>(identity.private_key.data());
  Pkcs8Ptr key_info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &key_bytes, static_cast<long>(identity.private_key.size())));
  // A key that does not decode and one that does not convert both end as a null `key`, so the
  // single check below covers them.
  openssl::PkeyPtr key(key_info ? EVP_PKCS82PKEY(key_info.get()) : nullptr);
  if (!key) return std::unexpected(openssl::error_text("the client key is not a usable PKCS#8 key"));
  if (SSL_CTX_use_certificate(context, certificate.get()) != 1) {
    return std::unexpected(openssl::error_text("the client certificate cannot be used"));
  }
  // The certificate has to be loaded already, since the key is checked against the one the context
  // holds.
  if (SSL_CTX_use_PrivateKey(context, key.get()) != 1 || SSL_CTX_check_private_key(context) != 1) {
    return std::unexpected(openssl::error_text("the client key cannot be used with its certificate"));
  }
  return {};
}

}  // namespace

bool pin_accepts(const Pin& pin, std::string_view fingerprint) {
  if (const auto* code = std::get_if<Code>(&pin)) return code_matches_fingerprint(*code, fingerprint);
  return same_fingerprint(std::get<Fingerprint>(pin).text, fingerprint);
}

void SeenSlot::record(std::string fingerprint) {
  std::scoped_lock lock(mutex_);
  fingerprint_ = std::move(fingerprint);
}

// Returns a copy made under the lock; a reference could change in the reader's hands when another
// handshake records.
std::string SeenSlot::fingerprint() const {
  std::scoped_lock lock(mutex_);
  return fingerprint_;
}

// The copies are owned strings because `apply_provider` passes them to OpenSSL as null-terminated
// text.
CryptoProvider default_crypto_provider() {
  return {std::string(kCipherSuites), std::string(kSignatureAlgorithms), std::string(kGroups)};
}

PinnedServer::PinnedServer(Pin pin, std::shared_ptr<SeenSlot> seen) : pin_(std::move(pin)), seen_(std::move(seen)) {}

bool PinnedServer::verify(std::span<const std::string> chain) const {
  if (chain.empty()) return false;
  std::string fingerprint = cert_fingerprint(chain.front());
  // Decided before `record`, which moves the text away.
  const bool accepted = pin_accepts(pin_, fingerprint);
  // Recorded before the answer counts, so the caller learns which certificate was refused too.
  seen_->record(std::move(fingerprint));
  return accepted;
}

// Takes over the caller's reference without adding one.
ClientTlsConfig::ClientTlsConfig(ssl_ctx_st* context, std::shared_ptr<SeenSlot> seen) noexcept
    : context_(context), seen_(std::move(seen)) {}

ClientTlsConfig::ClientTlsConfig(const ClientTlsConfig& other) : context_(other.context_), seen_(other.seen_) {
  if (context_ != nullptr) SSL_CTX_up_ref(context_);
}

// The temporary takes its reference before the move assignment drops the old one. If two
// configurations share a context with count 2, assigning one to the other goes to 3 and back to 2.
ClientTlsConfig& ClientTlsConfig::operator=(const ClientTlsConfig& other) {
  if (this != &other) *this = ClientTlsConfig(other);
  return *this;
}

// The source keeps a null context, which its destructor can pass to `SSL_CTX_free` without effect.
ClientTlsConfig::ClientTlsConfig(ClientTlsConfig&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)), seen_(std::move(other.seen_)) {}

ClientTlsConfig& ClientTlsConfig::operator=(ClientTlsConfig&& other) noexcept {
  if (this != &other) {
    SSL_CTX_free(context_);
    context_ = std::exchange(other.context_, nullptr);
    seen_ = std::move(other.seen_);
  }
  return *this;
}

ClientTlsConfig::~ClientTlsConfig() { SSL_CTX_free(context_); }

std::expected<ClientTlsConfig, std::string> client_tls_config(const ClientIdentity& identity, const Pin& pin,
                                                              const CryptoProvider& provider) {
  // OpenSSL's error queue belongs to the thread, so entries left by earlier calls would otherwise
  // mix with the errors of this one.
  ERR_clear_error();
  auto seen = std::make_shared<SeenSlot>();
  openssl::SslCtxPtr context(SSL_CTX_new(TLS_client_method()));
  if (!context) return std::unexpected(openssl::error_text("the TLS context cannot be made"));
  if (auto applied = apply_provider(context.get(), provider); !applied) return std::unexpected(applied.error());

  auto verifier = std::make_unique<PinnedServer>(pin, seen);
  // Until the slot is set, the `unique_ptr` owns the verifier and deletes it on failure.
  // Afterwards the context does, so `release` must follow at once or it would be deleted twice.
  if (SSL_CTX_set_ex_data(context.get(), verifier_index(), verifier.get()) != 1) {
    return std::unexpected(openssl::error_text("the certificate check cannot be installed"));
  }
  PinnedServer* check = verifier.release();  // the context frees it now
  // Without SSL_VERIFY_PEER a client handshake goes on even when the callback refuses the
  // certificate.
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  // The slot handles ownership and the callback argument handles use; both hold the same pointer,
  // which lives as long as the context.
  SSL_CTX_set_cert_verify_callback(context.get(), check_server_certificate, check);

  if (auto used = use_identity(context.get(), identity); !used) return std::unexpected(used.error());
  // SSL_CTX_set_alpn_protos answers 0 on success.
  if (SSL_CTX_set_alpn_protos(context.get(), kAlpnH2, sizeof kAlpnH2) != 0) {
    return std::unexpected(openssl::error_text("ALPN cannot be set"));
  }
  return ClientTlsConfig(context.release(), std::move(seen));
}

}  // namespace quelt::collector

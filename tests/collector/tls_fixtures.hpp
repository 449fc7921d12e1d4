/*
 * Builds X.509 certificates in memory and runs a complete TLS handshake with them in one thread. A
 * TestCertificate made from CertificateOptions can sign further certificates, become a
 * ClientIdentity through identity_of, or be the server's certificate in handshake(). That function
 * sets up a fresh server, then lets client and server take turns until both have finished or
 * failed. The ClientHello callback writes into the same HandshakeReport that handshake() completes
 * afterwards and returns.
 */
#pragma once
// Certificates the collector's TLS tests make with OpenSSL (any key, name, validity and signer),
// and a real OpenSSL TLS server that meets a client configuration in memory (a BIO pair, no
// sockets) and reports what it saw: the client's certificate, the ClientHello's offers, the
// protocol agreed on.

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collector/identity.hpp"
#include "collector/openssl_handles.hpp"
#include "collector/tls.hpp"

namespace quelt::collector::testing {

using openssl::PkeyPtr;
using openssl::SslCtxPtr;
using openssl::X509Ptr;
using SslPtr = std::unique_ptr<SSL, openssl::Deleter<SSL_free>>;

/// A certificate with its key.
struct TestCertificate {
  // Owned here, as is the key; code that takes a raw pointer from either must not outlive this
  // object.
  X509Ptr certificate;
  PkeyPtr key;
  [[nodiscard]] std::string der() const { return openssl::certificate_der(certificate.get()); }
  [[nodiscard]] std::string fingerprint() const { return cert_fingerprint(der()); }
};

// What make_certificate puts into a certificate. The defaults give a self-signable P-256
// certificate that is valid from an hour ago to an hour ahead, with no extensions.
struct CertificateOptions {
  std::string common_name = "collector";
  std::optional<std::string> dns_name;
  /// Seconds from now.
  long not_before = -3600;
  long not_after = 3600;
  bool rsa = false;
  bool ca = false;

  // Each setter assigns and then yields *this through the comma operator, so calls can be chained
  // on a temporary. The returned reference is good only until the end of that full expression.
  CertificateOptions& named(std::string name) { return common_name = std::move(name), *this; }
  CertificateOptions& dns(std::string name) { return dns_name = std::move(name), *this; }
  // Moves both ends, so the period still runs forwards: it began 7200 seconds ago and ended 3600
  // seconds ago.
  CertificateOptions& expired() { return not_before = -7200, not_after = -3600, *this; }
  CertificateOptions& rsa_key() { return rsa = true, *this; }
  CertificateOptions& authority() { return ca = true, *this; }
};

// Makes a new key at each call, so two certificates made from equal options still have different
// fingerprints. The tests rely on this for their impostors.
inline PkeyPtr make_key(bool rsa) { return PkeyPtr(rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256")); }

/// A certificate signed by `issuer`, or self-signed without one.
inline TestCertificate make_certificate(const CertificateOptions& options, const TestCertificate* issuer = nullptr) {
  TestCertificate made{X509Ptr(X509_new()), make_key(options.rsa)};
  X509* x = made.certificate.get();
  X509_set_version(x, X509_VERSION_3);
  // Every certificate gets the same serial number; it is the key that tells them apart.
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), options.not_before);
  X509_gmtime_adj(X509_getm_notAfter(x), options.not_after);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(options.common_name.c_str()), -1, -1, 0);
  // The subject must be filled in before this call, because a self-signed certificate copies it as
  // its issuer.
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->certificate.get()) : name);
  X509_set_pubkey(x, made.key.get());
  // Parses an extension from OpenSSL's configuration text, for example "DNS:collector.example".
  // X509_add_ext stores a copy, so the parsed one is freed here.
  auto add = [&](int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer ? issuer->certificate.get() : x, x, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    X509_add_ext(x, extension, -1);
    X509_EXTENSION_free(extension);
  };
  if (options.dns_name) add(NID_subject_alt_name, ("DNS:" + *options.dns_name).c_str());
  if (options.ca) add(NID_basic_constraints, "critical,CA:TRUE");
  // The signature covers all the fields above, so signing has to come last; a later change would
  // make it invalid.
  X509_sign(x, issuer ? issuer->key.get() : made.key.get(), EVP_sha256());
  return made;
}

/// A client identity made of a test certificate.
inline ClientIdentity identity_of(const TestCertificate& made) {
  unsigned char* bytes = nullptr;
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, openssl::Deleter<PKCS8_PRIV_KEY_INFO_free>> info(EVP_PKEY2PKCS8(made.key.get()));
  // Given a null pointer, the encoder allocates the buffer itself. The bytes are copied into the
  // string before that buffer is released.
  const int size = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &bytes);
  std::string key(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
  OPENSSL_free(bytes);
  return {made.der(), key};
}

/// What the server of one handshake saw, and how each side ended.
struct HandshakeReport {
  // Set once SSL_do_handshake has returned 1 at this end. In TLS 1.3 the client gets there before
  // the server has checked the client certificate, so server_done is the stronger sign of success.
  bool client_done = false;
  bool server_done = false;
  /// OpenSSL's text of the client's failure.
  std::string client_error;
  // OpenSSL also reports X509_V_OK when no certificate was ever checked, so this value alone does
  // not prove an accepted server.
  int client_verify_result = X509_V_OK;
  int version = 0;
  std::string client_certificate_fingerprint;
  std::string server_name;
  /// From the ClientHello: cipher suite numbers, supported versions, groups, ALPN, in wire order.
  std::vector<unsigned> cipher_suites;
  std::vector<unsigned> supported_versions;
  std::vector<unsigned> groups;
  std::string alpn;
};

// The chain holds borrowed pointers; those certificates must live until handshake() returns.
struct ServerOptions {
  int max_version = TLS1_3_VERSION;
  /// Certificates sent after the server's own.
  std::vector<const TestCertificate*> chain;
};

namespace detail {

// Reads big-endian pairs: the bytes 0x13 0x02 become 0x1302. An odd last byte is dropped, and an
// empty input gives an empty list.
inline std::vector<unsigned> u16_list(const unsigned char* data, std::size_t size) {
  std::vector<unsigned> out;
  for (std::size_t i = 0; i + 1 < size; i += 2) out.push_back(unsigned(data[i]) << 8 | data[i + 1]);
  return out;
}

// Runs when the ClientHello arrives, before a version is chosen, so the offers are recorded even
// if the handshake then fails. The data belongs to the SSL object and is copied. An absent
// extension leaves its field empty.
inline int record_client_hello(SSL* ssl, int*, void* argument) {
  auto* report = static_cast<HandshakeReport*>(argument);
  const unsigned char* ciphers = nullptr;
  const std::size_t cipher_bytes = SSL_client_hello_get0_ciphers(ssl, &ciphers);
  report->cipher_suites = u16_list(ciphers, cipher_bytes);
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  // The list in this extension follows a one-byte length, which is skipped; the groups and ALPN
  // lists below follow a two-byte one.
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_versions, &data, &size) == 1 && size > 0) {
    report->supported_versions = u16_list(data + 1, size - 1);
  }
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_groups, &data, &size) == 1 && size > 2) {
    report->groups = u16_list(data + 2, size - 2);
  }
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &data, &size) == 1 &&
      size > 2) {
    report->alpn.assign(reinterpret_cast<const char*>(data + 2), size - 2);
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

// Replaces OpenSSL's whole chain check on the server side, so a self-signed client certificate
// passes.
inline int accept_any_client(X509_STORE_CTX*, void*) { return 1; }

inline int select_h2(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
                     unsigned in_length, void*) {
  // Protocol names are in wire form, a length byte before each. The array is static because the
  // selected pointer may refer to it after the return.
  static const unsigned char kH2[] = {2, 'h', '2'};
  unsigned char* selected = nullptr;
  // Without a common protocol the function still sets its output, so only the return value tells a
  // match; the handshake then goes on without ALPN.
  if (SSL_select_next_proto(&selected, out_length, kH2, sizeof kH2, in, in_length) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace detail

/// Runs one handshake between `client` and a server presenting `server`, which asks for a
/// client certificate and accepts any.
inline HandshakeReport handshake(const ClientTlsConfig& client, const TestCertificate& server,
                                 const ServerOptions& options = {}) {
  HandshakeReport report;
  SslCtxPtr server_context(SSL_CTX_new(TLS_server_method()));
  SSL_CTX_set_max_proto_version(server_context.get(), options.max_version);
  SSL_CTX_use_certificate(server_context.get(), server.certificate.get());
  SSL_CTX_use_PrivateKey(server_context.get(), server.key.get());
  for (const TestCertificate* extra : options.chain)
    SSL_CTX_add1_chain_cert(server_context.get(), extra->certificate.get());
  // A client that sends no certificate fails the handshake, although any certificate it does send
  // is accepted.
  SSL_CTX_set_verify(server_context.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_cert_verify_callback(server_context.get(), detail::accept_any_client, nullptr);
  SSL_CTX_set_client_hello_cb(server_context.get(), detail::record_client_hello, &report);
  SSL_CTX_set_alpn_select_cb(server_context.get(), detail::select_h2, nullptr);

  SslPtr client_ssl(SSL_new(client.native()));
  SslPtr server_ssl(SSL_new(server_context.get()));
  BIO* client_bio = nullptr;
  BIO* server_bio = nullptr;
  BIO_new_bio_pair(&client_bio, 0, &server_bio, 0);
  // Each SSL object reads and writes through its one end of the pair and takes ownership of it, so
  // the BIOs are not freed here.
  SSL_set_bio(client_ssl.get(), client_bio, client_bio);
  SSL_set_bio(server_ssl.get(), server_bio, server_bio);
  SSL_set_connect_state(client_ssl.get());
  SSL_set_tlsext_host_name(client_ssl.get(), kCollectorServerName.data());
  SSL_set_accept_state(server_ssl.get());

  bool client_failed = false;
  bool server_failed = false;
  // Advances one side until it finishes, fails or needs bytes from the other. The error queue is
  // cleared first because SSL_get_error also looks at it, and an old entry could turn a plain wait
  // into a failure.
  auto step = [](SSL* ssl, bool& done, bool& failed, std::string* error) {
    if (done || failed) return;
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl);
    if (result == 1) {
      done = true;
      return;
    }
    const int reason = SSL_get_error(ssl, result);
    if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) return;
    failed = true;
    if (error) *error = openssl::error_text("handshake failed");
  };
  // The client goes first because it sends the first message. The limit of 20 rounds turns a
  // stalled handshake into a report with unfinished sides instead of an endless loop.
  for (int round = 0; round < 20; ++round) {
    step(client_ssl.get(), report.client_done, client_failed, &report.client_error);
    step(server_ssl.get(), report.server_done, server_failed, nullptr);
    // One side's failure does not end the loop at once, so the other can still read the alert and
    // fail in its turn.
    if ((report.client_done || client_failed) && (report.server_done || server_failed)) break;
  }
  report.client_verify_result = static_cast<int>(SSL_get_verify_result(client_ssl.get()));
  if (report.client_done) report.version = SSL_version(client_ssl.get());
  if (X509* peer = SSL_get0_peer_certificate(server_ssl.get())) {
    report.client_certificate_fingerprint = cert_fingerprint(openssl::certificate_der(peer));
  }
  if (const char* name = SSL_get_servername(server_ssl.get(), TLSEXT_NAMETYPE_host_name)) report.server_name = name;
  return report;
}

}  // namespace quelt::collector::testing

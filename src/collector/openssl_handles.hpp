#pragma once
// Owning handles of the OpenSSL objects the collector's TLS code makes, and the text of
// OpenSSL's last error. For collector/ only.
//
// No state of its own; OpenSSL's error queue is per thread.

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

namespace quelt::collector::openssl {

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* object) const noexcept {
    Free(object);
  }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>>;

/// "{what}: {OpenSSL's reason}" of the oldest error on this thread's queue (just `what` when the
/// queue is empty); the queue is emptied.
std::string error_text(std::string_view what);

/// The DER bytes of a certificate, or "" when it cannot be encoded.
std::string certificate_der(const X509* certificate);

}  // namespace quelt::collector::openssl

#pragma once
// This user's client identity for the collectors: a self-signed ECDSA P-256 certificate and its
// private key, made once and kept in the credential store under "collector-client-identity" as
// the certificate's PEM block followed by the key's. A collector knows this program by the
// certificate's fingerprint, so the identity is never renewed, rotated or replaced: a failed
// read of the stored entry, or a stored text that no longer reads, is an error, and only an
// entry that does not exist makes a new identity. Also the PEM form, and fingerprints (the
// SHA-256 of a certificate's DER bytes as 64 lower-case hexadecimal digits).
//
// Locks: `load_client_identity` holds one process-wide mutex from its read of the entry until a
// new identity is stored, so that two first uses at once make one identity; no other lock is
// taken under it but the secret store's own. Any thread may call every function here.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_error.hpp"

namespace quelt::credentials {
class SecretStore;
}

namespace quelt::collector {

/// The credential-store entry of the identity.
inline constexpr std::string_view kIdentitySecretKey = "collector-client-identity";
/// The common name of the program's certificate.
inline constexpr std::string_view kIdentityCommonName = "Quelt Secure Data";
/// The one DNS name of the certificate, and the TLS server name of every collector connection.
inline constexpr std::string_view kCollectorServerName = "quelt-data-collector";
/// PEM labels of the stored identity.
inline constexpr std::string_view kCertificateLabel = "CERTIFICATE";
inline constexpr std::string_view kPrivateKeyLabel = "PRIVATE KEY";
/// Hexadecimal digits of a fingerprint.
inline constexpr std::size_t kFingerprintDigits = 64;

/// A certificate and its private key, both as DER bytes (the key as PKCS#8).
struct ClientIdentity {
  std::string certificate;
  std::string private_key;
  friend bool operator==(const ClientIdentity&, const ClientIdentity&) = default;
};

/// A new identity: an ECDSA P-256 key, and a certificate self-signed with it (ECDSA with SHA-256)
/// whose subject is `common_name` alone, with the DNS name "quelt-data-collector", valid from
/// 1975-01-01 to 4096-01-01 UTC, no CA, no key usage. Fails with OpenSSL's text.
std::expected<ClientIdentity, std::string> generate_identity(std::string_view common_name);

/// The PEM text of `bytes`: the BEGIN line, standard base64 with padding in lines of 64
/// characters, the END line, each ending in a line feed (no carriage returns).
std::string pem_encode(std::string_view label, std::string_view bytes);
/// The bytes of the first `label` block in `text` (markers matched exactly), or none when there
/// is no such block or its body holds a character that is neither base64, '=' nor white space
/// (tab, line feed, form feed, carriage return, space). Padding is not checked; bits left over
/// at the end are dropped.
std::optional<std::string> pem_decode(std::string_view text, std::string_view label);

/// The stored form: the certificate's PEM block, then the key's.
std::string identity_to_pem(const ClientIdentity& identity);
/// The identity in a stored text (the two blocks in either order, anything around them
/// ignored), or none when either block is missing or does not decode. The DER inside is not
/// checked here: a key that TLS cannot use fails when a connection is set up.
std::optional<ClientIdentity> identity_from_pem(std::string_view text);

/// The fingerprint of a certificate's DER bytes: SHA-256, 64 lower-case hexadecimal digits.
std::string cert_fingerprint(std::string_view certificate_der);
/// Whether two fingerprint texts have the same length and the same characters, ignoring ASCII
/// case.
bool same_fingerprint(std::string_view a, std::string_view b) noexcept;

/// This user's identity from `store`, made and stored on first use. Errors: the store's own
/// when reading or storing fails (a new identity is then neither used nor kept), `Sync` "Making
/// Quelt Secure Data's certificate failed: {reason}", and `Sync` `kDamagedIdentityText` for a
/// stored text that no longer reads (it is left as it is).
std::expected<ClientIdentity, AppError> load_client_identity(credentials::SecretStore& store);

/// The text of a stored identity that no longer reads.
inline constexpr std::string_view kDamagedIdentityText =
    "The certificate that Quelt Secure Data shows to its collectors, kept in the credential store as "
    "\"collector-client-identity\", cannot be read. Restore that entry, or delete it to make a new certificate and "
    "pair every collector again.";

}  // namespace quelt::collector

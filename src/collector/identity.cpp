/*
 * Makes, keeps and reads back the certificate and private key this program shows to collectors,
 * and computes and compares certificate fingerprints. `load_client_identity` ties the parts
 * together: it parses the PEM text found in the secret store, or has `generate_identity` build a
 * self-signed pair and stores that as PEM before returning it. Between these steps an identity is
 * two DER byte strings, not OpenSSL objects. The only shared state is the mutex held during a
 * load.
 */
#include "collector/identity.hpp"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstdint>
#include <mutex>

#include "collector/openssl_handles.hpp"
#include "credentials/secret_store.hpp"

namespace quelt::collector {
namespace {

// A character's position is its 6-bit value: 'A' is 0, 'a' 26, '0' 52 and '/' 63.
constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t kPemLineLength = 64;
constexpr std::string_view kCurve = "P-256";
constexpr int kSerialBytes = 16;
// ASN1_TIME_set_string_X509 writes UTCTime for the first and GeneralizedTime for the second.
constexpr const char* kNotBefore = "19750101000000Z";
constexpr const char* kNotAfter = "40960101000000Z";
constexpr std::string_view kMakingFailed = "Making Quelt Secure Data's certificate failed: ";

using NamePtr = std::unique_ptr<X509_NAME, openssl::Deleter<X509_NAME_free>>;
using TimePtr = std::unique_ptr<ASN1_TIME, openssl::Deleter<ASN1_TIME_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, openssl::Deleter<BN_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, openssl::Deleter<GENERAL_NAMES_free>>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, openssl::Deleter<PKCS8_PRIV_KEY_INFO_free>>;

// Makes the identity only while it is being looked up, so two first uses make one.
std::mutex& identity_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Gives -1 for a character outside the alphabet, which `pem_decode` takes as damage.
int base64_value(char c) {
  const auto at = kBase64Alphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// Padding counts as blank because it carries no bits; the decoder finds the end of the data from
// the bits it has gathered.
bool is_pem_blank(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '='; }

bool set_random_serial(X509* certificate) {
  std::array<unsigned char, kSerialBytes> bytes{};
  if (RAND_bytes(bytes.data(), kSerialBytes) != 1) return false;
  // DER integers are signed, so a set top bit would need an extra leading byte. A first byte of
  // 0x85 becomes 0x05 here and 0x45 below, which puts it between 0x40 and 0x7F.
  bytes[0] &= 0x7F;  // positive
  bytes[0] |= 0x40;  // and of full length, so never zero
  BignumPtr number(BN_bin2bn(bytes.data(), kSerialBytes, nullptr));
  return number && BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate)) != nullptr;
}

// The set1 calls copy the times, so both pointers still free their own objects.
bool set_validity(X509* certificate) {
  TimePtr not_before(ASN1_TIME_new());
  TimePtr not_after(ASN1_TIME_new());
  return not_before && not_after && ASN1_TIME_set_string_X509(not_before.get(), kNotBefore) == 1 &&
         ASN1_TIME_set_string_X509(not_after.get(), kNotAfter) == 1 &&
         X509_set1_notBefore(certificate, not_before.get()) == 1 &&
         X509_set1_notAfter(certificate, not_after.get()) == 1;
}

// The same name goes in as subject and issuer, as a self-signed certificate requires. Both setters
// copy it.
bool set_subject(X509* certificate, std::string_view common_name) {
  NamePtr name(X509_NAME_new());
  return name &&
         X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(common_name.data()),
                                    static_cast<int>(common_name.size()), -1, 0) == 1 &&
         X509_set_subject_name(certificate, name.get()) == 1 && X509_set_issuer_name(certificate, name.get()) == 1;
}

// Adds the name as a subject alternative name. Ownership moves inwards step by step: `text` into
// `entry`, then `entry` into `names`, and each failure path frees just what has not been handed
// over yet.
bool add_dns_name(X509* certificate, std::string_view dns_name) {
  NamesPtr names(GENERAL_NAMES_new());
  if (!names) return false;
  GENERAL_NAME* entry = GENERAL_NAME_new();
  ASN1_IA5STRING* text = ASN1_IA5STRING_new();
  if (entry == nullptr || text == nullptr ||
      ASN1_STRING_set(text, dns_name.data(), static_cast<int>(dns_name.size())) != 1) {
    // Either pointer may be null here; both free functions accept that.
    GENERAL_NAME_free(entry);
    ASN1_IA5STRING_free(text);
    return false;
  }
  // From here on `entry` owns `text`, so freeing the entry frees both.
  GENERAL_NAME_set0_value(entry, GEN_DNS, text);
  if (sk_GENERAL_NAME_push(names.get(), entry) == 0) {
    GENERAL_NAME_free(entry);
    return false;
  }
  return X509_add1_ext_i2d(certificate, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

// Returns an empty string on failure, which `generate_identity` checks for.
std::string pkcs8_der(EVP_PKEY* key) {
  Pkcs8Ptr info(EVP_PKEY2PKCS8(key));
  if (!info) return {};
  unsigned char* bytes = nullptr;
  const int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &bytes);
  if (length <= 0) return {};
  std::string der(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
  // Wipes OpenSSL's buffer before freeing it, so that the private key does not linger in released
  // memory.
  OPENSSL_clear_free(bytes, static_cast<std::size_t>(length));
  return der;
}

std::string base64_encode(std::string_view bytes) {
  // Four characters for every three bytes begun: 10 bytes give 4 * (12 / 3) = 16. EVP_EncodeBlock
  // also writes a final NUL, which falls on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int length =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(length));
  return out;
}

}  // namespace

// Builds a version 3 certificate around a fresh P-256 key. The caller's `common_name` becomes
// subject and issuer, while the DNS name is the fixed `kCollectorServerName`.
std::expected<ClientIdentity, std::string> generate_identity(std::string_view common_name) {
  // The failure texts below come from the thread's error queue, so older entries must go first.
  ERR_clear_error();
  openssl::PkeyPtr key(EVP_EC_gen(kCurve.data()));
  if (!key) return std::unexpected(openssl::error_text("the P-256 key could not be made"));
  openssl::X509Ptr certificate(X509_new());
  if (!certificate || X509_set_version(certificate.get(), X509_VERSION_3) != 1 ||
      !set_random_serial(certificate.get()) || !set_validity(certificate.get()) ||
      !set_subject(certificate.get(), common_name) || !add_dns_name(certificate.get(), kCollectorServerName) ||
      X509_set_pubkey(certificate.get(), key.get()) != 1) {
    return std::unexpected(openssl::error_text("the certificate could not be built"));
  }
  // Signing comes last because the signature covers all the fields set above; a later change would
  // make it invalid. Success is the signature's length, hence the test against zero.
  if (X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0) {
    return std::unexpected(openssl::error_text("the certificate could not be signed"));
  }
  ClientIdentity identity{openssl::certificate_der(certificate.get()), pkcs8_der(key.get())};
  if (identity.certificate.empty() || identity.private_key.empty()) {
    return std::unexpected(openssl::error_text("the certificate could not be encoded"));
  }
  return identity;
}

std::string pem_encode(std::string_view label, std::string_view bytes) {
  const std::string body = base64_encode(bytes);
  std::string text = fmt::format("-----BEGIN {}-----\n", label);
  // Breaks the text into lines of 64: 100 bytes encode to 136 characters, written as 64, 64 and 8.
  // The line break comes before each line but the first, because the BEGIN line already ends with
  // one.
  for (std::size_t at = 0; at < body.size(); at += kPemLineLength) {
    if (at > 0) text.push_back('\n');
    text.append(body, at, kPemLineLength);
  }
  text += fmt::format("\n-----END {}-----\n", label);
  return text;
}

// Decodes the first block with this label and skips whatever surrounds it, so one text can hold
// several blocks. A missing marker or a character that is neither base64 nor blank gives nullopt;
// an empty body gives an empty string.
std::optional<std::string> pem_decode(std::string_view text, std::string_view label) {
  const std::string begin = fmt::format("-----BEGIN {}-----", label);
  const std::string end = fmt::format("-----END {}-----", label);
  const auto begin_at = text.find(begin);
  if (begin_at == std::string_view::npos) return std::nullopt;
  const auto body_at = begin_at + begin.size();
  const auto end_at = text.find(end, body_at);
  if (end_at == std::string_view::npos) return std::nullopt;

  std::string bytes;
  std::uint32_t pending = 0;
  unsigned pending_bits = 0;
  for (const char c : text.substr(body_at, end_at - body_at)) {
    if (is_pem_blank(c)) continue;
    const int value = base64_value(c);
    if (value < 0) return std::nullopt;
    // Gathers 6 bits per character and gives out a byte once 8 are there. For "TWE=", T and W (19,
    // 22) make 1238 with 12 bits: 1238 >> 4 is 77, 'M', and 6 stays pending. E (4) makes 388 with
    // 10 bits: 388 >> 2 is 97, 'a'. The 2 bits left at the end are dropped.
    pending = (pending << 6) | static_cast<std::uint32_t>(value);
    pending_bits += 6;
    if (pending_bits >= 8) {
      pending_bits -= 8;
      bytes.push_back(static_cast<char>((pending >> pending_bits) & 0xFF));
      // Keeps only the bits not yet given out, so `pending` cannot overflow however long the text
      // is.
      pending &= (1u << pending_bits) - 1;
    }
  }
  return bytes;
}

std::string identity_to_pem(const ClientIdentity& identity) {
  return pem_encode(kCertificateLabel, identity.certificate) + pem_encode(kPrivateKeyLabel, identity.private_key);
}

// Finds each block by its label, so their order does not matter, but both must be there. The
// decoded bytes are not parsed as a certificate or key here.
std::optional<ClientIdentity> identity_from_pem(std::string_view text) {
  auto certificate = pem_decode(text, kCertificateLabel);
  auto key = pem_decode(text, kPrivateKeyLabel);
  if (!certificate || !key) return std::nullopt;
  return ClientIdentity{std::move(*certificate), std::move(*key)};
}

// The SHA-256 of the certificate's DER bytes as 64 lowercase hex digits, the high half of each
// byte first: 0x3F gives "3f".
std::string cert_fingerprint(std::string_view certificate_der) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(certificate_der.data(), certificate_der.size(), digest.data(), &length, EVP_sha256(), nullptr);
  static constexpr std::string_view kHex = "0123456789abcdef";
  std::string text;
  text.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0x0F]);
  }
  return text;
}

// Ignores the case of ASCII letters only, whatever the locale. Separators are not skipped, so
// "ab:cd" and "abcd" differ.
bool same_fingerprint(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

std::expected<ClientIdentity, AppError> load_client_identity(credentials::SecretStore& store) {
  // Held until the return, so a second caller waits through the making and storing and then finds
  // the stored identity.
  std::scoped_lock lock(identity_mutex());
  auto stored = store.find_secret(kIdentitySecretKey);
  // Only an entry that is not there makes a new identity: replacing one that could not be read
  // would unpair every collector that knows it.
  if (!stored) return std::unexpected(std::move(stored.error()));
  // The lookup has three outcomes: an error, returned above; an entry, which is used or reported
  // as damaged but not overwritten; and no entry, which leads to the making below.
  if (*stored) {
    auto identity = identity_from_pem(**stored);
    if (!identity) return std::unexpected(make_sync_error(kDamagedIdentityText));
    return std::move(*identity);
  }
  auto made = generate_identity(kIdentityCommonName);
  if (!made) return std::unexpected(make_sync_error(fmt::format("{}{}", kMakingFailed, made.error())));
  // Stored before it is returned: an identity that could not be saved is not handed out, since a
  // collector paired with it would not know the one made at the next start.
  if (auto saved = store.store_secret(kIdentitySecretKey, identity_to_pem(*made)); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  return std::move(*made);
}

}  // namespace quelt::collector

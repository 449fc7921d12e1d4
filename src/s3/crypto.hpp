#pragma once
// Digests and encodings of the S3 protocol, on OpenSSL.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quelt::s3 {

using Digest256 = std::array<unsigned char, 32>;

/// SHA-256 of a stream of pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  /// The digest of everything added; the object is spent afterwards.
  Digest256 finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Digest256 sha256(std::string_view bytes);
Digest256 hmac_sha256(std::string_view key, std::string_view data);
/// Lower-case hexadecimal of the bytes.
std::string to_hex(std::string_view bytes);
std::string to_hex(const Digest256& digest);
/// Standard base64 with padding.
std::string base64(std::string_view bytes);
/// Unpadded URL-safe base64 (RFC 4648, section 5) of `bytes`.
std::string base64url_unpadded(std::string_view bytes);
/// The bytes of standard base64 text; invalid text gives what decodes before the fault.
std::string base64_decode(std::string_view text);
/// Base64 of the MD5 digest, as the Content-MD5 header carries it.
std::string md5_base64(std::string_view bytes);

inline std::string_view as_bytes(const Digest256& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

}  // namespace quelt::s3

#pragma once
// AWS Signature Version 4 for S3: signing in headers and in the query string (presigned links).

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.hpp"

namespace quelt::s3 {

/// Static credentials; the session token is optional.
struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
};

/// One query parameter, not encoded. A parameter without value (such as "uploads") has an
/// empty value and is written "uploads=".
struct QueryParam {
  std::string name;
  std::string value;
  friend bool operator==(const QueryParam&, const QueryParam&) = default;
};

/// Payload hash of a request whose body is not signed.
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
/// The longest lifetime of a presigned link: one week.
inline constexpr std::chrono::seconds kMaxPresignExpiry{604'800};

/// Percent-encodes every byte outside A-Z, a-z, 0-9, "-", ".", "_" and "~" as "%XX" (upper-case
/// hexadecimal); "/" is kept when `keep_slash`.
std::string uri_encode(std::string_view text, bool keep_slash);
/// The canonical query: encoded names and values, sorted by name then value, joined with "&".
std::string canonical_query(const std::vector<QueryParam>& query);
/// "YYYYMMDDTHHMMSSZ" in UTC.
std::string amz_date(std::chrono::system_clock::time_point time);

/// A request as the signer sees it.
struct SigningRequest {
  std::string_view method;
  /// The encoded path exactly as it is sent ("/bucket/a%20b").
  std::string canonical_uri;
  std::vector<QueryParam> query;
  /// Must hold "host". Every header is signed except expect, user-agent, x-amzn-trace-id and
  /// authorization.
  net::Headers headers;
  /// The hex SHA-256 of the body, or `kUnsignedPayload`.
  std::string payload_hash = std::string(kUnsignedPayload);
};

/// Signs for one set of credentials and one region. Thread-safe; the derived signing key is
/// kept for the current day.
class Signer {
 public:
  Signer(Credentials credentials, std::string region, std::string service = "s3");

  /// Adds x-amz-date, x-amz-content-sha256, x-amz-security-token (with a token) and
  /// Authorization to the request's headers.
  void sign(SigningRequest& request, std::chrono::system_clock::time_point now) const;

  /// Adds the X-Amz-* parameters, the signature last, to the request's query. Only the host
  /// header is signed; the payload is unsigned.
  void presign(SigningRequest& request, std::chrono::system_clock::time_point now, std::chrono::seconds expires) const;

  [[nodiscard]] const std::string& region() const noexcept { return region_; }
  [[nodiscard]] const Credentials& credentials() const noexcept { return credentials_; }

 private:
  std::string signing_key(std::string_view date) const;
  std::string signature(const SigningRequest& request, const std::vector<std::pair<std::string, std::string>>& headers,
                        std::string_view timestamp) const;

  Credentials credentials_;
  std::string region_;
  std::string service_;
  mutable std::mutex mutex_;
  mutable std::string key_date_;
  mutable std::string key_;
};

}  // namespace quelt::s3

#pragma once
// Storage endpoints: which endpoint texts a profile may hold, the URL its S3 client and the
// backup side's helper programs are given, the maker's own endpoint and the policy the interface
// reads (`get_endpoint_policy`). Also the parent-folder check of local transfer paths. Pure
// functions, no state. An endpoint is parsed by the one URL parser (net/web_url.hpp); the
// endpoint rules stand on top of it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/app_error.hpp"
#include "records/endpoint_policy.hpp"
#include "records/profile.hpp"

// The maker's default S3 endpoint, a build setting: "https://" and a host, no port, path or
// trailing "/". Override with -DQUELT_DEFAULT_S3_ENDPOINT="\"https://...\"".
#ifndef QUELT_DEFAULT_S3_ENDPOINT
#define QUELT_DEFAULT_S3_ENDPOINT "https://s3.quelt.vn"
#endif

namespace quelt::credentials {

inline constexpr std::string_view kDefaultServiceEndpoint = QUELT_DEFAULT_S3_ENDPOINT;

/// An endpoint that parsed: an http or https URL of a host with nothing after it.
struct EndpointUrl {
  /// "http" or "https".
  std::string scheme;
  /// Lower case for a domain; dotted decimal for IPv4; "[...]" for IPv6.
  std::string host;
  /// None when not given or equal to the scheme's default port.
  std::optional<std::uint16_t> port;
  /// "scheme://host[:port]/".
  [[nodiscard]] std::string text() const;
  friend bool operator==(const EndpointUrl&, const EndpointUrl&) = default;
};

/// The endpoint as a URL (WHATWG rules), "https://" put in front when the text has no "://";
/// none when it is blank, holds white space, or has another scheme, no host, a user name or
/// password, a query, a fragment or a path other than "/".
std::optional<EndpointUrl> parse_endpoint(std::string_view endpoint);

/// Nothing for a `CustomEndpoint` profile whose endpoint parses; otherwise `ConfigError` with
/// the refusal (AWS credentials from this computer, or the invalid endpoint with examples).
std::expected<void, AppError> validate_profile_endpoint(const records::Profile& profile);
bool has_valid_endpoint(const records::Profile& profile);

/// The https endpoint's host (trailing "." removed, ASCII lower case) and port (443 when none);
/// none for an endpoint that does not parse or is not https.
std::optional<std::pair<std::string, std::uint16_t>> endpoint_host_port(std::string_view endpoint);

/// Whether the endpoint names the maker's default S3 endpoint (same host and port, https).
bool is_default_service_endpoint(std::string_view endpoint);

/// The URL the S3 client is given: trimmed, an http or https scheme (in any case) written in
/// lower case and kept, otherwise "https://" put in front; trailing "/" removed.
std::string normalize_endpoint_url(std::string_view endpoint);

/// The endpoint URL for the backup side's helper programs, or the profile's refusal.
std::expected<std::string, AppError> endpoint_for_sync_engine(const records::Profile& profile);

/// The answer of `get_endpoint_policy`.
records::EndpointPolicy build_endpoint_policy();

/// `IoError` "Invalid path: contains parent directory reference" when a component is "..".
std::expected<void, AppError> check_no_parent_dir(const std::filesystem::path& path);

}  // namespace quelt::credentials

#pragma once
// Where an S3 request goes: the endpoint, and the URL of a bucket and key in either style.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "s3/signer.hpp"

namespace quelt::s3 {

/// A parsed endpoint URL: scheme, host and port, no path.
struct Endpoint {
  std::string scheme;  // "http" or "https"
  std::string host;    // lower case; an IPv6 literal keeps its brackets
  std::uint16_t port = 0;
  bool explicit_port = false;

  [[nodiscard]] bool https() const noexcept { return scheme == "https"; }
};

/// Parses "http(s)://host[:port][/]"; the error text says what is wrong.
std::expected<Endpoint, std::string> parse_endpoint_url(std::string_view url);

/// Whether `host` is "localhost" or a name below it ("bucket.localhost").
bool is_localhost_name(std::string_view host) noexcept;

/// Whether the bucket can be addressed as a host name label set ("bucket.endpoint"): a valid
/// DNS name without upper case, and without dots over TLS (they break the certificate match).
bool virtual_hostable(std::string_view bucket, bool https) noexcept;

/// The address of one request.
struct Target {
  std::string host;         // the host the request goes to
  std::string host_header;  // host, with ":port" when the port is not the scheme's default
  std::string path;         // encoded path, the canonical URI of the signature
  std::string url;          // scheme, host header, path and the encoded query
  /// The path of a link to the object that a browser opens as it stands (see `link_path`);
  /// empty when there is none.
  std::string link_path;
};

/// Whether a key has a "." or ".." segment, which browsers and most HTTP clients remove from a
/// URL's path (together with the segment before a ".."), so that the request names another key.
bool has_dot_segment(std::string_view key) noexcept;

/// The path of a link for people to open: `path` itself, except for a key with a dot segment,
/// where every "/" from the bucket name on is sent as "%2F". A browser then sees one segment
/// and keeps it, while the service decodes the same key and checks the signature of `path`
/// (Ceph RGW does both; a browser treats "%2E" as a dot, so the dots cannot be encoded
/// instead). Empty for a key that is only "." or "..", addressed virtual-hosted style: that
/// path has no form a browser keeps.
std::string link_path(bool virtual_style, std::string_view bucket, std::string_view key);

/// Virtual-hosted style ("bucket.host/key") when `path_style` is false and the bucket allows
/// it, else path style ("host/bucket/key"). Keys keep their "/"; every other byte outside the
/// unreserved set is percent-encoded. No bucket addresses the service itself ("/").
Target make_target(const Endpoint& endpoint, bool path_style, std::string_view bucket, std::string_view key,
                   const std::vector<QueryParam>& query);

/// The query as sent: encoded names and values joined with "&", in the given order.
std::string encode_query(const std::vector<QueryParam>& query);

}  // namespace quelt::s3

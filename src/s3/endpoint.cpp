/*
 * Turns an endpoint URL, a bucket, a key and query parameters into the address of a request.
 * `parse_endpoint_url` checks and splits the configured URL once; `make_target` then chooses
 * between bucket-in-host and bucket-in-path addressing and builds the host, path and URL from that
 * choice. `link_path` follows the same choice but may encode the path differently, so that
 * browsers leave it intact. The functions keep no state, and parse errors come back as text.
 */
#include "s3/endpoint.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "base/text.hpp"

namespace quelt::s3 {
namespace {

constexpr std::size_t kMinBucketLength = 3;
constexpr std::size_t kMaxBucketLength = 63;

// Tests the shape only: four dot-separated groups of one to three digits. The loop also runs when
// `start` equals the size, so a trailing dot, as in "1.2.3.", yields an empty group and is
// refused.
bool looks_like_ipv4(std::string_view s) {
  int parts = 0;
  std::size_t start = 0;
  while (start <= s.size()) {
    const auto dot = s.find('.', start);
    const auto part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || part.size() > 3) return false;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

/// Parameters that name a sub-resource and carry no value; they are sent bare ("?acl").
bool is_subresource(std::string_view name) {
  // Only an empty value makes these names bare in `encode_query`; with a value they are written as
  // "name=value" like other parameters.
  static constexpr std::array<std::string_view, 9> kNames{"acl",    "delete",   "location", "object-lock", "policy",
                                                          "tagging", "uploads", "versioning", "versions"};
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

}  // namespace

std::expected<Endpoint, std::string> parse_endpoint_url(std::string_view url) {
  Endpoint e;
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::unexpected("the endpoint has no scheme");
  e.scheme = ascii_lower(url.substr(0, sep));
  if (e.scheme != "http" && e.scheme != "https") return std::unexpected("the endpoint scheme must be http or https");
  std::string_view rest = url.substr(sep + 3);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  // One or more trailing slashes are already gone, so a slash found here means a real path. User
  // information, queries, fragments and blanks are refused as well.
  if (rest.find_first_of("/?#@ \t") != std::string_view::npos) {
    return std::unexpected("the endpoint may hold only a host and a port");
  }
  std::string_view host = rest;
  std::string_view port;
  // The colons inside an IPv6 literal must not be taken for the port separator, so the port is
  // looked for only after the bracket: "[::1]:9000" gives host "[::1]" and port "9000".
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::unexpected("the endpoint host is malformed");
    host = rest.substr(0, close + 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return std::unexpected("the endpoint host is malformed");
      port = rest.substr(close + 2);
    }
  } else if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty()) return std::unexpected("the endpoint has no host");
  e.host = ascii_lower(host);
  e.port = e.https() ? 443 : 80;
  if (!port.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The whole text must be consumed, so "90a" is refused, and a number too large for `unsigned`
    // is reported through `ec`.
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return std::unexpected("the endpoint port is not a number from 1 to 65535");
    }
    e.explicit_port = value != e.port;
    e.port = static_cast<std::uint16_t>(value);
  }
  return e;
}

bool is_localhost_name(std::string_view host) noexcept {
  return host == "localhost" || host.ends_with(".localhost");
}

bool virtual_hostable(std::string_view bucket, bool https) noexcept {
  if (bucket.size() < kMinBucketLength || bucket.size() > kMaxBucketLength) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(bucket.front()) || !alnum(bucket.back())) return false;
  char previous = 0;
  for (char c : bucket) {
    if (!alnum(c) && c != '-' && c != '.') return false;
    // Each dot starts a new DNS label, and a label may neither be empty nor begin or end with a
    // hyphen. Over plain HTTP "a.b" passes, but "a..b", "a-.b" and "a.-b" do not.
    if (c == '.' && (https || previous == '.' || previous == '-')) return false;
    if (c == '-' && previous == '.') return false;
    previous = c;
  }
  return !looks_like_ipv4(bucket);
}

// Only whole segments count: "a/../b" and "a/." match, while "a..b" and "..." do not.
bool has_dot_segment(std::string_view key) noexcept {
  std::size_t start = 0;
  for (;;) {
    const auto slash = key.find('/', start);
    const auto segment = key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment == "." || segment == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

std::string link_path(bool virtual_style, std::string_view bucket, std::string_view key) {
  std::string path(1, '/');
  if (virtual_style) {
    // With the bucket in the host name, nothing precedes the key in the path to join the dots to,
    // so "/.." would remain a dot segment even with slashes encoded.
    if (key == "." || key == "..") return {};
    path += uri_encode(key, !has_dot_segment(key));
    return path;
  }
  if (bucket.empty()) return path;
  path += uri_encode(bucket, false);
  if (key.empty()) return path;
  const bool dots = has_dot_segment(key);
  // The slash after the bucket is encoded too, because with key ".." a plain one would leave
  // "/b/..", which a browser shortens. Key "a/../c" in bucket "b" gives "/b%2Fa%2F..%2Fc".
  path += dots ? "%2F" : "/";
  path += uri_encode(key, !dots);
  return path;
}

std::string encode_query(const std::vector<QueryParam>& query) {
  std::string out;
  for (const auto& p : query) {
    if (!out.empty()) out.push_back('&');
    out += uri_encode(p.name, false);
    if (p.value.empty() && is_subresource(p.name)) continue;
    out.push_back('=');
    out += uri_encode(p.value, false);
  }
  return out;
}

Target make_target(const Endpoint& endpoint, bool path_style, std::string_view bucket, std::string_view key,
                   const std::vector<QueryParam>& query) {
  Target t;
  // An IP address cannot take a bucket label in front of it, so such endpoints use path style even
  // when `path_style` is false.
  const bool is_ip = looks_like_ipv4(endpoint.host) || endpoint.host.starts_with('[');
  const bool virtual_style = !bucket.empty() && !path_style && !is_ip && virtual_hostable(bucket, endpoint.https());
  t.host = virtual_style ? fmt::format("{}.{}", bucket, endpoint.host) : endpoint.host;
  t.host_header = endpoint.explicit_port ? fmt::format("{}:{}", t.host, endpoint.port) : t.host;
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on `"/" + std::string`.
  t.path.assign(1, '/');
  if (virtual_style) {
    t.path += uri_encode(key, true);
  } else if (!bucket.empty()) {
    t.path += uri_encode(bucket, false);
    if (!key.empty()) {
      t.path += '/';
      t.path += uri_encode(key, true);
    }
  }
  // It must get the same `virtual_style` as the host above, or the link would name the bucket
  // twice or not at all. For keys without dot segments the result equals `t.path`.
  t.link_path = link_path(virtual_style, bucket, key);
  t.url = fmt::format("{}://{}{}", endpoint.scheme, t.host_header, t.path);
  if (!query.empty()) {
    t.url += '?';
    t.url += encode_query(query);
  }
  return t;
}

}  // namespace quelt::s3

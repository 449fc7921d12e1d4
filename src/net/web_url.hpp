#pragma once
// Web addresses by the rules browsers follow (the WHATWG URL Standard) for the http and https
// schemes: parsing, resolving a reference against a base (a redirect's location), the serialised
// form and the origin. Other schemes are only recognised, not parsed further. Host names outside
// ASCII are refused (no IDNA) unless the caller keeps their bytes. Pure functions.
//
// The grammar pieces a general URL library has (IPv6 literals, percent escapes and encode sets)
// are Boost.URL's; the rest follows the browsers, which RFC 3986 parsers do not: backslashes as
// slashes, any number of slashes after the scheme, and the IPv4 forms a resolver accepts
// ("2130706433", "0x7f.1", "0177.0.0.1").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace quelt::net {

struct WebUrl {
  /// Lower case. For a scheme other than http and https nothing else is filled in.
  std::string scheme;
  std::string username;
  std::string password;
  /// A domain in lower case, dotted decimal IPv4, or "[...]" for IPv6.
  std::string host;
  /// None when absent or the scheme's default.
  std::optional<std::uint16_t> port;
  /// Percent-encoded segments, dot segments resolved; "/" joins them.
  std::vector<std::string> path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  [[nodiscard]] bool is_http() const noexcept { return scheme == "http" || scheme == "https"; }
  /// The serialised URL (http and https only).
  [[nodiscard]] std::string href() const;
  /// The port to connect to: the explicit one, else 80 or 443.
  [[nodiscard]] std::uint16_t effective_port() const noexcept;
  /// The host without the brackets of an IPv6 literal.
  [[nodiscard]] std::string bare_host() const;
  /// (scheme, host, port) with the default port filled in.
  [[nodiscard]] std::tuple<std::string, std::string, std::uint16_t> origin() const;
};

/// What a domain may hold beyond ASCII: nothing, or its bytes as they are (lower-casing only ASCII).
enum class DomainBytes { AsciiOnly, KeepNonAscii };

/// `input` parsed as an absolute URL, or as a reference resolved against `base` when one is
/// given; none when it is no valid URL.
std::optional<WebUrl> parse_web_url(std::string_view input, const WebUrl* base = nullptr,
                                    DomainBytes domain_bytes = DomainBytes::AsciiOnly);

}  // namespace quelt::net

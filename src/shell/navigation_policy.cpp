/*
 * Decides whether a URL loads in the window, is handed to the desktop or is refused. The scheme is
 * read first, then http, https and blob URLs are reduced to an origin of scheme, host and port,
 * normalised so that plain comparison works. Link checks, log texts and the navigation verdict all
 * build on these two readings, so a URL whose origin cannot be read is never taken for the
 * program's own.
 */
#include "shell/navigation_policy.hpp"

#include <algorithm>
#include <charconv>

namespace quelt::shell {
namespace {

constexpr std::uint16_t kHttpPort = 80;
constexpr std::uint16_t kHttpsPort = 443;

// Touches ASCII letters only, so the result does not depend on the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string lowered(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), lower);
  return out;
}

// Control characters and spaces have no place in a URL the desktop is asked to open.
bool has_control_or_space(std::string_view s) {
  return std::ranges::any_of(s, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

// The scheme of `url` (RFC 3986: a letter, then letters, digits, "+", "-", "."), lower-cased;
// empty when there is none.
std::string scheme_of(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(url[0])) return {};
  const auto scheme = url.substr(0, colon);
  const bool valid = std::ranges::all_of(scheme, [](char c) {
    return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
  });
  return valid ? lowered(scheme) : std::string();
}

// Neither "%" nor bytes outside ASCII are accepted, so hosts written with them have no origin.
bool is_host_char(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool is_ipv6_char(char c) {
  return is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'f') || c == ':' || c == '.';
}

}  // namespace

std::optional<Origin> origin_of(std::string_view url) {
  const std::string scheme = scheme_of(url);
  if (scheme == "blob") {
    const auto inner = origin_of(url.substr(scheme.size() + 1));
    return inner;
  }
  if (scheme != "http" && scheme != "https") return std::nullopt;
  if (has_control_or_space(url)) return std::nullopt;

  auto rest = url.substr(scheme.size() + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  // With none of the three delimiters present the search returns npos, and the whole rest is the
  // authority.
  const auto authority = rest.substr(0, rest.find_first_of("/?#"));
  // User info could dress another host up as ours; backslashes are read as slashes by some
  // parsers and not by others.
  if (authority.find_first_of("@\\") != std::string_view::npos) return std::nullopt;

  Origin origin;
  origin.scheme = scheme;
  std::string_view port_text;
  // An IPv6 address holds colons itself, so the port is looked for only after the bracket.
  // "[::1]:8080" gives host "[::1]", brackets kept, and port text "8080".
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const auto address = authority.substr(1, close - 1);
    if (address.empty() || !std::ranges::all_of(address, is_ipv6_char)) return std::nullopt;
    origin.host = "[" + lowered(address) + "]";
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port_text = after.substr(1);
    }
  } else {
    const auto colon = authority.find(':');
    const auto host = authority.substr(0, colon);
    if (host.empty() || !std::ranges::all_of(host, is_host_char)) return std::nullopt;
    origin.host = lowered(host);
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }

  const std::uint16_t default_port = scheme == "https" ? kHttpsPort : kHttpPort;
  if (port_text.empty()) {
    origin.port = default_port;
  } else {
    // Parsed into a wider type so that 65536 is seen and refused instead of wrapping to 0. The end
    // check refuses trailing characters, as in "80x".
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || value == 0 || value > 65535) {
      return std::nullopt;
    }
    origin.port = static_cast<std::uint16_t>(value);
  }
  return origin;
}

bool is_external_link(std::string_view url) {
  const std::string scheme = scheme_of(url);
  if (scheme == "http" || scheme == "https") return origin_of(url).has_value();
  // A bare "mailto:" is refused, since something must follow the colon.
  return scheme == "mailto" && !has_control_or_space(url) && url.size() > scheme.size() + 1;
}

std::string loggable_url(std::string_view url) {
  if (const auto origin = origin_of(url)) {
    return origin->scheme + "://" + origin->host + ":" + std::to_string(origin->port) + "/...";
  }
  const std::string scheme = scheme_of(url);
  return scheme.empty() ? std::string("(not a URL)") : scheme + ":...";
}

NavigationVerdict decide_navigation(const Origin& own, std::string_view url, NavigationStage stage) {
  const std::string scheme = scheme_of(url);
  const auto origin = origin_of(url);
  // Scheme, host and port must all match; a URL without an origin is never our own.
  const bool own_origin = origin && *origin == own;
  const auto outside = [&] { return is_external_link(url) ? NavigationVerdict::OpenExternally : NavigationVerdict::Refuse; };

  switch (stage) {
    case NavigationStage::Request:
      if (scheme == "http" || scheme == "https") {
        // Other origins pass at this stage too; for the main frame, the response stage then sends
        // them outside.
        return origin ? NavigationVerdict::Allow : NavigationVerdict::Refuse;
      }
      // Frames inside the page may hold inline or generated content; the page itself cannot
      // become one of these, which the response stage and the engine's own rules see to.
      if (scheme == "about" || scheme == "data" || scheme == "blob") return NavigationVerdict::Allow;
      return outside();
    case NavigationStage::MainFrameResponse:
      // An "about" or "data" URL, allowed as a request, is refused here: it has no origin and is
      // no external link.
      return own_origin ? NavigationVerdict::Allow : outside();
    case NavigationStage::NewWindow:
      return own_origin ? NavigationVerdict::Allow : outside();
  }
  // Reached only by a stage value that no case names; it is refused.
  return NavigationVerdict::Refuse;
}

}  // namespace quelt::shell

/*
 * Turns address text into a WebUrl and back into text. parse_web_url cleans the input and cuts off
 * a scheme; an absolute address then goes through parse_authority_and_tail, which reads
 * credentials, host and port, while a reference starts from a copy of its base. Path and query are
 * set by parse_tail, which hands the path to append_path for splitting, dot segments and encoding.
 * An address that breaks a rule gives an empty optional, not a half-filled URL. The helpers share
 * only constant byte tables, so calls do not affect one another.
 */
#include "net/web_url.hpp"

#include <algorithm>
#include <array>

#include <boost/url/encode.hpp>
#include <boost/url/grammar/alpha_chars.hpp>
#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/grammar/digit_chars.hpp>
#include <boost/url/grammar/hexdig_chars.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/grammar/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/ipv6_address_rule.hpp>

#include "net/address_policy.hpp"

namespace quelt::net {
namespace {

namespace url_grammar = boost::urls::grammar;

// Changes only A to Z, whatever the locale, so bytes outside ASCII pass through untouched.
std::string url_lowercase(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), url_grammar::to_lower);
  return out;
}
bool is_url_slash(char c) { return c == '/' || c == '\\'; }

// The part of an address a text belongs to. A byte that ends one part can be plain data in
// another: "?" must be encoded in a path but may stay in a query or fragment.
enum class EncodeSet { Path, Query, Fragment, Userinfo };

// The bytes each set leaves as they are (controls, DEL and non-ASCII bytes are always encoded).
// Boost.URL's encoder encodes every "%"; the text is cut at them, since an address keeps its own
// (they may begin escapes already made).
constexpr bool is_kept_byte(char ch, std::string_view encoded) {
  const auto c = static_cast<unsigned char>(ch);
  return c >= 0x20 && c < 0x7F && c != '%' && encoded.find(ch) == std::string_view::npos;
}
// "/" can stay because append_path splits at slashes before it encodes a segment.
constexpr url_grammar::lut_chars kPathKept([](char c) { return is_kept_byte(c, " \"#<>?`{}"); });
constexpr url_grammar::lut_chars kQueryKept([](char c) { return is_kept_byte(c, " \"#<>'"); });
constexpr url_grammar::lut_chars kFragmentKept([](char c) { return is_kept_byte(c, " \"<>`"); });
// ":", "/" and "@" are encoded so that credentials written by href() cannot be read as the end of
// the user name or of the authority.
constexpr url_grammar::lut_chars kUserinfoKept([](char c) { return is_kept_byte(c, " \"#<>?`{}/:;=@[\\]^|"); });

const url_grammar::lut_chars& kept_bytes_of(EncodeSet set) {
  switch (set) {
    case EncodeSet::Path:
      return kPathKept;
    case EncodeSet::Query:
      return kQueryKept;
    case EncodeSet::Fragment:
      return kFragmentKept;
    case EncodeSet::Userinfo:
      break;
  }
  return kUserinfoKept;
}

// Encodes the text between percent signs and copies each "%" through, so encoding twice changes
// nothing more: "a b%20c" gives "a%20b%20c", and a lone "%" as in "100%" also stays.
std::string percent_encode_set(std::string_view text, EncodeSet set) {
  const auto& kept = kept_bytes_of(set);
  std::string out;
  out.reserve(text.size());
  for (;;) {
    const auto percent = text.find('%');
    out += boost::urls::encode(text.substr(0, percent), kept);
    if (percent == std::string_view::npos) return out;
    out += '%';
    text.remove_prefix(percent + 1);
  }
}

// ---- hosts ----

std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (const char c : part) {
    const int digit = url_grammar::hexdig_value(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // Stops long digit strings before the 64-bit value can wrap round to a small, valid-looking
    // number. The exact range is checked in parse_ipv4.
    if (value > 0xFFFFFFFFull * 256) return std::nullopt;
  }
  return value;
}

// Keeps empty parts, so "a..b" gives three, and returns at least one part even for empty text;
// callers rely on that when they use back(). The parts are views into `text`, which must outlive
// them.
std::vector<std::string_view> split_url_text(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Decides whether a host must be an IPv4 address, by its last part alone and ignoring one trailing
// dot. "example.09" counts as numeric, so parse_host then refuses it instead of keeping it as a
// domain.
bool ends_in_number(std::string_view host) {
  auto parts = split_url_text(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), url_grammar::digit_chars)) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') && ipv4_number(last);
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_url_text(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    auto number = ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // With n parts the last may use 5 - n bytes: below 2^32 for one part, 2^24 for two, 256 for
  // four.
  if (numbers.back() >= (1ull << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  const IpAddress ip{std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(address >> 24),
                                                 static_cast<std::uint8_t>(address >> 16),
                                                 static_cast<std::uint8_t>(address >> 8),
                                                 static_cast<std::uint8_t>(address)}};
  return ip.text();
}

bool forbidden_domain_byte(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  return std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

// "[...]": an IPv6 address without a zone, in the resolver's canonical text.
std::optional<std::string> parse_ipv6_literal(std::string_view input) {
  // "[]" is too short to hold an address. The rule must match everything between the brackets, so
  // a zone suffix makes the parse fail.
  if (input.size() < 3 || input.back() != ']') return std::nullopt;
  const auto parsed = url_grammar::parse(input.substr(1, input.size() - 2), boost::urls::ipv6_address_rule);
  if (!parsed) return std::nullopt;
  const IpAddress ip{parsed->to_bytes()};
  return "[" + ip.text() + "]";
}

// Gives the stored form of a host, or none. A leading "[" commits to IPv6; everything else is
// decoded, lower-cased, checked byte by byte and only then judged to be a number or a domain.
std::optional<std::string> parse_host(std::string_view input, DomainBytes domain_bytes) {
  if (input.empty()) return std::nullopt;
  if (input.front() == '[') return parse_ipv6_literal(input);
  // A "%" that begins no escape is refused as a "%" left after decoding would be.
  const auto escaped = boost::urls::make_pct_string_view(input);
  if (!escaped) return std::nullopt;
  // Decoding comes before the checks so that an escape cannot hide a byte: "%2F" is refused as
  // "/", and "%3127.1" is recognised as an IPv4 address.
  std::string domain = escaped->decode();
  std::transform(domain.begin(), domain.end(), domain.begin(), url_grammar::to_lower);
  if (domain.empty()) return std::nullopt;
  for (const char c : domain) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 ? domain_bytes == DomainBytes::AsciiOnly : forbidden_domain_byte(byte)) return std::nullopt;
  }
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

// ---- paths ----

bool single_dot(std::string_view s) { return s == "." || url_lowercase(s) == "%2e"; }
bool double_dot(std::string_view s) {
  const auto l = url_lowercase(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Adds the segments of `path` (which begins after a separator) to `segments`.
void append_path(std::vector<std::string>& segments, std::string_view path) {
  std::size_t start = 0;
  for (;;) {
    std::size_t end = start;
    while (end < path.size() && !is_url_slash(path[end])) ++end;
    const auto segment = path.substr(start, end - start);
    const bool last = end >= path.size();
    if (double_dot(segment)) {
      // ".." at the root has nothing to remove and is dropped, so a path cannot climb above its
      // host.
      if (!segments.empty()) segments.pop_back();
      // A final dot segment names a folder, so an empty segment keeps the trailing slash: "a/b/.."
      // ends as "a" and "", written "/a/".
      if (last) segments.emplace_back();
    } else if (single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(percent_encode_set(segment, EncodeSet::Path));
    }
    if (last) return;
    start = end + 1;
  }
}

// Splits "path?query#fragment" off `rest` into the URL.
void parse_tail(WebUrl& url, std::string_view rest, bool keep_base_path) {
  // The fragment is cut first because a "?" after "#" belongs to the fragment and must not start a
  // query.
  const auto hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = percent_encode_set(rest.substr(hash + 1), EncodeSet::Fragment);
    rest = rest.substr(0, hash);
  } else {
    url.fragment.reset();
  }
  const auto question = rest.find('?');
  if (question != std::string_view::npos) {
    url.query = percent_encode_set(rest.substr(question + 1), EncodeSet::Query);
    rest = rest.substr(0, question);
  } else if (!keep_base_path || !rest.empty()) {
    url.query.reset();
  }
  // A reference such as "?page=2" replaces the query and leaves the path of the base as it is.
  if (keep_base_path && rest.empty()) return;
  // A leading slash starts again from the root. Otherwise, with the base path "a", "b", the
  // reference "c" gives "a", "c".
  if (!rest.empty() && is_url_slash(rest.front())) {
    url.path.clear();
    rest.remove_prefix(1);
  } else if (!url.path.empty()) {
    url.path.pop_back();  // a relative path replaces the last segment of the base
  }
  append_path(url.path, rest);
}

// Expects `rest` to begin after the scheme's colon, or at the slashes of a reference that names
// its own host. `scheme` must be http or https, since it selects the default port.
std::optional<WebUrl> parse_authority_and_tail(std::string scheme, std::string_view rest, DomainBytes domain_bytes) {
  WebUrl url;
  url.scheme = std::move(scheme);
  while (!rest.empty() && is_url_slash(rest.front())) rest.remove_prefix(1);
  const auto end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, end);
  const std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  // The last "@" ends the credentials, so in "a@b@host" the host is "host" and the user name
  // becomes "a%40b". The first colon separates the password.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const auto userinfo = authority.substr(0, at);
    const auto colon = userinfo.find(':');
    url.username = percent_encode_set(userinfo.substr(0, colon), EncodeSet::Userinfo);
    if (colon != std::string_view::npos) {
      url.password = percent_encode_set(userinfo.substr(colon + 1), EncodeSet::Userinfo);
    }
    authority.remove_prefix(at + 1);
  }
  std::size_t port_colon = std::string_view::npos;
  bool brackets = false;
  // Finds the first colon outside brackets; those inside belong to an IPv6 address. In
  // "[::1]:8080" the port starts after the bracket.
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') brackets = true;
    if (authority[i] == ']') brackets = false;
    if (authority[i] == ':' && !brackets) {
      port_colon = i;
      break;
    }
  }
  auto host = parse_host(authority.substr(0, port_colon), domain_bytes);
  if (!host) return std::nullopt;
  url.host = std::move(*host);
  if (port_colon != std::string_view::npos) {
    const auto text = authority.substr(port_colon + 1);
    std::uint32_t port = 0;
    for (const char c : text) {
      if (!url_grammar::digit_chars(c)) return std::nullopt;
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      // Checked after each digit, so the number stays small and cannot overflow however long the
      // text is.
      if (port > 65535) return std::nullopt;
    }
    const std::uint32_t fallback = url.scheme == "https" ? 443 : 80;
    if (!text.empty() && port != fallback) url.port = static_cast<std::uint16_t>(port);
  }
  parse_tail(url, tail.empty() ? std::string_view("/") : tail, false);
  if (tail.empty()) url.path = {""};
  return url;
}

}  // namespace

// Joins the stored parts without encoding them again; they must already be in the form the parser
// leaves.
std::string WebUrl::href() const {
  std::string out = scheme + "://";
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ":" + password;
    out += '@';
  }
  out += host;
  if (port) out += ":" + std::to_string(*port);
  if (path.empty()) out += '/';
  for (const auto& segment : path) out += "/" + segment;
  // A query that is present but empty still writes its "?", unlike an absent one; the fragment
  // works the same way.
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::uint16_t WebUrl::effective_port() const noexcept {
  if (port) return *port;
  return scheme == "https" ? 443 : 80;
}

std::string WebUrl::bare_host() const {
  if (host.size() >= 2 && host.front() == '[') return host.substr(1, host.size() - 2);
  return host;
}

// Uses the effective port, so an omitted and an explicit default port compare equal.
std::tuple<std::string, std::string, std::uint16_t> WebUrl::origin() const {
  return {scheme, host, effective_port()};
}

std::optional<WebUrl> parse_web_url(std::string_view raw, const WebUrl* base, DomainBytes domain_bytes) {
  // Tabs and line breaks are removed and C0 controls and spaces trimmed, as browsers do.
  std::string cleaned;
  for (const char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  std::string_view input(cleaned);
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);

  std::optional<std::string> scheme;
  // A scheme needs a letter first and only scheme characters up to the colon. In "/a:b" the colon
  // is therefore part of the path, while "localhost:8080" is read as having the scheme
  // "localhost".
  if (!input.empty() && url_grammar::alpha_chars(input.front())) {
    const auto colon = input.find(':');
    if (colon != std::string_view::npos &&
        std::all_of(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
          return url_grammar::alpha_chars(c) || url_grammar::digit_chars(c) || c == '+' || c == '-' || c == '.';
        })) {
      scheme = url_lowercase(input.substr(0, colon));
      input.remove_prefix(colon + 1);
    }
  }
  if (scheme) {
    if (*scheme != "http" && *scheme != "https") {
      WebUrl other;
      other.scheme = *scheme;
      return other;
    }
    // "http:path" against an http base is a relative reference; anything else is absolute.
    const bool relative = base && base->scheme == *scheme && (input.empty() || !is_url_slash(input.front()));
    if (!relative) return parse_authority_and_tail(*scheme, input, domain_bytes);
  } else if (!base) {
    return std::nullopt;
  }
  if (!base || !base->is_http()) return std::nullopt;
  // Two leading slashes of either kind name a new host and take only the scheme from the base.
  if (input.size() >= 2 && is_url_slash(input[0]) && is_url_slash(input[1])) {
    return parse_authority_and_tail(base->scheme, input, domain_bytes);
  }
  // Credentials, host and port come from the base; its fragment is not inherited. An empty
  // reference therefore gives the base, query included, without its fragment.
  WebUrl url = *base;
  url.fragment.reset();
  if (input.empty()) return url;
  if (input.front() == '#') {
    url.fragment = percent_encode_set(input.substr(1), EncodeSet::Fragment);
    return url;
  }
  parse_tail(url, input, input.front() == '?');
  return url;
}

}  // namespace quelt::net

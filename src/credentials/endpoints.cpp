#include "credentials/endpoints.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "s3/client_manager.hpp"

namespace quelt::credentials {
namespace {

// ---- URL pieces (WHATWG rules, for the http and https schemes) -----------------------------------

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// One part of an IPv4 address: decimal, octal (leading 0) or hexadecimal (0x).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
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
    const int digit = hex_digit_value(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    if (value > 0xFFFFFFFFull * 256) return std::nullopt;  // beyond any valid address
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') && parse_ipv4_number(last);
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                     address & 0xFF);
}

bool is_forbidden_domain_byte(unsigned char c) {
  if (c <= 0x1F || c == 0x7F) return true;
  switch (c) {
    case ' ': case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// A host of a special URL: IPv6 in brackets, IPv4 or a domain (ASCII letters in lower case;
// other characters are kept as they are).
std::optional<std::string> parse_host(std::string_view input) {
  if (input.empty()) return std::nullopt;
  if (input.front() == '[') {
    if (input.size() < 3 || input.back() != ']') return std::nullopt;
    const std::string inner(input.substr(1, input.size() - 2));
    std::array<unsigned char, 16> address{};
    if (::inet_pton(AF_INET6, inner.c_str(), address.data()) != 1) return std::nullopt;
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (!::inet_ntop(AF_INET6, address.data(), text.data(), text.size())) return std::nullopt;
    return std::string("[").append(text.data()).append("]");
  }
  const std::string decoded = percent_decode(input);
  if (!is_valid_utf8(decoded)) return std::nullopt;
  std::string domain = ascii_lower(decoded);
  if (domain.empty()) return std::nullopt;
  for (const char c : domain) {
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (ends_in_a_number(domain)) return parse_ipv4(domain);
  return domain;
}

// Whether a path segment is "." or ".." in any of their percent-encoded spellings.
bool is_single_dot(std::string_view s) { return s == "." || ascii_lower(s) == "%2e"; }
bool is_double_dot(std::string_view s) {
  const auto l = ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// The path of a special URL after dot segments are resolved, or none when it cannot be "/".
bool path_is_root(std::string_view path) {
  if (path.empty()) return true;
  std::vector<std::string_view> segments;
  std::size_t start = 1;  // path begins with a separator
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && path[end] != '/' && path[end] != '\\') ++end;
    const auto segment = path.substr(start, end - start);
    const bool last = end >= path.size();
    if (is_double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  return segments.size() == 1 && segments.front().empty();
}

std::optional<EndpointUrl> parse_special_url(std::string_view url) {
  // Scheme.
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_ascii_alpha(url[0])) return std::nullopt;
  for (const char c : url.substr(0, colon)) {
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  EndpointUrl parsed;
  parsed.scheme = ascii_lower(url.substr(0, colon));
  if (parsed.scheme != "http" && parsed.scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);

  // Authority: up to a path, query or fragment.
  const auto authority_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view after = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);

  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const auto userinfo = authority.substr(0, at);
    const auto split = userinfo.find(':');
    const auto user = userinfo.substr(0, split);
    const auto password = split == std::string_view::npos ? std::string_view{} : userinfo.substr(split + 1);
    if (!user.empty() || !password.empty()) return std::nullopt;
    authority.remove_prefix(at + 1);
  }

  // Host and port; a ":" inside brackets belongs to an IPv6 address.
  std::size_t port_colon = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      port_colon = i;
      break;
    }
  }
  auto host = parse_host(authority.substr(0, port_colon));
  if (!host) return std::nullopt;
  parsed.host = std::move(*host);
  if (port_colon != std::string_view::npos) {
    const auto port_text = authority.substr(port_colon + 1);
    std::uint32_t port = 0;
    for (const char c : port_text) {
      if (!is_ascii_digit(c)) return std::nullopt;
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      if (port > 65535) return std::nullopt;
    }
    const std::uint32_t default_port = parsed.scheme == "https" ? 443 : 80;
    if (!port_text.empty() && port != default_port) parsed.port = static_cast<std::uint16_t>(port);
  }

  // Path, then any query or fragment, which an endpoint may not have.
  const auto path_end = after.find_first_of("?#");
  if (path_end != std::string_view::npos) return std::nullopt;
  if (!path_is_root(after)) return std::nullopt;
  return parsed;
}

}  // namespace

std::string EndpointUrl::text() const {
  return port ? fmt::format("{}://{}:{}/", scheme, host, *port) : fmt::format("{}://{}/", scheme, host);
}

std::optional<EndpointUrl> parse_endpoint(std::string_view endpoint) {
  const auto trimmed = trim_unicode_whitespace(endpoint);
  if (trimmed.empty() || contains_unicode_whitespace(trimmed)) return std::nullopt;
  if (trimmed.find("://") != std::string_view::npos) return parse_special_url(trimmed);
  return parse_special_url(std::string("https://").append(trimmed));
}

std::expected<void, AppError> validate_profile_endpoint(const records::Profile& profile) {
  const auto* custom = std::get_if<records::credential::CustomEndpoint>(&profile.credential_type);
  if (!custom) {
    return std::unexpected(AppError::config(
        fmt::format("Profile \"{}\" uses AWS credentials from this computer, which this app does not support. Edit "
                    "the profile to enter an access key and the storage endpoint, or delete it.",
                    profile.name)));
  }
  if (!parse_endpoint(custom->endpoint_url)) {
    return std::unexpected(AppError::config(
        fmt::format("Profile \"{}\" has an invalid endpoint \"{}\". Enter the service address, for example "
                    "https://s3.example.com or https://s3.example.com:9000.",
                    profile.name, trim_unicode_whitespace(custom->endpoint_url))));
  }
  return {};
}

bool has_valid_endpoint(const records::Profile& profile) { return validate_profile_endpoint(profile).has_value(); }

std::optional<std::pair<std::string, std::uint16_t>> endpoint_host_port(std::string_view endpoint) {
  const auto url = parse_endpoint(endpoint);
  if (!url || url->scheme != "https") return std::nullopt;
  std::string host = ascii_lower(url->host);
  while (!host.empty() && host.back() == '.') host.pop_back();
  return std::pair{std::move(host), url->port.value_or(443)};
}

bool is_default_service_endpoint(std::string_view endpoint) {
  const auto given = endpoint_host_port(endpoint);
  const auto ours = endpoint_host_port(kDefaultServiceEndpoint);
  return given && ours && *given == *ours;
}

// The S3 layer holds the rule, since its clients are built with it.
std::string normalize_endpoint_url(std::string_view endpoint) { return s3::normalize_client_endpoint(endpoint); }

std::expected<std::string, AppError> endpoint_for_sync_engine(const records::Profile& profile) {
  if (auto valid = validate_profile_endpoint(profile); !valid) return std::unexpected(std::move(valid.error()));
  const auto* custom = std::get_if<records::credential::CustomEndpoint>(&profile.credential_type);
  if (!custom) return std::unexpected(AppError::config("The sync engine needs a profile with an access key and an endpoint."));
  return normalize_endpoint_url(custom->endpoint_url);
}

records::EndpointPolicy build_endpoint_policy() {
  return records::make_endpoint_policy(std::string(kDefaultServiceEndpoint));
}

std::expected<void, AppError> check_no_parent_dir(const std::filesystem::path& path) {
  for (const auto& component : path) {
    if (component == "..") return std::unexpected(AppError::io("Invalid path: contains parent directory reference"));
  }
  return {};
}

}  // namespace quelt::credentials

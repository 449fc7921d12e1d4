/*
 * Decides which endpoint texts a profile may hold and derives hosts, ports and URLs from them.
 * Validation and the host comparison rest on `parse_endpoint`, which adds the rules of
 * `endpoint_of_url` to the general web parser, while the URL for the S3 client comes from the S3
 * layer's own rule. Refusals are returned as empty results or error values, not thrown. The check
 * for ".." in local paths stands apart from the rest.
 */
#include "credentials/endpoints.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "net/web_url.hpp"
#include "s3/client_manager.hpp"

namespace quelt::credentials {
namespace {

// The endpoint rules on top of the web address: http or https, a host (a domain keeps its bytes
// beyond ASCII when they are UTF-8), no user name or password, and nothing after the host but "/".
std::optional<EndpointUrl> endpoint_of_url(std::string_view text) {
  // The web parser trims controls that an endpoint may not hold anywhere.
  if (std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x20; })) return std::nullopt;
  auto url = net::parse_web_url(text, nullptr, net::DomainBytes::KeepNonAscii);
  if (!url || !url->is_http() || !is_valid_utf8(url->host)) return std::nullopt;
  if (!url->username.empty() || !url->password.empty() || url->query || url->fragment) return std::nullopt;
  // The path is held as segments, and "/" alone is a single empty one. "/a" fails because its
  // segment has text, "/a/" because there are two.
  if (url->path.size() != 1 || !url->path.front().empty()) return std::nullopt;
  return EndpointUrl{std::move(url->scheme), std::move(url->host), url->port};
}

}  // namespace

std::string EndpointUrl::text() const {
  return port ? fmt::format("{}://{}:{}/", scheme, host, *port) : fmt::format("{}://{}/", scheme, host);
}

std::optional<EndpointUrl> parse_endpoint(std::string_view endpoint) {
  const auto trimmed = trim_unicode_whitespace(endpoint);
  // Blanks around the text are forgiven, blanks inside it are not.
  if (trimmed.empty() || contains_unicode_whitespace(trimmed)) return std::nullopt;
  if (trimmed.find("://") != std::string_view::npos) return endpoint_of_url(trimmed);
  return endpoint_of_url(std::string("https://").append(trimmed));
}

std::expected<void, AppError> validate_profile_endpoint(const records::Profile& profile) {
  const auto* custom = std::get_if<records::credential::CustomEndpoint>(&profile.credential_type);
  if (!custom) return std::unexpected(s3::local_aws_credentials_error(profile.name));
  if (!parse_endpoint(custom->endpoint_url)) {
    return std::unexpected(s3::invalid_endpoint_error(profile.name, trim_unicode_whitespace(custom->endpoint_url)));
  }
  return {};
}

bool has_valid_endpoint(const records::Profile& profile) { return validate_profile_endpoint(profile).has_value(); }

std::optional<std::pair<std::string, std::uint16_t>> endpoint_host_port(std::string_view endpoint) {
  const auto url = parse_endpoint(endpoint);
  if (!url || url->scheme != "https") return std::nullopt;
  // Brings equal hosts to one spelling, so that the pairs can be compared directly: "Storage."
  // becomes "storage". A missing port is filled in with 443 for the same reason.
  std::string host = ascii_lower(url->host);
  while (!host.empty() && host.back() == '.') host.pop_back();
  return std::pair{std::move(host), url->port.value_or(443)};
}

bool is_default_service_endpoint(std::string_view endpoint) {
  const auto given = endpoint_host_port(endpoint);
  const auto ours = endpoint_host_port(kDefaultServiceEndpoint);
  // Both must have a result: two empty optionals compare equal, so comparing them directly would
  // accept an endpoint that does not parse if the default had no result either.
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
  // Compares whole components of the path as written, without asking the disk. "a/../b" is
  // refused; "a..b/c" passes, since no component is exactly "..".
  for (const auto& component : path) {
    if (component == "..") return std::unexpected(AppError::io("Invalid path: contains parent directory reference"));
  }
  return {};
}

}  // namespace quelt::credentials

/*
 * Turns a bucket and object key into a link that works without credentials where the service
 * allows it, and can ask such a link for an answer. Both commands at the end get the active
 * profile from require_url_profile before they make a link, then use a caller's override or the
 * result of build_public_object_url. Every base address, whether stored, given by the caller or
 * made from an endpoint or region, passes parse_public_base_url before it ends up in a link. The
 * building and checking functions return failures as std::expected; the commands turn them into
 * exceptions through value_or_throw. Nothing is kept between calls.
 */
#include "commands/public_urls.hpp"

#include <algorithm>
#include <set>

#include "credentials/endpoints.hpp"
#include "credentials/profile_manager.hpp"
#include "s3/endpoint.hpp"
#include "s3/signer.hpp"
#include "transfer/web_source.hpp"

namespace quelt::commands {
namespace {

constexpr std::string_view kNotFiles = "Choose files, not folders, to copy public URLs.";

// Guards text that is pasted into a host name: with only ASCII letters, digits and "-" let
// through, a region cannot add a dot, slash or port. "us-east-1" passes, "us.east" and the empty
// text do not.
bool valid_region_text(std::string_view region) {
  return !region.empty() && std::all_of(region.begin(), region.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::string normalized_link(std::string_view text) { return value_or_throw(parse_public_base_url(text)).href(); }

}  // namespace

records::Profile require_url_profile(const credentials::ProfileManager& profiles, const std::string& expected_profile_id) {
  // The read lock lives only inside this lambda, so it is released before the id comparison and
  // before the caller starts any slower work with the profile.
  auto active = [&] {
    const auto lock = profiles.read_lock();
    return profiles.load_active_profile();
  }();
  if (!active) throw AppError::config("Choose a connection.");
  value_or_throw(credentials::ensure_expected_profile(expected_profile_id, active->id));
  return std::move(*active);
}

std::expected<net::WebUrl, AppError> parse_public_base_url(std::string_view text) {
  auto url = transfer::parse_http_url(text);
  if (!url) return url;
  // Bucket and key are appended to the end of the base, so after a "?" or "#" they would land in
  // the query or fragment instead of the path.
  if (url->query || url->fragment) {
    return std::unexpected(AppError::config("Public base URLs cannot contain a query or fragment."));
  }
  return url;
}

std::expected<void, AppError> validate_public_url_settings(const records::PublicUrls& settings) {
  if (!settings.base_url.empty()) {
    if (auto base = parse_public_base_url(settings.base_url); !base) return std::unexpected(std::move(base.error()));
  }
  if (settings.bucket_overrides.size() > kMaxBucketUrlOverrides) {
    return std::unexpected(AppError::config("At most 100 bucket URL overrides are allowed."));
  }
  // The map keeps its entries in ascending order of bucket name.
  for (const auto& [bucket, url] : settings.bucket_overrides) {
    if (bucket.empty() || bucket.find('/') != std::string::npos) {
      return std::unexpected(AppError::config("Enter a bucket name for each override."));
    }
    if (auto base = parse_public_base_url(url); !base) return std::unexpected(std::move(base.error()));
  }
  return {};
}

std::expected<std::string, AppError> build_public_object_url(const records::Profile& profile, std::string_view bucket,
                                                             const std::optional<std::string>& region,
                                                             std::string_view key) {
  // The emptiness test must stay ahead of key.back(), which is undefined on an empty string.
  if (bucket.empty() || bucket.find('/') != std::string_view::npos || key.empty() || key.back() == '/') {
    return std::unexpected(AppError::config(std::string(kNotFiles)));
  }
  // URL parsers resolve "." and ".." segments, so a link for the key "a/../b" would ask for "b", a
  // different object.
  if (s3::has_dot_segment(key)) {
    return std::unexpected(AppError::config("Keys containing dot-only path segments cannot safely form public URLs."));
  }
  // All settings are checked, not just the entry used below: a malformed override of another
  // bucket also fails this link.
  if (auto valid = validate_public_url_settings(profile.public_urls); !valid) return std::unexpected(valid.error());

  const auto& settings = profile.public_urls;
  std::string base;
  bool bucket_in_path = true;
  // The first source that applies wins, and only the last branch looks at the region. An override
  // names the address of one bucket already, so the bucket is left out of the path there.
  if (const auto found = settings.bucket_overrides.find(std::string(bucket)); found != settings.bucket_overrides.end()) {
    base = found->second;
    bucket_in_path = false;
  } else if (!settings.base_url.empty()) {
    base = settings.base_url;
    bucket_in_path = settings.include_bucket;
  } else if (const auto* custom = std::get_if<records::credential::CustomEndpoint>(&profile.credential_type)) {
    base = credentials::normalize_endpoint_url(custom->endpoint_url);
  } else {
    // An empty region argument counts as given (and is refused).
    const std::string chosen = region ? *region : profile.region.value_or("us-east-1");
    if (!valid_region_text(chosen)) return std::unexpected(AppError::config("Configure a public base URL for this region."));
    // "eu-west-1" gives the host s3.eu-west-1.amazonaws.com, while "cn-north-1" gets the
    // ".amazonaws.com.cn" ending.
    base = "https://s3." + chosen + (chosen.starts_with("cn-") ? ".amazonaws.com.cn" : ".amazonaws.com");
  }
  auto parsed = parse_public_base_url(base);
  if (!parsed) return std::unexpected(std::move(parsed.error()));

  // Trailing slashes are stripped and exactly one put back, so a base ending in "/files" and one
  // ending in "/files//" both continue as "/files/" before the bucket or key.
  std::string link = parsed->href();
  while (!link.empty() && link.back() == '/') link.pop_back();
  link += '/';
  if (bucket_in_path) link += s3::uri_encode(bucket, false) + "/";
  link += s3::uri_encode(key, true);
  return link;
}

std::vector<std::string> get_public_urls(const std::string& bucket, const std::optional<std::string>& region,
                                         const std::vector<std::string>& keys,
                                         const std::optional<std::map<std::string, std::string>>& overrides,
                                         const std::string& expected_profile_id,
                                         const std::shared_ptr<credentials::ProfileManager>& profiles) {
  if (keys.empty() || keys.size() > kMaxPublicUrlKeys ||
      std::any_of(keys.begin(), keys.end(), [](const std::string& k) { return k.empty() || k.back() == '/'; })) {
    throw AppError::config("Select between 1 and 10,000 files.");
  }
  const records::Profile profile = require_url_profile(*profiles, expected_profile_id);
  if (overrides) {
    // The set holds views into `keys`, which outlives it, so no key text is copied.
    const std::set<std::string_view> selected(keys.begin(), keys.end());
    // Override names are distinct map keys, so more overrides than keys already proves that one
    // matches no selected file; the size test spares the search.
    if (overrides->size() > keys.size() ||
        std::any_of(overrides->begin(), overrides->end(), [&](const auto& o) { return !selected.contains(o.first); })) {
      throw AppError::config("URL overrides must match selected files.");
    }
  }
  std::vector<std::string> links;
  links.reserve(keys.size());
  for (const auto& key : keys) {
    if (overrides) {
      // An empty override counts as none and falls through to the built link.
      if (const auto found = overrides->find(key); found != overrides->end() && !found->second.empty()) {
        links.push_back(normalized_link(found->second));
        continue;
      }
    }
    // The first key that fails throws, so the caller gets links for the whole selection or none at
    // all.
    links.push_back(value_or_throw(build_public_object_url(profile, bucket, region, key)));
  }
  return links;
}

std::string check_public_url(const std::string& bucket, const std::optional<std::string>& region, const std::string& key,
                             const std::optional<std::string>& url_override, const std::string& expected_profile_id,
                             const std::shared_ptr<credentials::ProfileManager>& profiles) {
  const records::Profile profile = require_url_profile(*profiles, expected_profile_id);
  // With an override the link is not built from bucket, region and key, so these go unchecked; the
  // profile guard above applies either way.
  const std::string link = url_override && !url_override->empty()
                               ? normalized_link(*url_override)
                               : value_or_throw(build_public_object_url(profile, bucket, region, key));
  // Anonymous: no header of ours but the one the fetcher sets; the body is never read.
  const auto answer = value_or_throw(
      transfer::fetch_public_url(transfer::program_web_access(), net::Method::Head, link, net::Headers{}));
  const int status = answer.response->status();
  // A status outside 200 to 299 is still a normal return: 403 yields a sentence naming HTTP 403.
  // Only a failed fetch throws.
  if (status >= 200 && status <= 299) {
    return "Anonymous HEAD request succeeded. Access may differ for other users or change later.";
  }
  return "Anonymous HEAD returned HTTP " + std::to_string(status) +
         ". Access is not confirmed; some hosts do not support HEAD.";
}

}  // namespace quelt::commands

#pragma once
// Public links of objects: built from a profile's public-link settings (a base address, one per
// bucket where set) or from its storage endpoint, and checked with one anonymous HEAD request
// through the web source fetcher. Beside them the check of the settings that the profile
// commands run on add and update, and the active-profile guard of every URL command.

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"
#include "net/web_url.hpp"
#include "records/profile.hpp"

namespace quelt::credentials {
class ProfileManager;
}

namespace quelt::commands {

inline constexpr std::size_t kMaxPublicUrlKeys = 10'000;
inline constexpr std::size_t kMaxBucketUrlOverrides = 100;

/// The active profile when it is the one the page showed: "Choose a connection." (`ConfigError`)
/// when none is active, else the error of `ensure_expected_profile`.
records::Profile require_url_profile(const credentials::ProfileManager& profiles, const std::string& expected_profile_id);

/// An http or https address (`parse_http_url`) without query or fragment, not even empty ones.
std::expected<net::WebUrl, AppError> parse_public_base_url(std::string_view text);

/// The base address (when set), at most 100 bucket overrides, each with a bucket name without
/// "/" and a base address; the first failing override by bucket name decides the message.
std::expected<void, AppError> validate_public_url_settings(const records::PublicUrls& settings);

/// The public link of one object: the bucket's override (bucket never in the path), else the
/// profile's base address (bucket in the path when asked), else the profile's endpoint or the
/// maker's regional host (bucket in the path); the key encoded piece by piece.
std::expected<std::string, AppError> build_public_object_url(const records::Profile& profile, std::string_view bucket,
                                                             const std::optional<std::string>& region,
                                                             std::string_view key);

/// One link per key, in the order of `keys`; a non-empty override replaces the built link.
std::vector<std::string> get_public_urls(const std::string& bucket, const std::optional<std::string>& region,
                                         const std::vector<std::string>& keys,
                                         const std::optional<std::map<std::string, std::string>>& overrides,
                                         const std::string& expected_profile_id,
                                         const std::shared_ptr<credentials::ProfileManager>& profiles);

/// One anonymous HEAD request to the object's link (or `url_override`); a sentence for the user
/// on what it answered.
std::string check_public_url(const std::string& bucket, const std::optional<std::string>& region, const std::string& key,
                             const std::optional<std::string>& url_override, const std::string& expected_profile_id,
                             const std::shared_ptr<credentials::ProfileManager>& profiles);

}  // namespace quelt::commands

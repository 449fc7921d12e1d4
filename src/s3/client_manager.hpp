#pragma once
// `S3ClientManager`: the S3 clients of the storage profiles (one per profile identity and
// region), the regions learned for their buckets, and `ListingCache`, the complete sorted folder
// listings served page by page. Memory only; nothing is written to disk.
//
// One read-write lock guards the whole state. Every operation takes it itself for as long as it
// touches the state and never while a request is sent: a caller gets a shared client handle and
// sends its requests after the call has returned.

#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/app_error.hpp"
#include "records/profile.hpp"
#include "s3/client.hpp"

namespace quelt::s3 {

/// The key of everything kept per profile version: the profile's id, ":" and its `updated_at`
/// as stored (RFC 3339); nothing after the colon when the profile has none.
std::string compute_profile_identity(const records::Profile& profile);

/// The region a profile's requests go to by default: its `region` exactly as stored (even
/// empty), else "us-east-1".
std::string default_region(const records::Profile& profile);

/// A complete folder listing, sorted, from which pages are served.
struct SortedListing {
  std::string listing_id;
  std::vector<ObjectSummary> objects;
  std::vector<std::string> common_prefixes;
  /// What the listing counts against the cache's limits.
  [[nodiscard]] std::size_t size() const noexcept { return objects.size() + common_prefixes.size(); }
};

/// The five texts a cached listing is found by; delimiter, region and page size are not part.
struct ListingKey {
  std::string profile_identity;
  std::string bucket;
  std::string prefix;
  std::string sort_field;
  std::string sort_direction;
  friend auto operator<=>(const ListingKey&, const ListingKey&) = default;
};

/// Listings kept at once.
inline constexpr std::size_t kMaxCachedListings = 32;
/// Objects and common prefixes kept in all listings together; a bigger listing is not kept.
inline constexpr std::size_t kMaxCachedListingItems = 100'000;

/// Sorted listings, evicted oldest-stored first within `kMaxCachedListings` and
/// `kMaxCachedListingItems`. Not synchronised: `S3ClientManager` guards it.
class ListingCache {
 public:
  /// The listing stored under `key`; a lookup does not change its place in the eviction order.
  [[nodiscard]] std::shared_ptr<const SortedListing> find(const ListingKey& key) const;
  /// Replaces any listing under `key`; evicts the oldest until the new one fits; a listing above
  /// `kMaxCachedListingItems` is not kept (and the one it replaced stays gone).
  void store(ListingKey key, std::shared_ptr<const SortedListing> listing);
  /// Drops every listing of `bucket` made under any version of the profile `profile_id`.
  void invalidate(std::string_view profile_id, std::string_view bucket);
  void clear() noexcept;

  [[nodiscard]] std::size_t entry_count() const noexcept { return entries_.size(); }
  /// The objects and prefixes of all listings together.
  [[nodiscard]] std::size_t total() const noexcept { return total_; }
  /// Keys oldest first, the order eviction takes them in.
  [[nodiscard]] const std::deque<ListingKey>& order() const noexcept { return order_; }

 private:
  void remove(const ListingKey& key);

  std::map<ListingKey, std::shared_ptr<const SortedListing>> entries_;
  std::deque<ListingKey> order_;
  std::size_t total_ = 0;
};

/// Checks that a profile may be given a client; answers `ConfigError` with the refusal text
/// when not. The profile store supplies the full endpoint rules.
using ProfileEndpointCheck = std::function<std::expected<void, AppError>(const records::Profile&)>;

/// The refusals of a profile's endpoint, one text each for the profile store and this layer:
/// `ConfigError` "Profile \"{name}\" uses AWS credentials from this computer, ..." for the older
/// credential kinds, and "Profile \"{name}\" has an invalid endpoint \"{endpoint}\". ...".
AppError local_aws_credentials_error(std::string_view profile_name);
AppError invalid_endpoint_error(std::string_view profile_name, std::string_view endpoint);

/// The check used when none is given (tests of this layer): only `CustomEndpoint` profiles with a
/// non-blank endpoint pass, with the refusal texts of the profile store. The program gives the
/// profile store's full rules, `credentials::validate_profile_endpoint`.
std::expected<void, AppError> basic_profile_endpoint_check(const records::Profile& profile);

/// The endpoint URL a profile's client is given (`normalize_endpoint_url` of the profile store):
/// trimmed of white space; an "http://" or "https://" scheme, in any letter case, is kept and
/// written in lower case, otherwise "https://" is put in front; trailing "/" removed after the
/// scheme (so "https://" alone stays as it is).
std::string normalize_client_endpoint(std::string_view endpoint);

/// The shared service behind which every S3 client of the program is kept. Thread-safe.
class S3ClientManager {
 public:
  using ClientResult = std::expected<std::shared_ptr<S3Client>, AppError>;

  /// `transport`: the HTTP transport of every client built (none: the shared libcurl one).
  explicit S3ClientManager(ProfileEndpointCheck check = basic_profile_endpoint_check,
                           std::shared_ptr<net::HttpTransport> transport = nullptr);

  /// The cached client for the profile's default region, built on first use.
  ClientResult get_s3_client(const records::Profile& profile);
  /// The cached client for (profile identity, region), built on first use under the write lock,
  /// so that concurrent first uses build one client. A refused profile gets no entry.
  ClientResult get_s3_client_for_region(const records::Profile& profile, const std::string& region);

  /// The region remembered for the profile's bucket.
  std::optional<std::string> cached_bucket_region(const records::Profile& profile, const std::string& bucket) const;
  /// Remembers (replaces) the region of the profile's bucket.
  void remember_bucket_region(const records::Profile& profile, const std::string& bucket, std::string region);

  std::shared_ptr<const SortedListing> find_cached_listing(const ListingKey& key) const;
  void store_cached_listing(ListingKey key, std::shared_ptr<const SortedListing> listing);
  /// Drops the listings of `bucket` under every saved version of the profile `profile_id`.
  void invalidate_cached_listings(std::string_view profile_id, std::string_view bucket);

  /// Forgets every client, region and listing (`refresh_s3_client`).
  void clear_all();

  /// The client settings for a profile and region (none: the profile's default region): its
  /// access key with no session token, nothing else of the program's own. Never fails.
  static ClientConfig load_sdk_config(const records::Profile& profile, const std::optional<std::string>& region);
  /// A new client, not cached: the profile is checked again, the endpoint normalised,
  /// path-style addressing unless the profile's `path_style` is false.
  ClientResult build_s3_client(ClientConfig config, const records::Profile& profile) const;

  /// How many clients are kept (for diagnostics and tests).
  [[nodiscard]] std::size_t client_count() const;

 private:
  using ClientKey = std::pair<std::string, std::string>;

  ProfileEndpointCheck check_;
  std::shared_ptr<net::HttpTransport> transport_;
  mutable std::shared_mutex mutex_;
  std::map<ClientKey, std::shared_ptr<S3Client>> clients_;
  std::map<std::pair<std::string, std::string>, std::string> bucket_regions_;
  ListingCache listings_;
};

}  // namespace quelt::s3

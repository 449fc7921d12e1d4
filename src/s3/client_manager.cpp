/*
 * Hands out S3 clients per profile and region, and remembers bucket regions and sorted listings
 * between calls. A client request turns the profile into an identity string and looks for a client
 * under that identity and region; on a miss it checks the profile, fills a config, normalizes the
 * endpoint and keeps the client it creates. Clients, regions and listings sit behind one
 * reader/writer mutex in the manager, while the listing cache does no locking itself and relies on
 * the manager's. Because the identity includes the profile's update time, an edited profile misses
 * the older entries instead of reusing them.
 */
#include "s3/client_manager.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"
#include "records/time_text.hpp"

namespace quelt::s3 {

namespace {

constexpr std::string_view kDefaultRegion = "us-east-1";
constexpr std::string_view kWhitespace = " \t\r\n\v\f";

// Yields an empty view for blank text. The result points into the argument, so it must not outlive
// that string.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(kWhitespace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kWhitespace);
  return text.substr(first, last - first + 1);
}

// Tests against max - b before adding, since a + b itself could wrap to a small number and make an
// overfull cache look nearly empty.
std::size_t saturating_add(std::size_t a, std::size_t b) {
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

// A null listing counts as 0 items, so it adds nothing to the total but still takes up one entry.
std::size_t size_of(const std::shared_ptr<const SortedListing>& listing) { return listing ? listing->size() : 0; }

}  // namespace

// An id of "p1" gives "p1:" followed by the update time, or just "p1:" when there is none.
// ListingCache::invalidate depends on the colon coming right after the id.
std::string compute_profile_identity(const records::Profile& profile) {
  std::string identity = profile.id + ":";
  if (profile.updated_at) identity += records::format_rfc3339(*profile.updated_at);
  return identity;
}

// The fallback applies only when no region is set; a region that is set is returned unchanged,
// even if it is empty.
std::string default_region(const records::Profile& profile) {
  return profile.region.value_or(std::string(kDefaultRegion));
}

// ---- ListingCache ---------------------------------------------------------------------------

std::shared_ptr<const SortedListing> ListingCache::find(const ListingKey& key) const {
  const auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : it->second;
}

// Keeps three things in step: the entry, its place in the eviction order and its share of the
// total. An unknown key changes nothing.
void ListingCache::remove(const ListingKey& key) {
  const auto it = entries_.find(key);
  if (it == entries_.end()) return;
  // The subtraction is capped at the total because an unsigned value below zero would wrap to a
  // huge one and force needless evictions.
  total_ -= std::min(total_, size_of(it->second));
  entries_.erase(it);
  std::erase(order_, key);
}

// Eviction follows the order of storing, not of use, since find leaves the order alone. Storing a
// key again makes it the newest.
void ListingCache::store(ListingKey key, std::shared_ptr<const SortedListing> listing) {
  const std::size_t size = size_of(listing);
  remove(key);
  // Tested after the removal, so a listing too large to cache still displaces the outdated one
  // under its key, and no other entries are evicted for it.
  if (size > kMaxCachedListingItems) return;
  // Evicts until both the entry count and the item total leave room. If the item limit were 100
  // and listings of 60 and 30 were held, storing 40 would drop the 60, as 30 + 40 fits.
  while (entries_.size() >= kMaxCachedListings || saturating_add(total_, size) > kMaxCachedListingItems) {
    if (order_.empty()) break;
    const ListingKey oldest = std::move(order_.front());
    order_.pop_front();
    if (const auto it = entries_.find(oldest); it != entries_.end()) {
      total_ -= std::min(total_, size_of(it->second));
      entries_.erase(it);
    }
  }
  total_ = saturating_add(total_, size);
  // The key is copied here first because the next line moves it away.
  order_.push_back(key);
  entries_.emplace(std::move(key), std::move(listing));
}

// Drops the bucket's listings for every version of the profile, whatever update time its identity
// carries. With the colon in the prefix, "p1" matches "p1:..." but not "p10:...".
void ListingCache::invalidate(std::string_view profile_id, std::string_view bucket) {
  const std::string version_prefix = std::string(profile_id) + ":";
  const auto doomed = [&](const ListingKey& key) {
    return key.bucket == bucket &&
           (key.profile_identity == profile_id || key.profile_identity.starts_with(version_prefix));
  };
  std::erase_if(entries_, [&](const auto& entry) { return doomed(entry.first); });
  std::erase_if(order_, doomed);
  // The total is summed afresh from the surviving entries, as the bulk erase does not report how
  // many items went.
  total_ = 0;
  for (const auto& [key, listing] : entries_) total_ = saturating_add(total_, size_of(listing));
}

void ListingCache::clear() noexcept {
  entries_.clear();
  order_.clear();
  total_ = 0;
}

// ---- profile checks ---------------------------------------------------------------------------

AppError local_aws_credentials_error(std::string_view profile_name) {
  return AppError::config(
      fmt::format("Profile \"{}\" uses AWS credentials from this computer, which this app does not support. Edit "
                  "the profile to enter an access key and the storage endpoint, or delete it.",
                  profile_name));
}

AppError invalid_endpoint_error(std::string_view profile_name, std::string_view endpoint) {
  return AppError::config(fmt::format("Profile \"{}\" has an invalid endpoint \"{}\". Enter the service address, for "
                                      "example https://s3.example.com or https://s3.example.com:9000.",
                                      profile_name, endpoint));
}

std::expected<void, AppError> basic_profile_endpoint_check(const records::Profile& profile) {
  const auto* custom = std::get_if<records::credential::CustomEndpoint>(&profile.credential_type);
  if (!custom) return std::unexpected(local_aws_credentials_error(profile.name));
  const std::string_view endpoint = trim(custom->endpoint_url);
  if (endpoint.empty() || endpoint.find_first_of(kWhitespace) != std::string_view::npos) {
    return std::unexpected(invalid_endpoint_error(profile.name, endpoint));
  }
  return {};
}

std::string normalize_client_endpoint(std::string_view endpoint) {
  const std::string_view text = trim_unicode_whitespace(endpoint);
  // A scheme written in capitals is still the scheme: it is written in lower case rather than
  // given a second "https://" in front.
  std::string scheme = "https";
  std::string_view rest = text;
  for (const std::string_view known : {std::string_view("http://"), std::string_view("https://")}) {
    if (text.size() >= known.size() && ascii_lower(text.substr(0, known.size())) == known) {
      scheme = std::string(known.substr(0, known.size() - 3));
      rest = text.substr(known.size());
      break;
    }
  }
  while (rest.ends_with('/')) rest.remove_suffix(1);
  return scheme + "://" + std::string(rest);
}

// ---- S3ClientManager -------------------------------------------------------------------------

S3ClientManager::S3ClientManager(ProfileEndpointCheck check, std::shared_ptr<net::HttpTransport> transport)
    : check_(check ? std::move(check) : ProfileEndpointCheck(basic_profile_endpoint_check)),
      transport_(std::move(transport)) {}

S3ClientManager::ClientResult S3ClientManager::get_s3_client(const records::Profile& profile) {
  return get_s3_client_for_region(profile, default_region(profile));
}

// A cached client is returned without running the check again. Failures are not stored, so the
// next call tries afresh.
S3ClientManager::ClientResult S3ClientManager::get_s3_client_for_region(const records::Profile& profile,
                                                                        const std::string& region) {
  ClientKey key{compute_profile_identity(profile), region};
  // Building a client sends nothing, so the write lock is held across it: concurrent first
  // uses of one key then build a single client.
  std::unique_lock lock(mutex_);
  if (const auto it = clients_.find(key); it != clients_.end()) return it->second;
  // The check runs while the lock is held, so a custom one must not call back into this manager,
  // or it would deadlock.
  if (auto checked = check_(profile); !checked) return std::unexpected(std::move(checked.error()));
  auto client = build_s3_client(load_sdk_config(profile, region), profile);
  if (!client) return client;
  clients_.emplace(std::move(key), *client);
  return client;
}

// Empty when no region has been remembered for this bucket under the profile's current identity.
// The key is built before locking to keep the lock short.
std::optional<std::string> S3ClientManager::cached_bucket_region(const records::Profile& profile,
                                                                 const std::string& bucket) const {
  const std::pair key{compute_profile_identity(profile), bucket};
  std::shared_lock lock(mutex_);
  const auto it = bucket_regions_.find(key);
  if (it == bucket_regions_.end()) return std::nullopt;
  return it->second;
}

// A later answer for the same bucket replaces the earlier one.
void S3ClientManager::remember_bucket_region(const records::Profile& profile, const std::string& bucket,
                                             std::string region) {
  std::pair key{compute_profile_identity(profile), bucket};
  std::unique_lock lock(mutex_);
  bucket_regions_.insert_or_assign(std::move(key), std::move(region));
}

// A shared lock is enough because a lookup does not touch the eviction order. The returned pointer
// keeps the listing alive even if it is evicted meanwhile.
std::shared_ptr<const SortedListing> S3ClientManager::find_cached_listing(const ListingKey& key) const {
  std::shared_lock lock(mutex_);
  return listings_.find(key);
}

void S3ClientManager::store_cached_listing(ListingKey key, std::shared_ptr<const SortedListing> listing) {
  std::unique_lock lock(mutex_);
  listings_.store(std::move(key), std::move(listing));
}

void S3ClientManager::invalidate_cached_listings(std::string_view profile_id, std::string_view bucket) {
  std::unique_lock lock(mutex_);
  listings_.invalidate(profile_id, bucket);
}

// Clients and listings that callers still hold stay usable, as only the manager's own references
// are dropped.
void S3ClientManager::clear_all() {
  std::unique_lock lock(mutex_);
  clients_.clear();
  bucket_regions_.clear();
  listings_.clear();
}

// Counts one per identity and region, including clients built for earlier versions of a profile,
// which stay until clear_all.
std::size_t S3ClientManager::client_count() const {
  std::shared_lock lock(mutex_);
  return clients_.size();
}

// Leaves the endpoint and path style for build_s3_client to set. For a profile without a custom
// endpoint the credentials stay empty, and build_s3_client then refuses it.
ClientConfig S3ClientManager::load_sdk_config(const records::Profile& profile,
                                              const std::optional<std::string>& region) {
  ClientConfig config;
  config.region = region.value_or(default_region(profile));
  if (const auto* custom = std::get_if<records::credential::CustomEndpoint>(&profile.credential_type)) {
    config.credentials.access_key_id = custom->access_key_id;
    config.credentials.secret_access_key = custom->secret_access_key.reveal();
  }
  return config;
}

S3ClientManager::ClientResult S3ClientManager::build_s3_client(ClientConfig config,
                                                               const records::Profile& profile) const {
  if (auto checked = check_(profile); !checked) return std::unexpected(std::move(checked.error()));
  const auto* custom = std::get_if<records::credential::CustomEndpoint>(&profile.credential_type);
  // Reached when a custom check accepts a profile that has no custom endpoint. The basic check
  // fails for exactly that case, so taking its error is valid.
  if (!custom) return std::unexpected(basic_profile_endpoint_check(profile).error());
  config.endpoint = normalize_client_endpoint(custom->endpoint_url);
  config.path_style = profile.path_style.value_or(true);
  auto client = S3Client::create(std::move(config), transport_);
  if (!client) {
    // The message carries the first recorded cause, or the general kind of failure when no cause
    // was recorded.
    return std::unexpected(AppError::config(
        fmt::format("Could not set up the storage client for profile \"{}\": {}", profile.name,
                    client.error().causes().empty() ? std::string(client.error().kind_text())
                                                    : client.error().causes().front())));
  }
  return *client;
}

}  // namespace quelt::s3

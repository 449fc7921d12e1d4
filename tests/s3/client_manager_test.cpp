// S3ClientManager: which client a profile gets, the refusals, and the limits, eviction order and
// invalidation of the sorted-listing cache.

#include <numeric>

#include <gtest/gtest.h>

#include "s3/client_manager.hpp"
#include "support/profiles.hpp"

namespace quelt::s3 {
namespace {

using testing::custom_profile;

// Checks the client manager and its listing cache in memory, without calling any S3 operation. The
// manager tests vary a profile's id, save time, region and endpoint, and observe which client or
// remembered region comes back. The cache tests build listings of chosen sizes under numbered
// keys, then check which keys survive and what the running total is. Both halves depend on the
// profile identity, which joins id and save time, so saving a profile again leads to new entries.
constexpr const char* kEndpoint = "http://127.0.0.1:9";

// Elements are default-constructed because the cache tests care about counts alone. Objects and
// common prefixes both count towards a listing's size, so listing_of(8'000, 2'000) weighs 10,000
// items.
std::shared_ptr<const SortedListing> listing_of(std::size_t objects, std::size_t prefixes = 0) {
  auto l = std::make_shared<SortedListing>();
  l->objects.resize(objects);
  l->common_prefixes.resize(prefixes);
  return l;
}

// The sort fields are fixed, so keys made here differ only in identity, bucket and prefix.
ListingKey key(std::string identity, std::string bucket = "b", std::string prefix = "") {
  return {std::move(identity), std::move(bucket), std::move(prefix), "name", "asc"};
}

ListingKey key_n(int n) { return key("p1:t", "b", "folder" + std::to_string(n) + "/"); }

// The cache's invariants: each entry's key once in the order, nothing else there, and the total
// equal to the entries' sizes.
void expect_consistent(const ListingCache& cache) {
  // Equal counts, together with the lookup of every ordered key below, catch a key left in the
  // order after its entry was dropped, or an entry missing from the order.
  EXPECT_EQ(cache.order().size(), cache.entry_count());
  std::size_t sum = 0;
  for (const auto& k : cache.order()) {
    auto found = cache.find(k);
    ASSERT_TRUE(found) << k.prefix;
    sum += found->size();
  }
  EXPECT_EQ(cache.total(), sum);
}

TEST(ProfileIdentity, IsIdColonSaveTime) {
  auto saved = custom_profile(kEndpoint, "abc", 0);
  EXPECT_EQ(compute_profile_identity(saved), "abc:1970-01-01T00:00:00Z");
  // A save time of zero is a real time and is printed as the epoch; an absent one leaves nothing
  // after the colon.
  auto never_saved = custom_profile(kEndpoint, "abc", std::nullopt);
  EXPECT_EQ(compute_profile_identity(never_saved), "abc:");
}

TEST(ClientManager, ClientsAreKeptPerProfileVersionAndRegion) {
  S3ClientManager manager;
  const auto profile = custom_profile(kEndpoint);
  auto first = manager.get_s3_client(profile);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  // Asking explicitly for the region the profile already resolves to must hit the same cache slot,
  // so the two pointers are equal.
  auto again = manager.get_s3_client_for_region(profile, "us-east-1");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(first->get(), again->get());

  auto other_region = manager.get_s3_client_for_region(profile, "eu-west-1");
  ASSERT_TRUE(other_region.has_value());
  EXPECT_NE(first->get(), other_region->get());
  EXPECT_EQ((*other_region)->config().region, "eu-west-1");

  auto resaved = profile;
  // One second is enough to change the identity, so the edited profile can't be served a client
  // built from its old settings.
  resaved.updated_at = *resaved.updated_at + std::chrono::seconds(1);
  auto after_save = manager.get_s3_client(resaved);
  ASSERT_TRUE(after_save.has_value());
  EXPECT_NE(first->get(), after_save->get());
  // The three are the original in us-east-1, the original in eu-west-1 and the resaved profile.
  EXPECT_EQ(manager.client_count(), 3u);

  manager.clear_all();
  EXPECT_EQ(manager.client_count(), 0u);
  auto rebuilt = manager.get_s3_client(profile);
  ASSERT_TRUE(rebuilt.has_value());
  // first still owns the old client, so its address can't have been reused and the inequality
  // proves that a new one was built.
  EXPECT_NE(first->get(), rebuilt->get());
}

TEST(ClientManager, ClientSettingsFollowTheProfile) {
  struct Case {
    const char* name;
    std::optional<std::string> region;
    std::optional<bool> path_style;
    std::string endpoint;
    std::string want_region;
    bool want_path_style;
    std::string want_endpoint;
  };
  const Case cases[] = {
      {"no region", std::nullopt, std::nullopt, "http://127.0.0.1:9", "us-east-1", true, "http://127.0.0.1:9"},
      {"empty region", "", std::nullopt, "http://127.0.0.1:9/", "", true, "http://127.0.0.1:9"},
      {"virtual hosted", "eu-west-1", false, " localhost:9000/// ", "eu-west-1", false, "https://localhost:9000"},
      {"path style set", "x", true, "https://s3.example.com", "x", true, "https://s3.example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    S3ClientManager manager;
    auto profile = custom_profile(c.endpoint, "p1", 1, c.region, "AKID", "SECRET");
    profile.path_style = c.path_style;
    auto client = manager.get_s3_client(profile);
    ASSERT_TRUE(client.has_value()) << client.error().display();
    const auto& config = (*client)->config();
    EXPECT_EQ(config.region, c.want_region);
    EXPECT_EQ(config.path_style, c.want_path_style);
    EXPECT_EQ(config.endpoint, c.want_endpoint);
    EXPECT_EQ(config.credentials.access_key_id, "AKID");
    EXPECT_EQ(config.credentials.secret_access_key, "SECRET");
    EXPECT_FALSE(config.credentials.session_token.has_value());
  }
}

TEST(ClientManager, ProfilesWithoutAnAccessKeyAndEndpointGetNoClient) {
  using namespace records::credential;
  const std::pair<const char*, records::CredentialType> refused[] = {
      {"Manual", Manual{"AK", records::SecretInput("SK")}},
      {"SharedConfig", SharedConfig{"default"}},
      {"Environment", Environment{}},
  };
  // A usable endpoint is supplied in each case, so the refusal comes from the credential type
  // alone.
  for (const auto& [name, credential] : refused) {
    SCOPED_TRACE(name);
    S3ClientManager manager;
    auto profile = custom_profile(kEndpoint);
    profile.name = "Work";
    profile.credential_type = credential;
    auto client = manager.get_s3_client(profile);
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().kind(), AppError::Kind::ConfigError);
    EXPECT_EQ(client.error().text(),
              "Profile \"Work\" uses AWS credentials from this computer, which this app does not support. Edit the "
              "profile to enter an access key and the storage endpoint, or delete it.");
    // A refusal must leave nothing in the client cache.
    EXPECT_EQ(manager.client_count(), 0u);
  }

  S3ClientManager manager;
  auto blank = custom_profile("   ");
  blank.name = "Blank";
  auto client = manager.get_s3_client(blank);
  ASSERT_FALSE(client.has_value());
  // The endpoint was three spaces but is quoted as empty, because it is trimmed before the message
  // is built.
  EXPECT_TRUE(client.error().text().starts_with("Profile \"Blank\" has an invalid endpoint \"\"."))
      << client.error().text();
  EXPECT_EQ(manager.client_count(), 0u);
}

TEST(ClientManager, BucketRegionsAreRememberedPerProfileVersion) {
  S3ClientManager manager;
  const auto profile = custom_profile(kEndpoint);
  EXPECT_FALSE(manager.cached_bucket_region(profile, "b"));
  manager.remember_bucket_region(profile, "b", "eu-west-1");
  // A second value for the same bucket replaces the first.
  manager.remember_bucket_region(profile, "b", "eu-central-1");
  EXPECT_EQ(manager.cached_bucket_region(profile, "b"), "eu-central-1");
  EXPECT_FALSE(manager.cached_bucket_region(profile, "other"));
  auto resaved = custom_profile(kEndpoint, "p1", 1'800'000'000);
  EXPECT_FALSE(manager.cached_bucket_region(resaved, "b"));

  // Stored next to the remembered region so that one clear_all() is seen to empty both.
  manager.store_cached_listing(key(compute_profile_identity(profile)), listing_of(3));
  manager.clear_all();
  EXPECT_FALSE(manager.cached_bucket_region(profile, "b"));
  EXPECT_FALSE(manager.find_cached_listing(key(compute_profile_identity(profile))));
}

TEST(ListingCache, The33rdListingEvictsTheOldestStoredEvenWhenJustLookedUp) {
  ListingCache cache;
  for (int i = 0; i < 32; ++i) cache.store(key_n(i), listing_of(1));
  // A lookup doesn't move an entry in the order: eviction goes by time of storing, not of last
  // use. Key 0 is therefore still the first to go when the 33rd listing arrives.
  ASSERT_TRUE(cache.find(key_n(0)));
  cache.store(key_n(32), listing_of(1));
  EXPECT_EQ(cache.entry_count(), 32u);
  EXPECT_FALSE(cache.find(key_n(0)));
  EXPECT_TRUE(cache.find(key_n(1)));
  EXPECT_TRUE(cache.find(key_n(32)));
  expect_consistent(cache);
}

TEST(ListingCache, ItemLimitEvictsOldestUntilTheNewListingFits) {
  ListingCache cache;
  for (int i = 0; i < 5; ++i) cache.store(key_n(i), listing_of(8'000, 2'000));  // 50,000 in all
  // 50,000 + 60,000 exceeds the limit by 10,000, so dropping key 0 is enough. The total then
  // equals the limit exactly, which is allowed.
  cache.store(key_n(99), listing_of(60'000));
  // The others may keep at most 40,000: the oldest goes.
  EXPECT_FALSE(cache.find(key_n(0)));
  EXPECT_TRUE(cache.find(key_n(1)));
  EXPECT_EQ(cache.total(), 100'000u);
  // 100,000 + 15,000 needs two evictions: dropping key 1 leaves 105,000, still too many, and
  // dropping key 2 leaves 95,000.
  cache.store(key_n(98), listing_of(15'000));
  EXPECT_FALSE(cache.find(key_n(1)));
  EXPECT_FALSE(cache.find(key_n(2)));
  EXPECT_TRUE(cache.find(key_n(3)));
  EXPECT_EQ(cache.total(), 95'000u);
  expect_consistent(cache);

  // A listing of exactly the maximum size is accepted, but leaves no room for others, so every
  // older entry is evicted.
  cache.store(key_n(100), listing_of(kMaxCachedListingItems));
  EXPECT_EQ(cache.entry_count(), 1u);
  EXPECT_EQ(cache.total(), kMaxCachedListingItems);
  expect_consistent(cache);
}

TEST(ListingCache, AListingAboveTheLimitIsNotKeptAndItsOldEntryIsGone) {
  ListingCache cache;
  cache.store(key_n(1), listing_of(10));
  cache.store(key_n(2), listing_of(10));
  // The single prefix pushes the listing one item over the limit. The previous entry for key 1
  // must go even though its replacement is refused, or lookups would return outdated contents; key
  // 2 is not evicted for a listing that can't be kept.
  cache.store(key_n(1), listing_of(kMaxCachedListingItems, 1));
  EXPECT_FALSE(cache.find(key_n(1)));
  EXPECT_TRUE(cache.find(key_n(2)));
  EXPECT_EQ(cache.total(), 10u);
  expect_consistent(cache);
}

TEST(ListingCache, ReplacingMovesTheEntryToTheBackOfTheOrder) {
  ListingCache cache;
  cache.store(key_n(1), listing_of(1));
  cache.store(key_n(2), listing_of(1));
  cache.store(key_n(1), listing_of(5));
  ASSERT_EQ(cache.order().size(), 2u);
  EXPECT_EQ(cache.order().front(), key_n(2));
  EXPECT_EQ(cache.order().back(), key_n(1));
  EXPECT_EQ(cache.find(key_n(1))->size(), 5u);
  // The old size of key 1 is subtracted on replacement: 1 + 5, not 1 + 1 + 5.
  EXPECT_EQ(cache.total(), 6u);
  // Adds 30 entries to the existing two, reaching the limit of 32 without an eviction. The next
  // store then removes key 2, now the oldest, while key 1 survives thanks to its replacement.
  for (int i = 3; i <= 32; ++i) cache.store(key_n(i), listing_of(1));
  cache.store(key_n(33), listing_of(1));
  EXPECT_FALSE(cache.find(key_n(2)));
  EXPECT_TRUE(cache.find(key_n(1)));
}

// An entry matches when its identity is the bare id or the id followed by a colon, whatever its
// prefix. Merely starting with the same characters isn't enough, so p10 and p1x stay.
TEST(ListingCache, InvalidationDropsEveryVersionOfTheProfileForThatBucketOnly) {
  ListingCache cache;
  cache.store(key("p1:2024-01-01T00:00:00Z", "b", "x/"), listing_of(1));
  cache.store(key("p1:2024-02-01T00:00:00Z", "b", "y/"), listing_of(2));
  cache.store(key("p1", "b"), listing_of(4));
  cache.store(key("p1:2024-02-01T00:00:00Z", "other"), listing_of(8));
  cache.store(key("p10:2024-01-01T00:00:00Z", "b"), listing_of(16));
  cache.store(key("p1x:", "b"), listing_of(32));
  cache.invalidate("p1", "b");
  EXPECT_EQ(cache.entry_count(), 3u);
  EXPECT_TRUE(cache.find(key("p1:2024-02-01T00:00:00Z", "other")));
  EXPECT_TRUE(cache.find(key("p10:2024-01-01T00:00:00Z", "b")));
  EXPECT_TRUE(cache.find(key("p1x:", "b")));
  // The sizes are distinct powers of two, so the total identifies the survivors: 8 + 16 + 32 = 56.
  EXPECT_EQ(cache.total(), 56u);
  expect_consistent(cache);
}

}  // namespace
}  // namespace quelt::s3

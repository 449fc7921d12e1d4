// Complete-result sorting and the pages cut from one sorted listing.

#include "commands/sorted_listing.hpp"

#include <chrono>

#include <gtest/gtest.h>

namespace quelt::commands {
namespace {

using namespace std::chrono_literals;

// The defaults leave out the time and class, so a test names only the fields it sorts by.
s3::ObjectSummary row(std::string key, std::int64_t size = 0, std::optional<s3::Timestamp> modified = std::nullopt,
                      std::optional<std::string> storage_class = std::nullopt) {
  s3::ObjectSummary o;
  o.key = std::move(key);
  o.size = size;
  o.last_modified = modified;
  o.storage_class = std::move(storage_class);
  return o;
}

std::vector<std::string> keys(const s3::SortedListing& listing) {
  std::vector<std::string> out;
  for (const auto& o : listing.objects) out.push_back(o.key.value_or("<none>"));
  return out;
}

std::vector<std::string> keys(const records::ObjectListing& page) {
  std::vector<std::string> out;
  for (const auto& o : page.objects) out.push_back(o.key);
  return out;
}

// Rows are numbered in the order added, which is not byte order ("k10" comes after "k9"). Paging
// goes by position and does not sort again, so row k1000 is the one at offset 1000.
s3::SortedListing sorted_listing_of(std::size_t rows, std::vector<std::string> prefixes = {}) {
  s3::SortedListing listing;
  listing.listing_id = "0b3f1c2e-5a6d-4e7f-8a9b-0c1d2e3f4a5b";
  for (std::size_t i = 0; i < rows; ++i) listing.objects.push_back(row("k" + std::to_string(i)));
  listing.common_prefixes = std::move(prefixes);
  return listing;
}

TEST(SortListingNormalizing, KnowsOnlyTheExactLowerCaseWords) {
  // Case is not folded, spaces are not trimmed, and an unknown word gives no field instead of a
  // default.
  const struct {
    std::optional<std::string> given;
    std::optional<std::string> field;
  } fields[] = {{"name", "name"},   {"size", "size"},      {"date", "date"}, {"class", "class"},
                {"Name", std::nullopt}, {"SIZE", std::nullopt}, {"type", std::nullopt},
                {" date", std::nullopt}, {"", std::nullopt},    {std::nullopt, std::nullopt}};
  for (const auto& c : fields) EXPECT_EQ(normalize_sort_field(c.given), c.field) << c.given.value_or("<none>");

  // Unlike the field, the direction always has a value: whatever is not exactly "desc" becomes
  // "asc", "DESC" and "descending" included.
  const struct {
    std::optional<std::string> given;
    std::string direction;
  } directions[] = {{"desc", "desc"},       {"asc", "asc"}, {"DESC", "asc"},
                    {"descending", "asc"}, {"", "asc"},    {std::nullopt, "asc"}};
  for (const auto& c : directions) EXPECT_EQ(normalize_sort_direction(c.given), c.direction) << c.given.value_or("<none>");
}

// Rows whose order differs under every field, with ties that only the key breaks.
s3::SortedListing mixed_listing() {
  // A whole second, so that "b", at half a second more, tests the fraction.
  const s3::Timestamp second{std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + 8h};
  s3::SortedListing listing;
  listing.listing_id = "id";
  listing.objects = {
      row("b", 30, second + 500ms, "STANDARD"),  // half a second later than "a" and "c"
      row("a", 10, second, "GLACIER"),
      row("c", 10, second, std::nullopt),
      row("B", 20, std::nullopt, "STANDARD"),
      row("ab", 20, second + 2s, "GLACIER"),
  };
  // Out of order on purpose, with a space, a slash and a letter as the second character, where
  // byte order is easy to get wrong.
  listing.common_prefixes = {"x/", "X/", "a/", "ab/", "a b/"};
  return listing;
}

// Descending is the exact reverse of ascending, ties included. "B" and "ab" both have size 20:
// they come as B, ab ascending and as ab, B descending. Reversing only the size comparison would
// keep B first. A row without a time sorts like one without a class, first ascending and last
// descending.
TEST(SortListing, OrdersByFieldThenKeyAndReversesWholeForDescending) {
  const struct {
    std::string field;
    std::string direction;
    std::vector<std::string> keys;
  } cases[] = {
      // Capitals before small letters; a key before every longer key that begins with it.
      {"name", "asc", {"B", "a", "ab", "b", "c"}},
      {"name", "desc", {"c", "b", "ab", "a", "B"}},
      // Equal sizes by key, and under "desc" the keys descend too.
      {"size", "asc", {"a", "c", "B", "ab", "b"}},
      {"size", "desc", {"b", "ab", "B", "c", "a"}},
      // Times as times: "…:00.5Z" is after "…:00Z" although its text sorts before it.
      {"date", "asc", {"B", "a", "c", "b", "ab"}},
      {"date", "desc", {"ab", "b", "c", "a", "B"}},
      // No class first ascending, last descending.
      {"class", "asc", {"c", "a", "ab", "B", "b"}},
      {"class", "desc", {"b", "B", "ab", "a", "c"}},
  };
  for (const auto& c : cases) {
    // sort_listing changes its argument, so each case begins with a fresh unsorted copy.
    auto listing = mixed_listing();
    sort_listing(listing, c.field, c.direction);
    EXPECT_EQ(keys(listing), c.keys) << c.field << " " << c.direction;
  }
}

// Prefixes have no size, date or class, so the field is ignored, but the direction still applies.
// The bytes of space (0x20), slash (0x2F) and b (0x62) put "a b/" before "a/" and "a/" before
// "ab/".
TEST(SortListing, SortsFolderPrefixesByBytesWhateverTheField) {
  auto ascending = mixed_listing();
  sort_listing(ascending, "size", "asc");
  EXPECT_EQ(ascending.common_prefixes, (std::vector<std::string>{"X/", "a b/", "a/", "ab/", "x/"}));
  auto descending = mixed_listing();
  sort_listing(descending, "date", "desc");
  EXPECT_EQ(descending.common_prefixes, (std::vector<std::string>{"x/", "ab/", "a/", "a b/", "X/"}));
}

TEST(SortListing, ComparesKeysByUtf8Bytes) {
  s3::SortedListing listing;
  // The first byte of é is 0xC3, or 195, above "z" at 122. Compared as signed chars it would be
  // negative and come first.
  listing.objects = {row("\xC3\xA9"), row("z"), row("Z"), row("e")};  // é after every ASCII letter
  sort_listing(listing, "name", "asc");
  EXPECT_EQ(keys(listing), (std::vector<std::string>{"Z", "e", "z", "\xC3\xA9"}));
}

TEST(SortedListingPage, CutsPagesWithTokensOfTheListing) {
  // With the default page of 1,000 rows this gives pages of 1,000, 1,000 and 500.
  const auto listing = sorted_listing_of(2'500, {"a/", "b/"});
  auto first = sorted_listing_page(listing, "p/", "eu-west-1", std::nullopt, std::nullopt);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->objects.size(), 1'000u);
  EXPECT_EQ(first->objects.front().key, "k0");
  // A token is the listing's id, a colon and the offset of the next row, so it can be matched to
  // the listing that it came from.
  EXPECT_EQ(first->next_continuation_token, listing.listing_id + ":1000");
  EXPECT_TRUE(first->is_truncated);
  // Folder prefixes go out whole with the first page and are left out of later ones, so a caller
  // that appends pages does not get them twice.
  EXPECT_EQ(first->common_prefixes, listing.common_prefixes);
  EXPECT_EQ(first->prefix, "p/");
  EXPECT_EQ(first->bucket_region, "eu-west-1");

  // No region is passed this time, and the page has none: it comes from the argument of each call,
  // not from the listing or the token.
  auto second = sorted_listing_page(listing, "p/", std::nullopt, first->next_continuation_token, std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->objects.front().key, "k1000");
  EXPECT_EQ(second->next_continuation_token, listing.listing_id + ":2000");
  EXPECT_TRUE(second->common_prefixes.empty());
  EXPECT_FALSE(second->bucket_region);

  auto third = sorted_listing_page(listing, "p/", std::nullopt, second->next_continuation_token, std::nullopt);
  ASSERT_TRUE(third);
  // The short last page has neither a token nor the truncated flag, which is how a caller knows to
  // stop.
  EXPECT_EQ(third->objects.size(), 500u);
  EXPECT_EQ(third->objects.back().key, "k2499");
  EXPECT_FALSE(third->next_continuation_token);
  EXPECT_FALSE(third->is_truncated);
  EXPECT_TRUE(third->common_prefixes.empty());
}

TEST(SortedListingPage, RaisesThePageSizeToOneWithoutUpperBound) {
  const auto listing = sorted_listing_of(6'000);
  // Sizes below one are raised to one, so that a page always moves forward. A size of 7,000 is not
  // cut to the default but gives the 6,000 rows there are.
  const struct {
    std::optional<std::int64_t> size;
    std::size_t rows;
  } cases[] = {{0, 1}, {-5, 1}, {1, 1}, {5'000, 5'000}, {7'000, 6'000}, {std::nullopt, 1'000}};
  for (const auto& c : cases) {
    auto page = sorted_listing_page(listing, "", std::nullopt, std::nullopt, c.size);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->objects.size(), c.rows) << c.size.value_or(-1);
    // Truncated only while rows remain: the page that holds all 6,000 is complete.
    EXPECT_EQ(page->is_truncated, c.rows < 6'000u);
  }
  // Offset 5999 plus one row ends exactly at 6,000, so a full page at the very end must not offer
  // a token for an empty one.
  auto last = sorted_listing_page(listing, "", std::nullopt, listing.listing_id + ":5999", 1);
  ASSERT_TRUE(last);
  EXPECT_EQ(keys(*last), (std::vector<std::string>{"k5999"}));
  EXPECT_FALSE(last->next_continuation_token);
}

TEST(SortedListingPage, AcceptsOnlyTokensThatFitTheListing) {
  const auto listing = sorted_listing_of(2'500);
  const std::string id = listing.listing_id;
  // A single plus sign before the offset is accepted and read as 1000; two are refused below.
  auto plus = sorted_listing_page(listing, "", std::nullopt, id + ":+1000", std::nullopt);
  ASSERT_TRUE(plus);
  EXPECT_EQ(plus->objects.front().key, "k1000");

  // The offset may equal the row count, which gives an empty final page. One more, 2501, is
  // refused.
  auto at_end = sorted_listing_page(listing, "", std::nullopt, id + ":2500", std::nullopt);
  ASSERT_TRUE(at_end);
  EXPECT_TRUE(at_end->objects.empty());
  EXPECT_FALSE(at_end->next_continuation_token);
  EXPECT_FALSE(at_end->is_truncated);

  // The whole offset must be digits, so "1a" and "1e3" are not read as 1. The id must match as
  // well. The last value is 2 to the power of 64: a 64-bit count that wrapped would read it as 0
  // and quietly serve the first page again.
  for (const std::string& token : std::vector<std::string>{id + ":", id + ":+", id + ":-1", id + ":1a", id + ":1e3", id + ": 1", id + ":++1",
                                  id, "1000", "other:1000", ":1000", id + ":2501", id + ":18446744073709551616"}) {
    auto page = sorted_listing_page(listing, "", std::nullopt, token, std::nullopt);
    ASSERT_FALSE(page) << token;
    EXPECT_EQ(page.error().display(), "Configuration error: This listing has changed. Refresh the folder to continue.");
  }
}

TEST(SortedListingPage, ListingOfPrefixesOnlyIsOnePage) {
  // No rows at all, yet the prefixes must still arrive, since the first page is the only one that
  // carries them.
  const auto listing = sorted_listing_of(0, {"a/", "b/"});
  auto page = sorted_listing_page(listing, "", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->objects.empty());
  EXPECT_EQ(page->common_prefixes.size(), 2u);
  EXPECT_FALSE(page->next_continuation_token);
}

TEST(ObjectEntryOfSummary, FillsWhatTheServiceLeftOut) {
  // Default-constructed, with nothing filled in. The key and size come out as plain values, while
  // the time and class stay absent, so a reader can still tell that they were not given.
  s3::ObjectSummary bare;
  const auto entry = object_entry(bare);
  EXPECT_EQ(entry.key, "");
  EXPECT_EQ(entry.size, 0);
  EXPECT_FALSE(entry.last_modified);
  EXPECT_FALSE(entry.storage_class);
}

TEST(ObjectEntryOfSummary, RowTimesKeepTheServicesTimeAtAnyYear) {
  using std::chrono::sys_days;
  // Midnight UTC on the first of January of the given year.
  const auto at = [](int y) { return s3::Timestamp{sys_days{std::chrono::year{y} / 1 / 1}}; };
  // Year 1000 lies far before 1970. A 64-bit count of nanoseconds reaches only from about 1677 to
  // 2262, so passing through one would change this date.
  EXPECT_EQ(entry_time(at(1000)), at(1000));
  EXPECT_FALSE(entry_time(std::nullopt));
  // Years beyond four digits are written as seconds since 1970, not wrapped into another date.
  records::ObjectEntry row{"k", entry_time(at(10000)), 0, {}};
  // The expected number is one second after 9999-12-31T23:59:59 UTC, the last moment with a
  // four-digit year. It is written as a quoted string, so the field keeps its JSON type.
  EXPECT_EQ(records::write_compact(row).value(),
            R"({"key":"k","last_modified":"253402300800","size":0,"storage_class":null})");
}

}  // namespace
}  // namespace quelt::commands

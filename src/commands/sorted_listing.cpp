/*
 * Orders a folder listing held in memory and cuts it into pages. The listing has to go through
 * sort_listing before sorted_listing_page serves it, because a page token is a plain row offset
 * and means something only while the order stays put. The page function takes the token apart with
 * token_offset, copies the rows from there through object_entry and writes the next token if rows
 * remain. No state is held here; the listing belongs to the caller.
 */
#include "commands/sorted_listing.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

namespace quelt::commands {
namespace {

// A name added here also needs a branch in compare_field, else it is accepted but sorts by key
// alone.
constexpr std::array<std::string_view, 4> kSortFields{"name", "size", "date", "class"};
constexpr std::string_view kChangedListing = "This listing has changed. Refresh the folder to continue.";

// A missing value sorts before any value.
template <class T>
int compare_optional(const std::optional<T>& a, const std::optional<T>& b) {
  // With only `b` present this is 0 - 1 = -1, so `a` comes first; with both missing it is 0 and
  // the key decides.
  if (!a || !b) return static_cast<int>(a.has_value()) - static_cast<int>(b.has_value());
  if (*a < *b) return -1;
  return *b < *a ? 1 : 0;
}

int compare_field(const s3::ObjectSummary& a, const s3::ObjectSummary& b, std::string_view field) {
  if (field == "size") {
    // A missing size counts as 0, the same value object_entry shows for it, so the visible order
    // agrees with the visible sizes.
    const auto sa = a.size.value_or(0);
    const auto sb = b.size.value_or(0);
    return sa < sb ? -1 : (sb < sa ? 1 : 0);
  }
  // Times as points in time: their texts would misorder times within one second.
  if (field == "date") return compare_optional(a.last_modified, b.last_modified);
  if (field == "class") return compare_optional(a.storage_class, b.storage_class);
  // "name" ends up here: calling every pair equal leaves the order to the key comparison in
  // sort_listing.
  return 0;
}

// The key without a copy; a row without one sorts as the empty key.
std::string_view key_of(const s3::ObjectSummary& object) {
  return object.key ? std::string_view(*object.key) : std::string_view();
}

// The offset of a page token of `listing`, or none when the token does not fit it.
std::optional<std::uint64_t> token_offset(const s3::SortedListing& listing, std::string_view token) {
  // The split is at the first colon, so a listing id must not contain one itself.
  const auto colon = token.find(':');
  if (colon == std::string_view::npos || token.substr(0, colon) != listing.listing_id) return std::nullopt;
  std::string_view digits = token.substr(colon + 1);
  // std::from_chars takes no plus sign, so one is removed by hand: "id:+5" reads as 5, while
  // "id:++5" fails the digit check.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t offset = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), offset);
  // Digits too large for 64 bits are reported through `error` and refuse the token.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // An offset equal to the row count is accepted and gives an empty last page.
  if (offset > listing.objects.size()) return std::nullopt;
  return offset;
}

}  // namespace

std::optional<std::string> normalize_sort_field(const std::optional<std::string>& field) {
  if (field && std::ranges::find(kSortFields, std::string_view(*field)) != kSortFields.end()) return field;
  return std::nullopt;
}

std::string normalize_sort_direction(const std::optional<std::string>& direction) {
  return direction && *direction == "desc" ? "desc" : "asc";
}

void sort_listing(s3::SortedListing& listing, std::string_view field, std::string_view direction) {
  const bool descending = direction == "desc";
  // std::string orders by unsigned bytes, a text before every longer text it begins.
  std::ranges::sort(listing.common_prefixes);
  if (descending) std::ranges::reverse(listing.common_prefixes);

  std::ranges::stable_sort(listing.objects, [field](const s3::ObjectSummary& a, const s3::ObjectSummary& b) {
    if (const int by_field = compare_field(a, b, field); by_field != 0) return by_field < 0;
    return key_of(a) < key_of(b);
  });
  // Reversing the finished order turns the tie-break round as well: a and b of size 5 with c of
  // size 1 go from c, a, b to b, a, c.
  if (descending) std::ranges::reverse(listing.objects);
}

std::expected<records::ObjectListing, AppError> sorted_listing_page(const s3::SortedListing& listing,
                                                                    const std::string& prefix,
                                                                    const std::optional<std::string>& bucket_region,
                                                                    const std::optional<std::string>& token,
                                                                    std::optional<std::int64_t> page_size) {
  std::uint64_t offset = 0;
  if (token) {
    auto parsed = token_offset(listing, *token);
    if (!parsed) return std::unexpected(AppError::config(std::string(kChangedListing)));
    offset = *parsed;
  }
  // Raising to 1 happens before the cast; a negative size would otherwise wrap to a huge unsigned
  // number.
  const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(page_size.value_or(kDefaultSortedPageSize), 1));
  const std::uint64_t rows = listing.objects.size();
  // offset <= rows, so only a page size near the top of the range could overflow.
  const std::uint64_t end = size > rows - offset ? rows + 1 : offset + size;
  const std::uint64_t last = std::min(end, rows);

  records::ObjectListing page;
  page.objects.reserve(last - offset);
  for (std::uint64_t i = offset; i < last; ++i) page.objects.push_back(object_entry(listing.objects[i]));
  // With 2,500 rows and pages of 1,000, offset 1,000 gives end 2,000 and a next token, while
  // offset 2,000 gives end 2,501, past the rows, and none. An end equal to the row count also
  // gives none, so no empty page follows.
  if (end < rows) {
    page.next_continuation_token = fmt::format("{}:{}", listing.listing_id, end);
    page.is_truncated = true;
  }
  if (offset == 0) page.common_prefixes = listing.common_prefixes;
  page.prefix = prefix;
  page.bucket_region = bucket_region;
  return page;
}

std::optional<records::ServiceTime> entry_time(const std::optional<s3::Timestamp>& time) { return time; }

records::ObjectEntry object_entry(const s3::ObjectSummary& object) {
  records::ObjectEntry entry;
  entry.key = object.key.value_or(std::string());
  entry.last_modified = entry_time(object.last_modified);
  entry.size = object.size.value_or(0);
  entry.storage_class = object.storage_class;
  return entry;
}

}  // namespace quelt::commands

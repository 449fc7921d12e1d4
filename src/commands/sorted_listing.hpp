#pragma once
// Complete-result sorting: one whole folder listing sorted by name, size, date or storage class,
// ascending or descending, and cut into pages with page tokens of our own. No input or output
// happens here; `list_objects` reads the folder, sorts it once, keeps it in the listing cache of
// `S3ClientManager` and serves every page of it through `sorted_listing_page`.
//
// A page token is the listing id, ":" and the offset of the page's first row (decimal). It names
// one listing, not the folder: it is only valid against that very listing.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_error.hpp"
#include "records/command_results.hpp"
#include "s3/client_manager.hpp"

namespace quelt::commands {

/// Rows of a page when the caller names no page size.
inline constexpr std::int64_t kDefaultSortedPageSize = 1'000;

/// The text when it is exactly "name", "size", "date" or "class"; otherwise none.
std::optional<std::string> normalize_sort_field(const std::optional<std::string>& field);
/// "desc" for exactly "desc"; "asc" for anything else.
std::string normalize_sort_direction(const std::optional<std::string>& direction);

/// Sorts in place. Folder prefixes by their bytes (reversed for "desc"); objects by a stable
/// sort on the field ("size" as integers, "date" as points in time, "class" as text; a row
/// without a time or class comes first), ties broken by the keys' bytes, the whole order
/// reversed for "desc". "name" (and any field not known) sorts by key alone.
void sort_listing(s3::SortedListing& listing, std::string_view field, std::string_view direction);

/// One page of a sorted listing. `page_size` is raised to at least 1 (none: 1,000); the folder
/// prefixes come with the page at offset 0 only. A token that is malformed, names another
/// listing or points past the end fails with `ConfigError` "This listing has changed. Refresh
/// the folder to continue.". The listing is not changed.
std::expected<records::ObjectListing, AppError> sorted_listing_page(const s3::SortedListing& listing,
                                                                    const std::string& prefix,
                                                                    const std::optional<std::string>& bucket_region,
                                                                    const std::optional<std::string>& token,
                                                                    std::optional<std::int64_t> page_size);

/// The time of a row, as the service gave it (to the microsecond); none when it gave none.
std::optional<records::ServiceTime> entry_time(const std::optional<s3::Timestamp>& time);

/// The row of a listing or a search for one object of a ListObjectsV2 page: the empty key and
/// size 0 for what the service left out.
records::ObjectEntry object_entry(const s3::ObjectSummary& object);

}  // namespace quelt::commands

// Folder listing and deep search.

#include "commands/objects.hpp"
#include "commands/text_checks.hpp"

#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/uuid.hpp"
#include "commands/objects_text.hpp"
#include "commands/sorted_listing.hpp"
#include "s3/region.hpp"

namespace quelt::commands {
namespace {

// Serves folder pages and deep searches of a bucket over ListObjectsV2. A listing request is
// either passed through as one service page or, for another sort order, answered from a complete
// read that is sorted, stored in the manager's cache and cut into pages. A search walks the pages
// below a prefix itself and keeps the matching keys until a limit ends it. In all three paths a
// failed first attempt leads to asking for the bucket's region and one repeat there. The shared
// state, cached listings and remembered regions, lives in the client manager, not here.
constexpr std::int32_t kPageKeys = 1'000;
constexpr std::string_view kExpiredListing = "This listing has expired. Refresh the folder to continue.";


// The sort field as the listing cache keys it. The delimiter is no part of the key's five texts,
// yet a listing grouped by one delimiter is not the listing of another, so a delimiter other
// than "/" (the one the bucket browser uses) is written into the sort field's text.
std::string cache_sort_field(const std::string& field, const std::string& delimiter) {
  // For example, "size" grouped by "/" stays "size", while "size" grouped by "|" becomes "size
  // delimiter=|", so the two never share a cache entry.
  if (delimiter == "/") return field;
  return fmt::format("{} delimiter={}", field, delimiter);
}

s3::ListObjectsV2Request page_request(const std::string& bucket, const std::string& prefix,
                                      const std::string& delimiter, std::optional<std::string> token,
                                      std::optional<std::int32_t> max_keys) {
  s3::ListObjectsV2Request request;
  request.bucket = bucket;
  request.prefix = prefix;
  // An empty delimiter is left out of the request, so the service groups nothing and returns keys
  // of every depth; search relies on this.
  if (!delimiter.empty()) request.delimiter = delimiter;
  request.continuation_token = std::move(token);
  request.max_keys = max_keys;
  return request;
}

// Sends the caller's page request as it is, token and page size included, and turns the answer
// into rows. On failure the profile's own client is used to find the bucket's region, and the same
// request goes out once more through a client for that region.
std::expected<records::ObjectListing, AppError> plain_listing(const records::Profile& profile,
                                                              s3::S3ClientManager& manager,
                                                              const ListObjectsRequest& request,
                                                              std::shared_ptr<s3::S3Client> client,
                                                              std::optional<std::string> region,
                                                              const std::string& prefix,
                                                              const std::string& delimiter) {
  auto log = log::get(kObjectsLogTarget);
  const auto page_args = page_request(request.bucket, prefix, delimiter, request.continuation_token, request.max_keys);
  auto page = client->list_objects_v2(page_args);
  if (!page) {
    // Kept because a failed region detection answers with this first failure; the detection's own
    // error goes only to the log.
    const std::string first = std::string(page.error().kind_text());
    log->warn("Initial list_objects failed: {}", first);
    auto home = manager.get_s3_client(profile);
    if (!home) return std::unexpected(std::move(home.error()));
    auto detected = s3::detect_bucket_region(**home, request.bucket);
    if (!detected) {
      log->error("Failed to detect bucket region: {}", detected.error().display());
      return std::unexpected(AppError::s3(first));
    }
    log->info("Detected correct region for bucket '{}': {}", request.bucket, *detected);
    auto regional = manager.get_s3_client_for_region(profile, *detected);
    if (!regional) return std::unexpected(std::move(regional.error()));
    // Remembered before the repeat is sent, so the detected region is kept even when the repeat
    // fails.
    manager.remember_bucket_region(profile, request.bucket, *detected);
    page = (*regional)->list_objects_v2(page_args);
    if (!page) {
      return std::unexpected(AppError::s3(fmt::format("Retry failed: {}", page.error().kind_text())));
    }
    // From here on `region` names the region that answered: the HeadObject below picks its client
    // by it and the listing reports it.
    region = std::move(*detected);
  }

  records::ObjectListing listing;
  for (const auto& object : page->contents) {
    // Folder markers yield no row when a delimiter is in use, so a page can hold fewer rows than
    // the service returned.
    if (auto row = list_objects_row(object, delimiter)) listing.objects.push_back(std::move(*row));
  }
  listing.common_prefixes = std::move(page->common_prefixes);

  // A prefix that names one object (the bucket browser's way of showing a file) lists nothing.
  if (listing.objects.empty() && listing.common_prefixes.empty() && !prefix.empty() && !prefix.ends_with('/')) {
    // The client is looked up again by region because `client` may be the one whose request failed
    // before the repeat.
    auto again = s3::client_for_region(manager, profile, region);
    if (!again) return std::unexpected(std::move(again.error()));
    s3::HeadObjectRequest head_args;
    head_args.bucket = request.bucket;
    head_args.key = prefix;
    // A HeadObject failure is not an error here: the prefix may simply match nothing, and the
    // listing then stays empty.
    if (auto head = (*again)->head_object(head_args)) {
      records::ObjectEntry row;
      row.key = prefix;
      row.last_modified = entry_time(head->last_modified);
      row.size = head->content_length.value_or(0);
      row.storage_class = head->attributes.storage_class;
      listing.objects.push_back(std::move(row));
    }
  }

  listing.next_continuation_token = std::move(page->next_continuation_token);
  listing.is_truncated = page->is_truncated.value_or(false);
  listing.prefix = prefix;
  listing.bucket_region = std::move(region);
  return listing;
}

// Reads the whole folder, sorts it, caches it under `key` and answers its first page. `region` is
// replaced when the repeat in a rediscovered region takes over, so the page reports where the rows
// came from.
std::expected<records::ObjectListing, AppError> sorted_listing(const records::Profile& profile,
                                                               s3::S3ClientManager& manager,
                                                               const ListObjectsRequest& request,
                                                               std::shared_ptr<s3::S3Client> client,
                                                               std::optional<std::string> region,
                                                               const std::string& prefix, const std::string& delimiter,
                                                               const std::string& field, s3::ListingKey key) {
  auto log = log::get(kObjectsLogTarget);
  auto listing = fetch_complete_listing(*client, request.bucket, prefix, delimiter);
  // The safety limits are the folder's, not the region's: no repeat.
  if (!listing && listing.error().kind() != AppError::Kind::ConfigError) {
    log->warn("Sorted list_objects failed, attempting region discovery: {}", listing.error().display());
    auto regional = s3::rediscover_bucket_client(manager, profile, request.bucket);
    if (!regional) return std::unexpected(std::move(regional.error()));
    // No other client to try: the failure of the first read is the answer.
    if (!*regional) return std::unexpected(std::move(listing.error()));
    // The repeat starts from the first page; whatever the failed read had gathered is gone, so
    // rows of two reads are never mixed.
    listing = fetch_complete_listing(*(*regional)->client, request.bucket, prefix, delimiter);
    region = std::move((*regional)->region);
  }
  if (!listing) return std::unexpected(std::move(listing.error()));

  // Sorted on our own copy, outside every lock, before it is shared.
  sort_listing(*listing, field, key.sort_direction);
  // Const from here on, since the cache and later page requests share this one object. `key` is
  // moved only on the next line, after its sort direction has been used above.
  auto shared = std::make_shared<const s3::SortedListing>(std::move(*listing));
  manager.store_cached_listing(std::move(key), shared);
  // Served from the local pointer rather than a new cache lookup, so this page does not depend on
  // the entry still being cached.
  return sorted_listing_page(*shared, prefix, region, std::nullopt, request.max_keys);
}

}  // namespace

// A missing size counts as zero. "photos/" with 0 bytes is a marker; "photos/" with 12 bytes is an
// object with data and stays listed.
bool is_folder_marker(const s3::ObjectSummary& object) {
  return object.key && !object.key->empty() && object.key->ends_with('/') && object.size.value_or(0) == 0;
}

std::optional<records::ObjectEntry> list_objects_row(const s3::ObjectSummary& object, std::string_view delimiter) {
  if (!delimiter.empty() && is_folder_marker(object)) return std::nullopt;
  return object_entry(object);
}

std::string new_listing_id() {
  return random_uuid_v4();
}

std::expected<s3::SortedListing, AppError> fetch_complete_listing(const s3::S3Client& client,
                                                                  const std::string& bucket,
                                                                  const std::string& prefix,
                                                                  const std::string& delimiter) {
  s3::SortedListing listing;
  std::set<std::string> seen_prefixes;
  std::optional<std::string> token;
  // The count rises only after a page succeeds and is tested before the next request. A folder
  // that ends on its 100th page is therefore accepted, and one that needs a 101st fails without
  // sending it.
  for (std::size_t requests = 0;; ) {
    if (requests >= kMaxSortedListingRequests) {
      return std::unexpected(AppError::config(
          fmt::format("This folder requires more than {} S3 LIST requests for complete-result sorting. Use name "
                      "ascending or narrow the prefix.",
                      kMaxSortedListingRequests)));
    }
    auto page = client.list_objects_v2(page_request(bucket, prefix, delimiter, std::move(token), kPageKeys));
    if (!page) return std::unexpected(AppError::s3(std::string(page.error().kind_text())));
    ++requests;
    for (auto& object : page->contents) {
      if (!delimiter.empty() && is_folder_marker(object)) continue;
      // The rows keep what a page shows and sorts by; the cache holds up to 100,000 of them.
      object.etag.reset();
      object.owner.reset();
      listing.objects.push_back(std::move(object));
    }
    for (auto& common : page->common_prefixes) {
      // A prefix repeated on a later page is dropped, and the first occurrence keeps its place.
      // The set takes a copy, so moving the original afterwards is fine.
      if (seen_prefixes.insert(common).second) listing.common_prefixes.push_back(std::move(common));
    }
    // Tested after each page, the last one included, with markers and repeated prefixes already
    // left out. Exactly 100,000 entries pass; 100,001 fail the whole read instead of giving a
    // partly sorted folder.
    if (listing.objects.size() + listing.common_prefixes.size() > kMaxSortedListingItems) {
      return std::unexpected(AppError::config(
          fmt::format("This folder exceeds the {}-item safety limit for complete-result sorting. Use name ascending "
                      "or narrow the prefix.",
                      kMaxSortedListingItems)));
    }
    if (!page->is_truncated.value_or(false)) break;
    // An empty token would start the listing over from its first page.
    if (!page->next_continuation_token || page->next_continuation_token->empty()) {
      return std::unexpected(AppError::s3("S3 returned a truncated sorted listing without a continuation token"));
    }
    token = std::move(page->next_continuation_token);
  }
  // Set only once every page has been read, and new for each read, so two reads of the same folder
  // carry different ids.
  listing.listing_id = new_listing_id();
  return listing;
}

// Chooses between the passed-through page and the sorted listing. The order is: look in the cache,
// refuse a token that has no cached listing, drop cached listings if asked, and only then get a
// client and list.
std::expected<records::ObjectListing, AppError> list_objects(const records::Profile& profile,
                                                             s3::S3ClientManager& manager,
                                                             const ListObjectsRequest& request) {
  if (auto refused = refuse_nul(Named::Prefix, request.prefix); !refused) return std::unexpected(refused.error());
  const std::string prefix = request.prefix.value_or(std::string());
  const std::string delimiter = request.delimiter.value_or("/");
  const auto field = normalize_sort_field(request.sort_field);
  const std::string direction = normalize_sort_direction(request.sort_direction);
  // "size" ascending and "name" descending need the complete read; "name" ascending does not, as
  // the plain page serves it. An unknown field or an empty delimiter also takes the plain path.
  const bool sorted = field && !(*field == "name" && direction == "asc") && !delimiter.empty();
  const bool bypass = request.bypass_cache.value_or(false);

  // Stays empty for a plain listing, whose path never reads it.
  s3::ListingKey key;
  if (sorted) {
    key = s3::ListingKey{s3::compute_profile_identity(profile), request.bucket, prefix,
                         cache_sort_field(*field, delimiter), direction};
  }

  // Needed before the cache lookup because a cached page reports the region too.
  auto region = s3::first_request_region(manager, profile, request.bucket, request.bucket_region);
  if (sorted && !bypass) {
    if (auto cached = manager.find_cached_listing(key)) {
      return sorted_listing_page(*cached, prefix, region, request.continuation_token, request.max_keys);
    }
  }
  // A sorted page token belongs to a listing of our own cache, so the service could not continue
  // from it. Without that listing, or with the cache bypassed, the user has to start again from
  // the first page.
  if (sorted && request.continuation_token) return std::unexpected(AppError::config(std::string(kExpiredListing)));
  // Applies to plain requests too: a refresh in name order also drops the sorted listings of this
  // bucket.
  if (bypass) manager.invalidate_cached_listings(profile.id, request.bucket);

  region = s3::first_request_region(manager, profile, request.bucket, request.bucket_region);
  auto client = s3::client_for_region(manager, profile, region);
  if (!client) return std::unexpected(std::move(client.error()));

  if (!sorted) {
    return plain_listing(profile, manager, request, std::move(*client), std::move(region), prefix, delimiter);
  }
  return sorted_listing(profile, manager, request, std::move(*client), std::move(region), prefix, delimiter,
                        default_sort_field(field), std::move(key));
}

// Reads page after page and tests each key in memory, since ListObjectsV2 can filter by prefix
// only. An error discards the matches found so far; reaching a limit returns them, marked as
// truncated.
std::expected<records::SearchResult, AppError> search_objects(const records::Profile& profile,
                                                              s3::S3ClientManager& manager,
                                                              const SearchObjectsRequest& request) {
  if (auto refused = refuse_nul(Named::Prefix, request.prefix); !refused) return std::unexpected(refused.error());
  auto log = log::get(kObjectsLogTarget);
  // Lowered once here and compared with each lowered key. An empty query is found in every key, so
  // it matches all objects but the folder markers.
  const std::string needle = unicode_lower(request.query);
  const std::string prefix = request.prefix.value_or(std::string());

  auto client = s3::first_request_client(manager, profile, request.bucket, request.bucket_region);
  if (!client) return std::unexpected(std::move(client.error()));
  std::shared_ptr<s3::S3Client> current = std::move(*client);

  records::SearchResult result;
  std::size_t pages = 0;
  std::optional<std::string> token;
  bool stop = false;
  for (;;) {
    // The token is copied into arguments that stay unchanged, because the repeat below sends the
    // same request again.
    const auto page_args = page_request(request.bucket, prefix, std::string(), token, kPageKeys);
    auto page = current->list_objects_v2(page_args);
    if (!page) {
      const std::string first = std::string(page.error().kind_text());
      log->warn("Search list_objects failed: {}", first);
      // Only the first page may be repeated in another region; once a page has been read, the
      // client has proved to reach the bucket.
      if (pages > 0) {
        return std::unexpected(AppError::s3(fmt::format("Search failed after reading {} S3 pages: {}", pages, first)));
      }
      auto regional = s3::rediscover_bucket_client(manager, profile, request.bucket);
      if (!regional) return std::unexpected(std::move(regional.error()));
      if (!*regional) return std::unexpected(AppError::s3(first));
      // Replaces the client for the rest of the search, so later pages go straight to the right
      // region.
      current = std::move((*regional)->client);
      page = current->list_objects_v2(page_args);
      if (!page) {
        return std::unexpected(AppError::s3(fmt::format("Search retry failed: {}", page.error().kind_text())));
      }
    }
    ++pages;
    for (const auto& object : page->contents) {
      // Tested before counting, so the search stops on meeting object 100,001. A prefix with
      // exactly 100,000 objects is scanned in full and not marked as truncated by this limit.
      // Folder markers count as scanned.
      if (result.scanned_objects >= kMaxSearchScanned) {
        stop = true;
        break;
      }
      ++result.scanned_objects;
      if (is_folder_marker(object)) continue;
      if (unicode_lower(object.key.value_or(std::string())).find(needle) == std::string::npos) continue;
      result.objects.push_back(object_entry(object));
      // Tested after adding, so the 10,000th match itself ends the search, and the result is
      // marked as truncated even if no object follows it.
      if (result.objects.size() >= kMaxSearchMatches) {
        stop = true;
        break;
      }
    }
    // Comes before the page limit, so a listing that ends on its 100th page counts as complete.
    if (!page->is_truncated.value_or(false)) break;
    if (pages >= kMaxSearchPages) stop = true;
    // Leaves before the token check: a search that stops here needs no next page, so a missing
    // token is no error.
    if (stop) break;
    if (!page->next_continuation_token || page->next_continuation_token->empty()) {
      return std::unexpected(AppError::s3("S3 returned a truncated search listing without a continuation token"));
    }
    token = std::move(page->next_continuation_token);
  }

  if (stop) {
    log->warn("Deep search in bucket '{}' stopped at safety limits ({} scanned, {} results)", request.bucket,
              result.scanned_objects, result.objects.size());
  }
  result.is_truncated = stop;
  return result;
}

}  // namespace quelt::commands

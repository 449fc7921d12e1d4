#pragma once
// The object commands of the bucket browser: folder listing (plain pages passed through from
// the service, or complete-result sorting served from the listing cache), deep search, presigned
// links, and the text preview and edit of one object.
//
// Each operation takes the active profile, already checked by the command's guard
// (`credentials::guard_active_profile`), and the shared `S3ClientManager`; the command body is
// that guard followed by the operation. Requests never go out while a lock of the manager is
// held: its methods take the lock themselves for their map work only. A failed first request
// is repeated once in the bucket's own region after asking the service for it (GetBucketLocation),
// as each operation states. Log target `quelt_data_lib::commands::objects`.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"
#include "records/command_results.hpp"
#include "records/profile.hpp"
#include "s3/client_manager.hpp"
#include "s3/types.hpp"

namespace quelt::credentials {
class ProfileManager;
}

namespace quelt::commands {

/// The log target of the object commands.
inline constexpr std::string_view kObjectsLogTarget = "quelt_data_lib::commands::objects";

// ---- listing --------------------------------------------------------------------------------

/// Requests one complete sorted read may send.
inline constexpr std::size_t kMaxSortedListingRequests = 100;
/// Rows and folder prefixes one complete sorted read may hold.
inline constexpr std::size_t kMaxSortedListingItems = 100'000;

/// The arguments of `list_objects`, as the interface sends them.
struct ListObjectsRequest {
  std::string bucket;
  std::optional<std::string> bucket_region;
  std::optional<std::string> prefix;
  /// None: "/"; the empty text lists every depth.
  std::optional<std::string> delimiter;
  std::optional<std::string> continuation_token;
  std::optional<std::int32_t> max_keys;
  std::optional<bool> bypass_cache;
  std::optional<std::string> sort_field;
  std::optional<std::string> sort_direction;
};

/// One page of a folder. Name ascending, no (known) sort field, or the empty delimiter: one
/// ListObjectsV2 page passed through (an empty page for a prefix naming one object shows that
/// object). Any other sort: the whole folder read once (`fetch_complete_listing`), sorted,
/// cached and served in pages with page tokens of our own. `bypassCache` drops the bucket's
/// cached sorted listings first.
std::expected<records::ObjectListing, AppError> list_objects(const records::Profile& profile,
                                                             s3::S3ClientManager& manager,
                                                             const ListObjectsRequest& request);

/// Whether an object of a listing is the marker of a folder: a key ending in "/" and no bytes.
bool is_folder_marker(const s3::ObjectSummary& object);

/// The row of a listed object, or none for a folder marker when a delimiter is in use.
std::optional<records::ObjectEntry> list_objects_row(const s3::ObjectSummary& object, std::string_view delimiter);

/// Every page of a folder (grouped by `delimiter`, none when empty) in the order read: the
/// objects without folder markers, each folder prefix once, a new listing id. Fails with
/// `ConfigError` before a 101st request or past 100,000 rows and prefixes, with `S3Error` of the
/// failure kind when a page fails, and with `S3Error` for a truncated page without a token.
std::expected<s3::SortedListing, AppError> fetch_complete_listing(const s3::S3Client& client,
                                                                  const std::string& bucket,
                                                                  const std::string& prefix,
                                                                  const std::string& delimiter);

/// A random version-4 UUID, lower case with hyphens: the id of one complete read of a folder.
std::string new_listing_id();

// ---- search ---------------------------------------------------------------------------------

inline constexpr std::size_t kMaxSearchPages = 100;
inline constexpr std::uint64_t kMaxSearchScanned = 100'000;
inline constexpr std::size_t kMaxSearchMatches = 10'000;

struct SearchObjectsRequest {
  std::string bucket;
  std::optional<std::string> bucket_region;
  std::optional<std::string> prefix;
  std::string query;
};

/// The objects below the prefix, at every depth, whose key contains the query ignoring case
/// (full Unicode lower-casing), in listing order; stops at 100 pages, 100,000 objects examined
/// or 10,000 matches and says so in `is_truncated`.
std::expected<records::SearchResult, AppError> search_objects(const records::Profile& profile,
                                                              s3::S3ClientManager& manager,
                                                              const SearchObjectsRequest& request);

// ---- presigned links ------------------------------------------------------------------------

/// The longest lifetime of a link: one week.
inline constexpr std::uint64_t kMaxPresignSeconds = 604'800;
/// The refusal of a link to a key that no URL reaches from a browser.
inline constexpr std::string_view kUnlinkableKey =
    "A link to an object named \".\" or \"..\" cannot be opened in a browser with virtual-hosted addressing. "
    "Turn on path-style addressing for this profile to share it.";

/// A GetObject link signed in its query, valid `expires_in` seconds from now, shown inline in a
/// browser (and labelled as PDF for a ".pdf" key). Made locally; nothing is sent unless the first
/// attempt fails. A key with "." or ".." segments gets a path a browser keeps (`s3::link_path`);
/// `ConfigError` `kUnlinkableKey` when there is none.
std::expected<std::string, AppError> get_presigned_url(const records::Profile& profile, s3::S3ClientManager& manager,
                                                       const std::string& bucket,
                                                       const std::optional<std::string>& bucket_region,
                                                       const std::string& key, std::uint64_t expires_in);

/// The overrides of a link for `key`: disposition "inline", and type "application/pdf" when the
/// lower-cased key ends with ".pdf".
s3::ResponseOverrides presigned_link_overrides(std::string_view key);

// ---- text preview and edit ------------------------------------------------------------------

/// The whole object as UTF-8 text with its ETag, within the preview limit (`maxBytes`,
/// `preview_limit`); refuses objects too large, binary or not UTF-8 with `InvalidContent`.
std::expected<records::ObjectContent, AppError> get_object_content(const records::Profile& profile,
                                                                   s3::S3ClientManager& manager,
                                                                   const std::string& bucket,
                                                                   const std::optional<std::string>& bucket_region,
                                                                   const std::string& key,
                                                                   std::optional<std::uint64_t> max_bytes);

/// What a save of edited text carries over from the object as it is now.
struct ContentCarryOver {
  /// From HeadObject: content headers, user metadata, encryption, storage class, object lock.
  s3::ObjectAttributes attributes;
  /// The tagging header, none without tags.
  std::optional<std::string> tagging;
};

/// The PutObject of a save: `content` as the body, the carried-over attributes and tags,
/// If-Match `if_match`, and the grant headers when given.
s3::PutObjectRequest build_content_put_request(const std::string& bucket, const std::string& key,
                                               const std::string& if_match, const std::string& content,
                                               const ContentCarryOver& carry,
                                               const std::optional<s3::GrantHeaders>& grants);

/// The message of a save refused because the object is no longer the version that was opened.
inline constexpr std::string_view kObjectChangedMessage =
    "This object has changed since it was opened. Copy your edits, then reopen it before saving.";

/// Writes `content` over the object only while its ETag is still `expected_etag`, keeping its
/// headers, metadata, encryption, storage class, object lock, tags and grants (or refusing).
/// The new ETag, or none when the service sent none. The bucket's cached sorted listings are
/// dropped whatever the outcome.
std::expected<std::optional<std::string>, AppError> put_object_content(
    const records::Profile& profile, s3::S3ClientManager& manager, const std::string& bucket,
    const std::optional<std::string>& bucket_region, const std::string& key, const std::string& content,
    const std::string& expected_etag);

// ---- command bodies ---------------------------------------------------------------------------
// The guard of the active profile (`credentials::guard_active_profile`: no active profile, or not
// the one the interface shows, fails before anything is sent), then the operation above; a
// failure is thrown as its `AppError`.

records::ObjectListing list_objects_command(const std::string& bucket, const std::optional<std::string>& bucket_region,
                                            const std::optional<std::string>& prefix,
                                            const std::optional<std::string>& delimiter,
                                            const std::optional<std::string>& continuation_token,
                                            std::optional<std::int32_t> max_keys, std::optional<bool> bypass_cache,
                                            const std::optional<std::string>& sort_field,
                                            const std::optional<std::string>& sort_direction,
                                            const std::optional<std::string>& expected_profile_id,
                                            const credentials::ProfileManager& profiles, s3::S3ClientManager& manager);
records::SearchResult search_objects_command(const std::string& bucket, const std::optional<std::string>& bucket_region,
                                             const std::optional<std::string>& prefix, const std::string& query,
                                             const std::optional<std::string>& expected_profile_id,
                                             const credentials::ProfileManager& profiles,
                                             s3::S3ClientManager& manager);
std::string get_presigned_url_command(const std::string& bucket, const std::optional<std::string>& bucket_region,
                                      const std::string& key, std::uint64_t expires_in,
                                      const std::optional<std::string>& expected_profile_id,
                                      const credentials::ProfileManager& profiles, s3::S3ClientManager& manager);
records::ObjectContent get_object_content_command(const std::string& bucket,
                                                  const std::optional<std::string>& bucket_region,
                                                  const std::string& key, std::optional<std::uint64_t> max_bytes,
                                                  const std::optional<std::string>& expected_profile_id,
                                                  const credentials::ProfileManager& profiles,
                                                  s3::S3ClientManager& manager);
std::optional<std::string> put_object_content_command(const std::string& bucket,
                                                      const std::optional<std::string>& bucket_region,
                                                      const std::string& key, const std::string& content,
                                                      const std::string& expected_etag,
                                                      const std::optional<std::string>& expected_profile_id,
                                                      const credentials::ProfileManager& profiles,
                                                      s3::S3ClientManager& manager);

}  // namespace quelt::commands

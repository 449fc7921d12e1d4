#pragma once
// A bucket's versioning state and the version history of one exact object key, read page by
// page, and the check, just before an older version is written back, that the key's current
// version is still the one the user saw. Nothing here writes to storage, takes a lock or repeats
// a request; every failure leaves storage as it was.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"
#include "records/command_arguments.hpp"
#include "records/command_results.hpp"
#include "records/transfer_job.hpp"
#include "s3/client.hpp"
#include "s3/deadline.hpp"

namespace quelt::s3 {

/// The longest exact object key, in UTF-8 bytes.
inline constexpr std::size_t kMaxExactKeyBytes = 1'024;
/// The whole restore check of `check_restore_safety_timed`.
inline constexpr std::chrono::seconds kRestoreSafetyTimeout{60};

/// The versioning state: "Enabled", "Suspended", any other status exactly as sent, or "Disabled"
/// when the bucket reports none. A failed GetBucketVersioning is `S3Error` "Cannot read bucket
/// versioning. Check GetBucketVersioning permission and provider support: {detailed error}".
std::expected<std::string, AppError> read_bucket_versioning(const S3Client& client, const std::string& bucket,
                                                            const Deadline& deadline = {}, std::stop_token stop = {});

/// 1 to `kMaxExactKeyBytes` bytes, else `ConfigError` "Enter an exact object key of 1 to 1,024
/// bytes.". The key is not otherwise checked.
std::expected<void, AppError> check_exact_object_key(std::string_view key);

/// The id; absent or empty is `S3Error` "Provider returned a version without an ID.".
std::expected<std::string, AppError> require_version_id(const std::optional<std::string>& id);

/// One page of a key's history: its entries, and where the next page starts (none: last page).
struct VersionHistoryPage {
  std::vector<records::ObjectVersion> versions;
  std::optional<records::Cursor> next;
};

/// One ListObjectVersions page (prefix = the key, `page_size` entries at most) holding only the
/// entries of exactly `key`: the current one first, then newest first (entries without a time
/// after those with one), ties by version id in byte order. A cursor must name this key and a
/// version; the service's next markers must move forward and must not repeat the cursor given.
/// Refusals are the history's own texts (`ConfigError` before anything is sent, `S3Error` for
/// what the service answered).
std::expected<VersionHistoryPage, AppError> list_versions_page(const S3Client& client, const std::string& bucket,
                                                               const std::string& key,
                                                               const std::optional<records::Cursor>& cursor,
                                                               std::uint32_t page_size, const Deadline& deadline = {},
                                                               std::stop_token stop = {});

/// The key's current entry (possibly a delete marker), from a history page of one entry.
/// `S3Error` "Current version is unavailable. Refresh history before restoring." without one,
/// "Provider returned multiple current versions." with two.
std::expected<records::ObjectVersion, AppError> find_current_version(const S3Client& client, const std::string& bucket,
                                                                     const std::string& key,
                                                                     const Deadline& deadline = {},
                                                                     std::stop_token stop = {});

/// Nothing when the key may be replaced by a restore: versioning "Enabled" (else `ConfigError`
/// "Restore requires enabled bucket versioning. Nothing was restored.") and the current entry
/// still the guard's version with the same delete state and (for a version) the same ETag (else
/// `ConfigError` "Current version changed. Refresh history and confirm the restore again.");
/// a current version without an ETag cannot be checked: `S3Error` "Current object has no ETag;
/// safe restore is unavailable.".
std::expected<void, AppError> check_restore_safety(const S3Client& client, const std::string& bucket,
                                                   const std::string& key, const records::RestoreGuard& guard,
                                                   const Deadline& deadline = {}, std::stop_token stop = {});

/// `check_restore_safety` with all its requests within `limit` (and `deadline`); when its own
/// limit passes, `S3Error` "Checking restore safety timed out.".
std::expected<void, AppError> check_restore_safety_timed(const S3Client& client, const std::string& bucket,
                                                         const std::string& key, const records::RestoreGuard& guard,
                                                         const Deadline& deadline = {}, std::stop_token stop = {},
                                                         std::chrono::milliseconds limit = kRestoreSafetyTimeout);

}  // namespace quelt::s3

/*
 * Reads the version history of one exact key, page by page, and decides whether a restore may go
 * ahead. A page is built by listing with the key as prefix, dropping other keys, merging object
 * versions with delete markers and sorting the result; its cursor feeds the next call. The restore
 * check reads the versioning state, finds the current version through a one-entry page and
 * compares it with the guard the caller holds. Nothing here writes to the bucket, and failures
 * come back as AppError values.
 */
#include "s3/versions.hpp"

#include <algorithm>
#include <limits>

namespace quelt::s3 {
namespace {

constexpr std::string_view kVersioningFailed =
    "Cannot read bucket versioning. Check GetBucketVersioning permission and provider support: ";
constexpr std::string_view kListingFailed =
    "Cannot list versions. Check ListBucketVersions permission and provider support: ";
constexpr std::string_view kCurrentChanged = "Current version changed. Refresh history and confirm the restore again.";

// A version time in the records' nanosecond form (years 1678 to 2261); beyond that it would wrap
// into a wrong date, so it is left out.
std::optional<records::UtcTime> version_time(const std::optional<Timestamp>& time) {
  if (!time) return std::nullopt;
  using Nanos = records::UtcTime::duration;
  constexpr auto kMax = std::chrono::duration_cast<std::chrono::microseconds>(Nanos::max());
  constexpr auto kMin = std::chrono::duration_cast<std::chrono::microseconds>(Nanos::min());
  const auto since_epoch = time->time_since_epoch();
  // The range test runs in microseconds, before the conversion, because multiplying by 1,000 first
  // could already overflow. The limits are truncated, so a time equal to either one is dropped
  // too.
  if (since_epoch >= kMax || since_epoch <= kMin) return std::nullopt;
  return records::UtcTime(*time);
}

std::optional<std::uint64_t> version_size(const std::optional<std::int64_t>& size) {
  // A negative size counts as unknown; cast directly, -1 would become 18,446,744,073,709,551,615.
  if (!size || *size < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*size);
}

// The current entry first; then newest first, entries with a time before those without; ties by
// version id in byte order. Times are compared as points in time, never as their texts.
bool history_order(const records::ObjectVersion& a, const records::ObjectVersion& b) {
  if (a.is_latest != b.is_latest) return a.is_latest;
  if (a.modified.has_value() != b.modified.has_value()) return a.modified.has_value();
  // Past the line above, both times are present or both absent, so the dereference is valid. Equal
  // or absent times fall through to the id, which keeps this a strict ordering as the sort
  // requires.
  if (a.modified && *a.modified != *b.modified) return *a.modified > *b.modified;
  return a.version_id < b.version_id;
}

}  // namespace

std::expected<std::string, AppError> read_bucket_versioning(const S3Client& client, const std::string& bucket,
                                                            const Deadline& deadline, std::stop_token stop) {
  auto answer = client.get_bucket_versioning(bucket, deadline.options(std::move(stop)));
  if (!answer) return std::unexpected(AppError::s3(std::string(kVersioningFailed) + answer.error().detailed_text()));
  // S3 leaves the status out for a bucket where versioning was never configured, so absence is an
  // answer here, not a failure.
  if (!answer->status) return std::string("Disabled");
  return *answer->status;
}

std::expected<void, AppError> check_exact_object_key(std::string_view key) {
  // The length is counted in bytes, not characters: "é" takes two in UTF-8.
  if (key.empty() || key.size() > kMaxExactKeyBytes) {
    return std::unexpected(AppError::config("Enter an exact object key of 1 to 1,024 bytes."));
  }
  return {};
}

std::expected<std::string, AppError> require_version_id(const std::optional<std::string>& id) {
  // The literal id "null", which S3 gives to objects stored without versioning, is ordinary text
  // here and passes.
  if (!id || id->empty()) return std::unexpected(AppError::s3("Provider returned a version without an ID."));
  return *id;
}

std::expected<VersionHistoryPage, AppError> list_versions_page(const S3Client& client, const std::string& bucket,
                                                               const std::string& key,
                                                               const std::optional<records::Cursor>& cursor,
                                                               std::uint32_t page_size, const Deadline& deadline,
                                                               std::stop_token stop) {
  if (auto valid = check_exact_object_key(key); !valid) return std::unexpected(std::move(valid.error()));
  // A cursor belongs to the key it was made for; with another key's marker the listing would
  // resume at the wrong place.
  if (cursor && (cursor->key_marker != key || cursor->version_id_marker.empty())) {
    return std::unexpected(AppError::config("Invalid history cursor. Load the history again."));
  }

  ListObjectVersionsRequest request;
  request.bucket = bucket;
  // A prefix also matches longer keys: "a.txt" brings in "a.txt.bak". The loops below therefore
  // compare the full key, and an entry without a key never matches.
  request.prefix = key;
  // Clamped before the cast, so that 4,294,967,295 becomes 2,147,483,647 and not -1.
  request.max_keys = static_cast<std::int32_t>(
      std::min<std::uint32_t>(page_size, static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())));
  if (cursor) {
    request.key_marker = cursor->key_marker;
    request.version_id_marker = cursor->version_id_marker;
  }
  auto answer = client.list_object_versions(request, deadline.options(std::move(stop)));
  if (!answer) return std::unexpected(AppError::s3(std::string(kListingFailed) + answer.error().detailed_text()));

  VersionHistoryPage page;
  for (const auto& v : answer->versions) {
    if (v.key != key) continue;
    auto id = require_version_id(v.version_id);
    // One matching entry without an id fails the whole page, so the history is never shown with a
    // silent gap.
    if (!id) return std::unexpected(std::move(id.error()));
    // The values are matched to fields by position; the third marks a delete marker. Keep the
    // order in step with the record type, here and in the loop below.
    page.versions.push_back({std::move(*id), v.is_latest.value_or(false), false, version_size(v.size),
                             version_time(v.last_modified), v.etag});
  }
  for (const auto& m : answer->delete_markers) {
    if (m.key != key) continue;
    auto id = require_version_id(m.version_id);
    if (!id) return std::unexpected(std::move(id.error()));
    page.versions.push_back(
        {std::move(*id), m.is_latest.value_or(false), true, std::nullopt, version_time(m.last_modified), std::nullopt});
  }
  // Versions and delete markers arrive as two lists, so they must be interleaved again. Only this
  // page is sorted; the order between pages is the service's.
  std::stable_sort(page.versions.begin(), page.versions.end(), history_order);

  if (!answer->is_truncated.value_or(false)) return page;
  const auto& marker = answer->next_key_marker;
  if (!marker || marker->empty()) return std::unexpected(AppError::s3("Incomplete history: missing key marker."));
  // Keys are listed in ascending byte order, so a marker below the requested key cannot be a valid
  // continuation.
  if (*marker < key) return std::unexpected(AppError::s3("History cursor moved backwards."));
  // The service went on into later keys that the prefix matched: this key's history is complete.
  if (*marker != key) return page;
  auto next_version = require_version_id(answer->next_version_id_marker);
  if (!next_version) return std::unexpected(std::move(next_version.error()));
  records::Cursor next{key, std::move(*next_version)};
  // Following an unchanged cursor would fetch the same page for ever. This compares with the
  // immediately preceding cursor only.
  if (cursor && *cursor == next) return std::unexpected(AppError::s3("History cursor repeated. Refresh the history."));
  page.next = std::move(next);
  return page;
}

std::expected<records::ObjectVersion, AppError> find_current_version(const S3Client& client, const std::string& bucket,
                                                                     const std::string& key, const Deadline& deadline,
                                                                     std::stop_token stop) {
  // One entry is enough because S3 lists a key before longer keys sharing its prefix, and its
  // newest version first. Any following page is ignored, but a malformed continuation still fails
  // the call.
  auto page = list_versions_page(client, bucket, key, std::nullopt, 1, deadline, std::move(stop));
  if (!page) return std::unexpected(std::move(page.error()));
  const auto is_current = [](const records::ObjectVersion& v) { return v.is_latest; };
  const auto current = std::ranges::find_if(page->versions, is_current);
  if (current == page->versions.end()) {
    return std::unexpected(AppError::s3("Current version is unavailable. Refresh history before restoring."));
  }
  // The service may answer with more than was asked for, and two entries flagged as latest leave
  // no way to tell which one a restore would replace.
  if (std::find_if(std::next(current), page->versions.end(), is_current) != page->versions.end()) {
    return std::unexpected(AppError::s3("Provider returned multiple current versions."));
  }
  return *current;
}

std::expected<void, AppError> check_restore_safety(const S3Client& client, const std::string& bucket,
                                                   const std::string& key, const records::RestoreGuard& guard,
                                                   const Deadline& deadline, std::stop_token stop) {
  auto state = read_bucket_versioning(client, bucket, deadline, stop);
  if (!state) return std::unexpected(std::move(state.error()));
  // "Suspended" is refused like "Disabled": only with versioning enabled does a new write keep the
  // existing current version.
  if (*state != "Enabled") {
    return std::unexpected(AppError::config("Restore requires enabled bucket versioning. Nothing was restored."));
  }
  auto current = find_current_version(client, bucket, key, deadline, std::move(stop));
  if (!current) return std::unexpected(std::move(current.error()));
  // The id and the kind must both match what the guard recorded, so a version added or removed
  // since then stops the restore.
  if (current->version_id != guard.current_version || current->is_delete_marker != guard.deleted) {
    return std::unexpected(AppError::config(std::string(kCurrentChanged)));
  }
  // Delete markers are listed without an ETag, so the id and kind settle the matter.
  if (current->is_delete_marker) return {};
  if (current->etag != guard.current_etag) return std::unexpected(AppError::config(std::string(kCurrentChanged)));
  // Two absent ETags compare equal above, so this separate test is needed. On success for a live
  // object, the guard therefore holds a non-empty ETag.
  if (!guard.current_etag || guard.current_etag->empty()) {
    return std::unexpected(AppError::s3("Current object has no ETag; safe restore is unavailable."));
  }
  return {};
}

std::expected<void, AppError> check_restore_safety_timed(const S3Client& client, const std::string& bucket,
                                                         const std::string& key, const records::RestoreGuard& guard,
                                                         const Deadline& deadline, std::stop_token stop,
                                                         std::chrono::milliseconds limit) {
  const auto own = deadline.within(limit);
  auto safe = check_restore_safety(client, bucket, key, guard, own, std::move(stop));
  // Once the limit has passed, any failure is reported as a timeout, replacing its own message. A
  // check that succeeded is kept even if it finished late.
  if (!safe && own.passed()) return std::unexpected(AppError::s3("Checking restore safety timed out."));
  return safe;
}

}  // namespace quelt::s3

#pragma once
// Folder sync between a scan and the queue: the include and exclude patterns, the comparison of
// each scanned file with the object under its key, and the previews kept until they are applied.
// A preview keeps exactly what it found, so applying it queues what the user saw; every queued
// upload proves the file and the destination again before it writes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/app_error.hpp"
#include "records/command_arguments.hpp"
#include "records/command_results.hpp"
#include "s3/client.hpp"
#include "transfer/sync_source.hpp"

namespace quelt::transfer {

/// Include and exclude patterns together.
inline constexpr std::size_t kMaxSyncPatterns = 100;
/// Bytes of one pattern.
inline constexpr std::size_t kMaxSyncPatternBytes = 1'024;
/// How long the comparison with the bucket may take.
inline constexpr std::chrono::seconds kSyncCompareDeadline{120};
/// Previews kept at once.
inline constexpr std::size_t kMaxSyncPlans = 4;
/// A preview is usable while younger than this.
inline constexpr std::chrono::seconds kSyncPlanLifetime{900};

/// One piece of a compiled pattern.
struct SyncPatternToken {
  enum class Type : std::uint8_t { Char, AnyChar, AnySequence, AnyRecursiveSequence, AnyWithin, AnyExcept };
  Type type = Type::Char;
  /// The character of `Char`.
  char32_t value = 0;
  /// The set of `AnyWithin` / `AnyExcept`: inclusive ranges (a single character is a range of one).
  std::vector<std::pair<char32_t, char32_t>> set;
};

/// One compiled wildcard pattern: `?` one character, `*` any run, `[...]` / `[!...]` one
/// character of (not of) a set with ranges, `**` as a whole path segment any number of folders.
/// Wildcards never match "/" or "\"; matching is case-sensitive and wildcards match a leading ".".
class SyncPattern {
 public:
  /// The pattern compiled, or the compiler's text "Pattern syntax error near position {n}:
  /// {reason}" (positions count characters from 0).
  static std::expected<SyncPattern, std::string> compile(std::string_view text);
  /// Whether the whole `path` matches.
  [[nodiscard]] bool matches(std::string_view path) const;

 private:
  std::vector<SyncPatternToken> tokens_;
};

/// The compiled include and exclude lists of one `SyncOptions`.
struct SyncFilter {
  std::vector<SyncPattern> include;
  std::vector<SyncPattern> exclude;
};

/// `ConfigError` "Use at most 100 filter patterns.", "Patterns must be relative paths of 1 to
/// 1,024 bytes, using forward slashes." or "Invalid filter {pattern}: {compiler text}".
std::expected<SyncFilter, AppError> compile_sync_filters(const records::SyncOptions& options);

/// Whether the file at `relative` (the key below the prefix) takes part: some include pattern
/// matches (or there is none) and no exclude pattern does.
bool sync_filter_matches(const SyncFilter& filter, std::string_view relative);

/// Whether the object is proven to hold the file: same length, no encryption but AES256, no
/// customer key, and an ETag that is the file's MD5 (letters in any case).
bool remote_matches_local(const s3::ObjectHead& head, const SyncCandidate& candidate);

/// The action for a file whose object exists: Unchanged, Changed (another length, or a plain
/// MD5 ETag that differs) or Unverified (same length, an ETag that is not an MD5 of the bytes).
records::PreviewAction classify_existing(const s3::ObjectHead& head, const SyncCandidate& candidate);

/// What a comparison found.
struct SyncComparison {
  /// Entries and the per-action counts and bytes (`id` and `remote_only_files` left to the caller).
  records::SyncPreview preview;
  /// New, Changed and Unverified files in key order; Changed and Unverified carry the ETag seen.
  std::vector<SyncCandidate> uploads;
};

/// Compares every candidate (sorted by key) with `remote` (listed objects by key; the entries
/// claimed are taken out), one HeadObject at a time for files that exist, pass the filter and
/// are not skipped. `S3Error` "Cannot compare {key}: {failure kind}", "Destination has no ETag;
/// safe replacement is unavailable", "Comparison timed out. Choose a smaller folder." once
/// `deadline` passes; `ConfigError` "File outside sync prefix".
std::expected<SyncComparison, AppError> compare_sync_folder(
    std::vector<SyncCandidate> candidates, std::map<std::string, s3::ObjectSummary, std::less<>>& remote,
    std::string_view prefix, const SyncFilter& filter, const records::SyncOptions& options,
    const s3::S3Client& client, const std::string& bucket,
    std::chrono::steady_clock::time_point deadline, std::stop_token stop = {});

/// A preview kept for its apply; memory only.
struct FolderSyncPlan {
  std::string expected_profile_id;
  std::string bucket;
  std::optional<std::string> bucket_region;
  /// What the apply queues, in key order.
  std::vector<SyncCandidate> uploads;
  records::SyncPreview preview;
  std::chrono::steady_clock::time_point created;
};

/// The previews waiting to be applied: at most `kMaxSyncPlans`, each usable once and while
/// younger than `kSyncPlanLifetime`. Thread-safe; each call holds the lock only for map work.
class SyncPlans {
 public:
  using Clock = std::chrono::steady_clock;

  /// Drops the plans `kSyncPlanLifetime` old or older, then the oldest while
  /// `kMaxSyncPlans` or more remain, then keeps `plan` under `id`.
  void store(const std::string& id, FolderSyncPlan plan, Clock::time_point now = Clock::now());

  /// The plan, taken out of the map, when it may be applied: `ConfigError` "Preview expired or
  /// was already used. Preview again." (none under the id), "Profile changed or preview expired.
  /// Preview again." (another profile, or too old; the plan stays), "Confirm replacement of
  /// existing objects before syncing." (it replaces objects and `replace` is false; it stays).
  std::expected<FolderSyncPlan, AppError> take(const std::string& id, const std::string& expected_profile_id,
                                               bool replace, Clock::time_point now = Clock::now());

  /// How many plans are kept (tests).
  [[nodiscard]] std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, FolderSyncPlan, std::less<>> plans_;
};

}  // namespace quelt::transfer

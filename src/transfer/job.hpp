#pragma once
// A job of the transfer queue as the program holds it: the stored record (what `transfers.json`
// keeps) and the members that live only in memory. Copies of a job share its tracker and its
// download destination; a job read back from the journal has a fresh tracker and none of the
// rest.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_error.hpp"
#include "records/transfer_job.hpp"
#include "transfer/download.hpp"
#include "transfer/tracker.hpp"

namespace quelt::transfer {

struct QueuedJob {
  /// The stored fields.
  records::TransferJob record;
  /// Never null.
  std::shared_ptr<TransferTracker> tracker = std::make_shared<TransferTracker>();
  /// The checked target of a download queued in this run of the program; copies share its
  /// open folder.
  std::optional<DownloadDestination> destination;
  /// Whether the `remote_source` was made in this run of the program (false after a restart).
  bool remote_source_live = false;
  /// The queue's kept compact JSON text of `record` (`serialize_transfer_job`), shared by the
  /// journal saves and `list_transfers` so that a save or a list writes again only the records
  /// that changed; null when none is kept. Every change of a record in the queue's table goes
  /// through `edit_record`, which drops it.
  std::shared_ptr<const std::string> record_text;
  /// How many changes `edit_record` made: a text written from a copy of the record, away from
  /// the table's lock, is kept only while the count is still the copy's.
  std::uint64_t edits = 0;
};

/// The record of a job in the queue's table, for a change: its kept text is dropped.
inline records::TransferJob& edit_record(QueuedJob& job) {
  job.record_text.reset();
  ++job.edits;
  return job.record;
}

/// Keeps the record's text in the job (none when it cannot be written: a save then reports it).
void keep_record_text(QueuedJob& job);
/// A written text as the queue keeps it: in memory of its exact size (a writer's buffer has
/// grown by doubling, up to twice as much), which 100,000 kept records make worth a copy.
std::shared_ptr<const std::string> kept_text(std::string text);

/// A new `Pending` job: a random version-4 id, `created_at` now, `local_path` as text (what is
/// not valid Unicode becomes U+FFFD), a fresh tracker, every optional member unset.
QueuedJob new_transfer_job(records::TransferType type, std::string profile_id, std::string bucket,
                           std::optional<std::string> bucket_region, std::string key,
                           const std::filesystem::path& local_path, std::uint64_t total_bytes);

/// The job with its group fields replaced.
QueuedJob set_transfer_group(QueuedJob job, std::optional<std::string> parent_group_id,
                             std::optional<std::string> group_name);

/// The ETag the destination object must still carry for an upload to proceed: that of the first
/// record present among `url_import`, `restore_guard` and `sync_source`, even when it has none.
std::optional<std::string> expected_destination_etag(const records::TransferJob& job);

/// The refusal of a local path that does not start at the file system's root.
inline constexpr std::string_view kRelativePath = "Invalid path: not an absolute path";

/// The checks of a local path that a job reads or writes: no NUL ("IO error: The path contains a
/// NUL character"), no ".." component ("IO error: Invalid path: contains parent directory
/// reference"), and absolute (`kRelativePath`): a relative one would be resolved against
/// whatever working folder the program has when the job runs.
std::expected<void, AppError> check_local_path(std::string_view path);

/// The key's check (no NUL: "Configuration error: The object key contains a NUL character"),
/// then `check_local_path`. Applied when a job is queued, and again when a job read back from
/// the journal is resumed or retried, since the file may have been written by anyone.
std::expected<void, AppError> check_job_paths(std::string_view key, std::string_view local_path);

/// Whether the job reads a local file of the user's: an upload without a URL or remote source
/// (a version restore or cross-profile copy reads a copy of its own).
bool reads_local_file(const records::TransferJob& job);

/// A job read back from the journal: the record with fresh in-memory members.
QueuedJob restored_job(records::TransferJob record);

/// Milliseconds since 1970 UTC, now.
std::int64_t now_ms();

}  // namespace quelt::transfer

#pragma once
// A job of the transfer queue as the program holds it: the stored record (what `transfers.json`
// keeps) and the members that live only in memory. Copies of a job share its tracker and its
// download destination; a job read back from the journal has a fresh tracker and none of the
// rest.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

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
};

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

/// A job read back from the journal: the record with fresh in-memory members.
QueuedJob restored_job(records::TransferJob record);

/// Milliseconds since 1970 UTC, now.
std::int64_t now_ms();

}  // namespace quelt::transfer

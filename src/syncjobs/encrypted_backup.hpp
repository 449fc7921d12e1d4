#pragma once
// The encrypted backup run of one plan target: given the opened repository's restic environment,
// it clears stale locks, makes a snapshot of a folder (the plan's own source, or the dump folder
// of a database run) while reporting progress, judges the snapshot's changes with the change
// guard, removes snapshots past the target's retention, checks the repository, and returns one
// `RunRecord` whose message says what happened. Every failure is a status of that record.
//
// Threads: the run blocks the plan run's task; its restic calls come one after the other, and
// the backup's output handler (on the same thread) reports progress at most every 0.9 s. Locks:
// none of its own; progress goes through the sink, which takes only the running mutex.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "engines/restic/snapshot_helper.hpp"
#include "records/backup/history.hpp"
#include "records/backup/plan.hpp"
#include "records/backup/plan_store.hpp"
#include "syncjobs/run_reporter.hpp"

namespace quelt::syncjobs {

inline constexpr std::string_view kEncryptedCancelled = "Cancelled. Earlier snapshots are unchanged.";
inline constexpr std::string_view kEncryptedBlocked =
    "The changes look like ransomware or a mass rewrite. Older snapshots are kept, and removing old snapshots is "
    "paused until you review this run.";
inline constexpr std::string_view kCleanupCancelled = "Clean-up was cancelled; it runs again next time.";
inline constexpr std::string_view kVerified = "Verified.";
/// Progress of a backup reaches the page at most this often.
inline constexpr std::chrono::milliseconds kBackupProgressInterval{900};

/// Everything one encrypted backup run is given by the plan run.
struct EncryptedBackupRequest {
  engines::ResticEnv env;
  std::stop_token cancel;
  ProgressSink progress;
  std::string run_id;
  /// The plan as stored when the run started, and its target.
  records::StoredPlan plan;
  records::Target target;
  /// The folder to back up, as the plan run hands it over.
  std::string source_folder;
  /// The snapshot's host name: the reports' machine name, else this computer's.
  std::string host_name;
  /// The target's `last_source_bytes`.
  std::optional<std::uint64_t> previous_source_bytes;
  /// True for the plan's own folder; false for a dump folder, whose report never blocks.
  bool guard_applies = true;
  records::RunTrigger trigger = records::RunTrigger::Manual;
  std::int64_t started_at = 0;
};

/// The run: skipped for a missing folder, else unlock, backup, guard, clean-up and check, each as
/// the record's status and message say. Never fails as a call.
records::RunRecord run_encrypted_backup(EncryptedBackupRequest request);

/// The arguments of the backup call.
std::vector<std::string> backup_arguments(const EncryptedBackupRequest& request);

/// "Snapshot {short id} saved: {n} new and {m} changed ({size} of new data after deduplication and
/// compression)." with "file" for a count of 1.
std::string snapshot_saved_message(std::string_view snapshot_id, std::uint64_t new_files, std::uint64_t changed_files,
                                   std::uint64_t data_added);

}  // namespace quelt::syncjobs

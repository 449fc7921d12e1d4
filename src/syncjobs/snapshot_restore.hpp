#pragma once
// The restore of one encrypted snapshot, or of one folder of it, into an empty folder of this
// computer. The command `backup_restore_snapshot` checks the request, opens the backup by its id,
// records the restore as running in the history, registers it in the running runs under its run
// id (so that the cancel command reaches it) and starts `run_snapshot_restore` in the background;
// the job runs restic's "restore" with "--verify", publishes its progress as "Restoring", records
// how it ended and notifies. A stopped or failed restore keeps what it wrote.
//
// Threads: the command runs on its task and returns once the job is started; the job is a task
// of its own (the host's spawn) blocked by restic. It takes no run permit. Locks: the store mutex
// only around each `store_run_record`, the running mutex (inside `SyncService`) only to register,
// update and remove the entry.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engines/restic/snapshot_helper.hpp"
#include "records/backup/backup_arguments.hpp"
#include "records/backup/history.hpp"
#include "syncjobs/service.hpp"

namespace quelt::syncjobs {

inline constexpr std::string_view kChooseEmptyFolder = "Choose an empty folder to restore into.";
inline constexpr std::string_view kRestoreFolderNotEmpty =
    "Choose an empty folder to restore into, so no file there is overwritten.";
inline constexpr std::string_view kNotASnapshotId =
    "This is not a snapshot of this encrypted backup. Refresh the list and choose one.";
inline constexpr std::string_view kSnapshotRestoreCancelled = "Restore cancelled. Files already restored are kept.";

/// The command: refuses an id that is no snapshot id, a target that is not absolute, cannot be
/// made or is not empty, and a backup that cannot be opened, before anything is recorded;
/// otherwise starts the restore and answers its run id.
std::string backup_restore_snapshot(const records::backup::SnapshotRestoreRequest& request,
                                    const std::shared_ptr<SyncService>& service);

/// What one restore job carries from the command.
struct SnapshotRestore {
  engines::ResticEnv env;
  records::RunRecord record;
  std::string snapshot_id;
  std::optional<std::string> root;
  std::string target;
  RunningHandle running;
};

/// The background job: restic's restore, progress, the final record stored, the running entry
/// removed, the notifications, "sync-changed" and the central report.
void run_snapshot_restore(const std::shared_ptr<SyncService>& service, SnapshotRestore restore);

/// The arguments of the restore: options first, then "--" and the snapshot ("{id}" or
/// "{id}:{folder inside the snapshot}"), so that nothing from outside reads as an option.
std::vector<std::string> snapshot_restore_arguments(const std::string& snapshot_id,
                                                    const std::optional<std::string>& root, const std::string& target);

/// "Restored and verified {n} file(s) ({size}) into {target}."
std::string snapshot_restored_message(std::uint64_t files, std::uint64_t bytes, std::string_view target);

}  // namespace quelt::syncjobs

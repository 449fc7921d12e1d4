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
#include <vector>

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
inline constexpr std::string_view kRootNotInSnapshot =
    "The folder to restore is not one of this snapshot's folders. Refresh the list and choose a snapshot.";
inline constexpr std::string_view kRestoreIntoBackup = "Choose a folder outside the encrypted backup to restore into.";

/// The command: refuses an id that is no snapshot id, a target that is not absolute, a backup
/// that cannot be opened, a target in or around the folder of a backup kept on this computer
/// (`kRestoreIntoBackup`), a root that is not one of the snapshot's folders or a folder inside one
/// (`is_snapshot_folder`, asked of the snapshot list), and a target that cannot be made or is not
/// empty, before anything is recorded; otherwise starts the restore and answers its run id.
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

/// The background job: restic's restore, progress, the final record stored (a restore of no file
/// ends as a warning, `nothing_in_snapshot_message`), the running entry removed, the
/// notifications, "sync-changed" and the central report.
void run_snapshot_restore(const std::shared_ptr<SyncService>& service, SnapshotRestore restore);

/// The arguments of the restore: options first, then "--" and the snapshot ("{id}" or
/// "{id}:{folder inside the snapshot}"), so that nothing from outside reads as an option.
std::vector<std::string> snapshot_restore_arguments(const std::string& snapshot_id,
                                                    const std::optional<std::string>& root, const std::string& target);

/// "Restored and verified {n} file(s) ({size}) into {folder}.", the folder where the files are.
std::string snapshot_restored_message(std::uint64_t files, std::uint64_t bytes, std::string_view target);
/// "Nothing was restored: the folder {root} holds no file in this snapshot." ("... this snapshot
/// holds no file." without a root).
std::string nothing_in_snapshot_message(const std::optional<std::string>& root);

/// Whether `root` names one of the snapshot's saved `paths` or a folder inside one: an absolute
/// path in the snapshot's form (`restic_snapshot_path`) with no "//", "." or ".." part.
bool is_snapshot_folder(std::string_view root, const std::vector<std::string>& paths);
/// The folder where a restore into `target` puts its files when restic takes the folder `root` by
/// "--include" (restic 0.14): below the target with the folder's whole path ("{target}{root}");
/// the target itself without a root.
std::string restored_folder(std::string_view target, const std::optional<std::string>& root);

}  // namespace quelt::syncjobs

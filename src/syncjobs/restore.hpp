#pragma once
// Restores from storage: the files under one prefix of a bucket copied back to a folder of this
// computer, a path on a saved connection or another bucket prefix, as they are now or as they
// were at a chosen time (from the versions the bucket keeps). The command `sync_restore` checks
// the request, resolves both places, registers the restore in the running runs under its run id
// and starts `run_storage_restore` in the background; the restore is recorded in the history
// with the trigger restore and cancelled by its run id like any run. Files at the target that
// the restore replaces are moved into a dated folder under ".quelt-archive" there.
//
// Threads: the command runs on its task and returns once the job is started; the job runs as a
// task of its own (through the host's spawn) and blocks it for its engine runs. It takes no run
// permit. Locks: the store mutex only around each `store_run_record`, the running mutex (inside
// `SyncService`) only to register, update and remove the entry.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engines/rclone/run_engine.hpp"
#include "records/backup/backup_arguments.hpp"
#include "records/backup/history.hpp"
#include "records/backup/places.hpp"
#include "syncjobs/service.hpp"

namespace quelt::syncjobs {

inline constexpr std::string_view kRestoreSamePlace = "Restore into another folder than the one restored.";
inline constexpr std::string_view kRestoreCancelled = "Restore cancelled. Files already copied are kept.";
inline constexpr std::string_view kRestoringMessage = "Restoring…";
inline constexpr std::string_view kRestoringPhase = "Restoring";
/// The refusal of a point-in-time restore from a bucket ("{}") whose versioning was never on.
inline constexpr std::string_view kNoVersionsText =
    "The bucket {} keeps no earlier versions of its files (its versioning is off), so it cannot be restored as it "
    "was at a point in time. Restore the current files instead.";

/// `at` as the restore names it: read as RFC 3339 (any offset), written in UTC with whole
/// seconds and "Z" ("2025-03-01T04:15:00Z"). None when it is no RFC 3339 date-time.
std::optional<std::string> restore_time_text(std::string_view at);

/// The command `sync_restore`: refuses a bad request, a target that fails the place rules ("... to
/// restore into"), a local target folder that is missing ("Folder {path} is not available.
/// Connect the drive or choose another folder."), a target that is the source or lies inside it
/// or around it, a point in time from a bucket that keeps no versions (`kNoVersionsText`; a
/// failure to ask is its own message), a missing engine and places that cannot be resolved,
/// before anything is recorded; otherwise starts the restore and answers its run id.
std::string sync_restore(const records::backup::RestoreRequest& request, const std::shared_ptr<SyncService>& service);

/// What one restore job carries from the command.
struct StorageRestore {
  std::string run_id;
  std::string name;
  /// "{bucket}/{prefix}", as the messages name the folder restored.
  std::string source_label;
  std::string source_path;
  std::string target_path;
  /// The time of a point-in-time restore, as `restore_time_text` writes it.
  std::optional<std::string> at_text;
  engines::EngineContext engine;
  /// The restore's entry in the running runs, removed once its final record is stored.
  RunningHandle running;
};

/// The background job: records the restore as running, copies with the engine (progress as
/// "Restoring"), records how it ended (a copy that found no file at the source, none copied and
/// none already at the target, ends as a warning with `nothing_restored_message`), removes the
/// running entry `run_id`, notifies, emits "sync-changed" and publishes the central report.
void run_storage_restore(const std::shared_ptr<SyncService>& service, StorageRestore restore);

/// The end of every restore job: `record` stored, the running entry removed, the result
/// notified ("Restore finished" too when it completed), "sync-changed" and the central report.
void finish_restore(const std::shared_ptr<SyncService>& service, const records::RunRecord& record,
                    RunningHandle& running);

/// The engine arguments of a restore into `target_path` whose copy starts at `copy_start` (the
/// point in time is set on the source remote, not here).
std::vector<std::string> restore_arguments(const std::string& source_path, const std::string& target_path,
                                           std::int64_t copy_start);

/// "Nothing was restored: {source} holds no file." ("... held no file at {time}." for a point in
/// time).
std::string nothing_restored_message(std::string_view source_label, const std::optional<std::string>& at_text);

/// The message of a successful restore.
std::string restore_success_message(std::uint64_t copied_files, std::uint64_t copied_bytes,
                                    std::uint64_t archived_files, const std::optional<std::string>& at_text);

}  // namespace quelt::syncjobs

#pragma once
// The encrypted backups known on this computer: a repository of the snapshot helper at a place
// (a folder here, a path on a saved connection, a bucket prefix), its record in the plan store
// and its key in the credential store under "backup-key-{id}". Opening one gives the helper's
// environment for the place with the password derived from the key; a plan run's opening also
// creates the record, the key and the repository the first time. The encrypted step of a plan
// run (`run_encrypted_step`) opens the destination and hands over to the encrypted backup run.
//
// Locks: the store mutex only for lookups, labels and store operations; it is released before
// the helper runs, the credential store is written or a place is listed. Threads: the caller's
// (a command task or a plan run).

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_error.hpp"
#include "engines/restic/snapshot_helper.hpp"
#include "records/backup/history.hpp"
#include "records/backup/places.hpp"
#include "records/backup/repositories.hpp"

namespace quelt::syncjobs {

class SyncService;
class RunReporter;

/// The credential-store entry of a repository's key is this and the repository id.
inline constexpr std::string_view kBackupKeyPrefix = "backup-key-";

inline constexpr std::string_view kKeyNotHere =
    "The key of this encrypted backup is not on this computer. Import its key file under Restore.";
inline constexpr std::string_view kNoKnownBackupHere =
    "No encrypted backup is known in this folder on this computer. Import its key file first.";

/// An encrypted backup ready for the helper: its environment and its record.
struct OpenedRepository {
  engines::ResticEnv env;
  records::Repository repository;
};

/// "backup-key-{id}".
std::string backup_key_entry(std::string_view repository_id);

/// The helper's environment for a repository at `place` with `password`: a bucket through its
/// storage profile (checked endpoint), a folder of this computer, or a connection through the
/// sync engine's remote "dst" (a cloud drive refused). The failure is the message to show.
std::expected<engines::ResticEnv, AppError> repository_environment_for_place(SyncService& service,
                                                                             const records::Place& place,
                                                                             std::string_view password);

/// The repository known at `place`, with its environment. With `create` the repository must also
/// exist there: it is made when the place is empty, and a place without a record gets a new
/// record, key and repository (a place that holds files, or a backup of another key, is refused).
/// The record is stored before the repository is made, so a creation killed half-way leaves a
/// record without a repository: in a folder of this computer what restic left is then cleared
/// (`clear_unfinished_repository`) and the repository made again.
std::expected<OpenedRepository, AppError> open_encrypted_repository(SyncService& service, std::string_view name,
                                                                    const records::Place& place, bool create);

/// The repository of a known id ("Encrypted backup not found. Refresh the list."), opened without
/// creating or checking anything.
std::expected<OpenedRepository, AppError> open_repository_by_id(SyncService& service, std::string_view repository_id);

/// The encrypted step of a plan run: opens (and the first time creates) the repository at the
/// target's destination, then backs up `folder`, the plan's own source folder (`own_folder`: the
/// change guard may stop the run) or a dump folder. Answers the run's finished record.
records::RunRecord run_encrypted_step(RunReporter& reporter, const std::string& folder, bool own_folder);

}  // namespace quelt::syncjobs

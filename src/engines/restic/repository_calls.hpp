#pragma once
// The short calls of restic on one repository, each with its time limit and no cancel signal:
// creating it, asking whether it is there and opens with the environment's password, clearing
// stale locks, and listing its snapshots. Threads and locks: those of `run_restic` (the caller's
// thread is blocked for the call).

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"
#include "engines/restic/snapshot_helper.hpp"
#include "records/backup/helper_output.hpp"

namespace quelt::engines {

/// "init", "--json" (300 s); `Sync` with the failure text of "Creating the encrypted backup".
std::expected<void, AppError> init_repository(const ResticEnv& env);

/// What "cat", "config", "--no-lock" (120 s) found: a repository that opens with the password,
/// none (exit code 10), or one that the password does not open (exit code 12). Any other end is
/// `Sync` with the failure text of "Opening the encrypted backup".
enum class RepositoryState { Present, Missing, WrongKey };
std::expected<RepositoryState, AppError> repository_state(const ResticEnv& env);

/// `repository_state` as a yes or no: true when a repository opens, false when there is none; a
/// wrong key is the failure text of "Opening the encrypted backup" too.
std::expected<bool, AppError> check_repository(const ResticEnv& env);

/// "unlock" (120 s): the finished call, which the caller reads.
std::expected<EngineRun, AppError> clear_stale_locks(const ResticEnv& env);

/// "snapshots", "--json", "--no-lock" and "--tag" `tag` when given (300 s), newest first; `Sync`
/// with the failure text of "Listing snapshots", or "The list of snapshots could not be read.".
std::expected<std::vector<records::backup::Snapshot>, AppError> list_snapshots(const ResticEnv& env,
                                                                               const std::optional<std::string>& tag);

/// restic's full snapshot ids are this long; restic 0.14's backup summary gives the short form.
inline constexpr std::size_t kFullSnapshotIdLength = 64;

/// The full id of the snapshot `id` names: `id` itself when it is already full, else the one
/// snapshot whose id begins with it in "snapshots", "--json", "--no-lock", "--", `id` (300 s).
/// `Sync` with the failure text of "Listing snapshots" when the call fails, "The new snapshot is
/// missing from the list of snapshots." when no snapshot matches; `id` must be `is_snapshot_id`.
std::expected<std::string, AppError> full_snapshot_id(const ResticEnv& env, const std::string& id);

}  // namespace quelt::engines

/*
 * Runs restic's short repository commands and turns their outcome into states, lists or errors.
 * Every call goes through `short_call`, which captures the output and sets a time limit. An error
 * from `run_restic` is passed on as it is, while a run that ended without success is judged by its
 * exit code or becomes a failure message. `clear_stale_locks` alone hands the run back unjudged,
 * so its caller must look at `success`.
 */
#include "engines/restic/repository_calls.hpp"

namespace quelt::engines {
namespace {

std::expected<EngineRun, AppError> short_call(const ResticEnv& env, std::vector<std::string> args,
                                              std::chrono::seconds limit) {
  ResticCall call;
  call.args = std::move(args);
  call.time_limit = limit;
  // The snapshot listings below are read from the captured `stdout_text`.
  call.capture = true;
  return run_restic(env, std::move(call));
}

std::expected<EngineRun, AppError> open_check(const ResticEnv& env) {
  // Reading the config needs both the repository and the right password, so one cheap call tells
  // the states apart. "--no-lock" lets it work without writing a lock.
  return short_call(env, {"cat", "config", "--no-lock"}, kOpenCheckLimit);
}

AppError opening_failure(const EngineRun& run) {
  return make_sync_error(restic_failure_text(run, "Opening the encrypted backup"));
}

}  // namespace

std::expected<void, AppError> init_repository(const ResticEnv& env) {
  auto run = short_call(env, {"init", "--json"}, kInitLimit);
  if (!run) return std::unexpected(std::move(run.error()));
  if (run->success) return {};
  return std::unexpected(make_sync_error(restic_failure_text(*run, "Creating the encrypted backup")));
}

std::expected<RepositoryState, AppError> repository_state(const ResticEnv& env) {
  auto run = open_check(env);
  if (!run) return std::unexpected(std::move(run.error()));
  if (run->success) return RepositoryState::Present;
  if (run->exit_code == kResticNoRepository) return RepositoryState::Missing;
  if (run->exit_code == kResticWrongPassword) return RepositoryState::WrongKey;
  // Any other exit code is an error and not `Missing`, so a repository that merely failed to open
  // is not reported as absent.
  return std::unexpected(opening_failure(*run));
}

std::expected<bool, AppError> check_repository(const ResticEnv& env) {
  auto run = open_check(env);
  if (!run) return std::unexpected(std::move(run.error()));
  if (run->success) return true;
  // Here a wrong key is not singled out: it falls through to the error, unlike in
  // `repository_state`.
  if (run->exit_code == kResticNoRepository) return false;
  return std::unexpected(opening_failure(*run));
}

std::expected<EngineRun, AppError> clear_stale_locks(const ResticEnv& env) {
  // Plain "unlock" removes only locks restic considers stale; those of running processes stay.
  return short_call(env, {"unlock"}, kUnlockLimit);
}

std::expected<std::vector<records::backup::Snapshot>, AppError> list_snapshots(const ResticEnv& env,
                                                                               const std::optional<std::string>& tag) {
  std::vector<std::string> args = {"snapshots", "--json", "--no-lock"};
  if (tag) {
    args.emplace_back("--tag");
    args.push_back(*tag);
  }
  auto run = short_call(env, std::move(args), kSnapshotListLimit);
  if (!run) return std::unexpected(std::move(run.error()));
  if (!run->success) return std::unexpected(make_sync_error(restic_failure_text(*run, "Listing snapshots")));
  auto listing = records::backup::read_snapshot_listing(run->stdout_text);
  // Output that cannot be read is an error, so it is not mistaken for an empty list.
  if (!listing) return std::unexpected(make_sync_error(listing.error()));
  return std::move(*listing);
}

std::expected<std::string, AppError> full_snapshot_id(const ResticEnv& env, const std::string& id) {
  // Only the length is compared: an id of full length is returned without asking restic whether it
  // exists.
  if (id.size() == kFullSnapshotIdLength) return id;
  // "--" ends the options, so the id is not read as a flag even if it begins with "-".
  auto run = short_call(env, {"snapshots", "--json", "--no-lock", "--", id}, kSnapshotListLimit);
  if (!run) return std::unexpected(std::move(run.error()));
  if (!run->success) return std::unexpected(make_sync_error(restic_failure_text(*run, "Listing snapshots")));
  auto listing = records::backup::read_snapshot_listing(run->stdout_text);
  if (!listing) return std::unexpected(make_sync_error(listing.error()));
  for (auto& snapshot : *listing) {
    // Entries without a full-length id are passed over, and the first match wins. Moving the id
    // out is fine because the listing ends with this call.
    if (snapshot.id.size() == kFullSnapshotIdLength && snapshot.id.starts_with(id)) return std::move(snapshot.id);
  }
  return std::unexpected(make_sync_error("The new snapshot is missing from the list of snapshots."));
}

}  // namespace quelt::engines

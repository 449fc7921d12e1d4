#pragma once
// The plan store's operations. Each runs with the store mutex held by its caller (it takes the
// `SyncStore&` of a `StoreGuard`, sync_store.hpp) and follows one save pattern: refuse with the
// load error in the error state; copy the data; apply the change to the copy (a refusal ends
// here); serialise compactly, refuse above 32 MiB, write atomically; only then replace the data
// in memory. A failed operation changes neither `sync.json` nor the data. The caller emits
// "sync-changed" after a change the page shows (`SyncService::emit_sync_changed`).
//
// No threads, no locks of its own; every text is the `Sync` error the user reads.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"
#include "records/backup/collector.hpp"
#include "records/backup/connections.hpp"
#include "records/backup/history.hpp"
#include "records/backup/plan.hpp"
#include "records/backup/plan_store.hpp"
#include "records/backup/repositories.hpp"
#include "syncjobs/sync_store.hpp"

namespace quelt::syncjobs {

inline constexpr std::size_t kMaxCollectorLinks = 200;

inline constexpr std::string_view kTooManyPlans = "At most 100 backup plans can be saved.";
inline constexpr std::string_view kTooManyConnections = "At most 100 connections can be saved.";
inline constexpr std::string_view kTooManyRepositories = "At most 200 encrypted backups can be known.";
inline constexpr std::string_view kTooManyCollectors = "At most 200 servers can be paired.";
inline constexpr std::string_view kTargetNotInPlan = "This destination is no longer in the plan.";
inline constexpr std::string_view kNoBlockedRun = "There is no stopped run to continue.";
inline constexpr std::string_view kNoSchedule = "This plan has no schedule. Edit it to add one.";
inline constexpr std::string_view kWaitingToStart = "Waiting to start.";
/// The message of a run that a stopped program left "running", ended at the next start.
inline constexpr std::string_view kInterruptedRun =
    "The run was interrupted because Quelt Secure Data stopped during it. It "
    "runs again at its next time.";
inline constexpr std::string_view kInterruptedRestore =
    "The restore was interrupted because Quelt Secure Data stopped during it. "
    "Start it again.";

// ---- plans
// --------------------------------------------------------------------------------

/// A new plan (`plan_id` none; refused when 100 are stored) with a new id, enabled, `now` as both
/// times; or an edit of the stored plan (its `enabled` and `created_at` kept, blocked runs and
/// source sizes dropped where the source or a target changed). Target states follow the targets;
/// next runs are set from `now`. Answers the stored plan.
std::expected<records::StoredPlan, AppError> save_plan(SyncStore& store, const std::optional<std::string>& plan_id,
                                                       records::PlanSpec spec, std::int64_t now);
/// Removes the plan and its target states (its history stays).
std::expected<void, AppError> delete_plan(SyncStore& store, std::string_view plan_id);
/// Sets `enabled` and the next runs from `now`; enabling a plan whose every target is manual is
/// refused with "This plan has no schedule. Edit it to add one.".
std::expected<void, AppError> set_plan_enabled(SyncStore& store, std::string_view plan_id, bool enabled,
                                               std::int64_t now);

// ---- runs
// ---------------------------------------------------------------------------------

/// The running record ("Waiting to start.") as the target's last run and in the history, the
/// target's next run cleared. An approved start needs a blocked run. Answers the stored plan.
std::expected<records::StoredPlan, AppError> record_run_start(SyncStore& store, std::string_view plan_id,
                                                              std::string_view target_id, std::string_view run_id,
                                                              records::RunTrigger trigger, std::int64_t started_at);
/// The finished record as the target's last run (success time, blocked run and source size by its
/// status), the next run from `now`, and the record in the history. A plan or target gone meanwhile
/// only skips the target's part.
std::expected<void, AppError> record_run_result(SyncStore& store, std::string_view plan_id, std::string_view target_id,
                                                records::RunRecord record, std::int64_t now);
/// Adds or replaces a record (a restore's) in the history.
std::expected<void, AppError> store_run_record(SyncStore& store, records::RunRecord record);
/// Ends every record a stopped program left "running" (history and target states) as failed with
/// `kInterruptedRun` / `kInterruptedRestore` at `now`, and sets the next runs of those targets
/// again. Answers how many records were ended; writes nothing when none was.
std::expected<std::size_t, AppError> finish_interrupted_runs(SyncStore& store, std::int64_t now);

// ---- connections
// --------------------------------------------------------------------------

/// Replaces the connection with the same id in place, else appends it (at most 100).
std::expected<void, AppError> save_connection(SyncStore& store, records::Connection connection);
/// Removes the connection, refused while a plan's source or destination uses it ("Used by {plan
/// names}. Delete or change those plans first.").
std::expected<void, AppError> delete_connection(SyncStore& store, std::string_view connection_id);

// ---- encrypted-backup repositories
// --------------------------------------------------------

std::expected<void, AppError> add_repository(SyncStore& store, records::Repository repository);
/// Removes every repository with the same id, then appends (the 200 counted after the removal).
std::expected<void, AppError> import_repository(SyncStore& store, records::Repository repository);
/// `key_saved_at` = now; an unknown id changes nothing but still saves.
std::expected<void, AppError> mark_key_saved(SyncStore& store, std::string_view repository_id, std::int64_t now);
/// Refused while an encrypted destination writes to its place.
std::expected<void, AppError> forget_repository(SyncStore& store, std::string_view repository_id);

// ---- reporting
// ----------------------------------------------------------------------------

/// Sets the place when one is given, the machine name, a new machine id when it is empty, and
/// clears the last error when no place is given. Answers the new `Reporting`.
std::expected<records::Reporting, AppError> save_reporting_settings(SyncStore& store,
                                                                    std::optional<records::QueltPlace> place,
                                                                    std::string machine_name);
/// A new version-4 machine id.
std::expected<void, AppError> new_machine_id(SyncStore& store);
/// None: `last_published_at` = now and no last error; an error: the last error.
std::expected<void, AppError> record_report_result(SyncStore& store, std::optional<std::string> error,
                                                   std::int64_t now);

// ---- paired collectors
// --------------------------------------------------------------------

/// Replaces the link with the same id (its stored `paired_at` kept), else appends (at most 200).
std::expected<void, AppError> save_collector_link(SyncStore& store, records::backup::CollectorLink link);
/// The link of `old_id` takes `new_id` and `name`; image sources naming `old_id` name `new_id`.
std::expected<void, AppError> update_collector_details(SyncStore& store, std::string_view old_id,
                                                       std::string_view new_id, std::string_view name);
std::expected<void, AppError> remove_collector_link(SyncStore& store, std::string_view collector_id);
/// The names of the plans whose image source names `collector_id` (whatever its platform), in
/// plan order.
std::vector<std::string> plan_names_using_collector(const std::vector<records::StoredPlan>& plans,
                                                    std::string_view collector_id);
/// One entry per stored collector, in stored order, with the names of the plans using it.
std::vector<records::backup::CollectorEntry> collector_entries(const std::vector<records::backup::CollectorLink>& links,
                                                               const std::vector<records::StoredPlan>& plans);

// ---- the older plan file
// ------------------------------------------------------------------

/// Converts `saved-jobs.json` beside the store once (each plan checked as a saved plan is) and
/// answers how many plans were added; the load error in the error state.
std::expected<std::size_t, AppError> convert_saved_jobs(SyncStore& store, std::int64_t now);

}  // namespace quelt::syncjobs

#pragma once
// The plan commands of the page: list, save, delete, enable, run and approve backup plans, cancel
// runs and read the run history. Thin bodies over the plan model, the store, the run lifecycle
// and the credential store; each throws the `AppError` whose text the page shows.
//
// Threads: each runs on its command's task; the store mutex is held only for each store step
// (and, in `sync_list_jobs`, across the credential-store reads, as the listing needs one
// consistent state).

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/backup/backup_arguments.hpp"
#include "records/backup/history.hpp"
#include "records/backup/plan.hpp"
#include "records/backup/plan_store.hpp"

namespace quelt::syncjobs {

class SyncService;

/// Bytes of a source secret the save takes at most.
inline constexpr std::size_t kMaxSourceSecretBytes = 4'096;
inline constexpr std::string_view kPasswordTooLong = "The password is too long.";
inline constexpr std::string_view kWaitForRun = "Wait for the current run to finish before editing this plan.";
inline constexpr std::string_view kCancelBeforeDelete = "Cancel the current run before deleting this plan.";
inline constexpr std::string_view kChooseSftp = "Choose an SFTP connection: its SSH sign-in reaches the server.";

/// Whether the plan's source asks its server for a secret: a database without Windows sign-in,
/// an OpenStack image source.
bool source_needs_secret(const records::Source& source);

std::vector<records::backup::PlanSummary> sync_list_jobs(SyncService& service);
/// Checks (`validate_plan`, the source and destinations apart on the file system, the patterns
/// as the sync engine reads them, the places, every destination outside the known encrypted
/// backups), stores (new without `id`) and announces the plan;
/// keeps or removes its source secret.
records::StoredPlan sync_save_job(const std::optional<std::string>& id, records::PlanSpec spec,
                                  const std::optional<std::string>& source_secret, SyncService& service);
void sync_delete_job(const std::string& id, SyncService& service);
void sync_set_job_enabled(const std::string& id, bool enabled, SyncService& service);
/// The run ids of the targets started (the given one, or every one not running).
std::vector<std::string> sync_run_job(const std::string& id, const std::optional<std::string>& target_id,
                                      const std::shared_ptr<SyncService>& service);
/// Starts an approved run of a target the guard stopped; answers its run id.
std::string sync_approve_blocked(const std::string& id, const std::string& target_id,
                                 const std::shared_ptr<SyncService>& service);
/// The history newest first, of one plan when `job_id` is given.
std::vector<records::RunRecord> sync_list_history(const std::optional<std::string>& job_id, SyncService& service);
/// Asks the run, or every run of a plan, to stop.
void sync_cancel_run(const std::string& id, SyncService& service);

}  // namespace quelt::syncjobs

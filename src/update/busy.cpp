/*
 * Counts the pending and running transfer jobs and pairs that number with a backup count that is
 * always 0 here. A null transfer manager counts as no jobs.
 */
#include "update/busy.hpp"

#include <algorithm>

#include "transfer/manager.hpp"

namespace quelt::update {

std::uint64_t active_transfer_jobs(const transfer::TransferManager* transfers) {
  if (!transfers) return 0;
  using Kind = records::TransferStatus::Kind;
  const auto jobs = transfers->list_transfer_jobs();
  return static_cast<std::uint64_t>(std::ranges::count_if(jobs, [](const transfer::QueuedJob& job) {
    return job.record.status.kind == Kind::Pending || job.record.status.kind == Kind::InProgress;
  }));
}

std::uint64_t active_backup_runs(const syncjobs::SyncService* /*backups*/) {
  // The backup service does not exist yet; its run count joins here.
  return 0;
}

records::UpdateBusy busy_counts(const transfer::TransferManager* transfers, const syncjobs::SyncService* backups) {
  // Filled by position: the backup count goes first although the transfer manager is the first
  // parameter. Both are the same integer type, so a swap would still compile.
  return {active_backup_runs(backups), active_transfer_jobs(transfers)};
}

}  // namespace quelt::update

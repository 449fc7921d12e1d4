/*
 * Turns two optional services into plain counts, read afresh on each call.
 */
#include "app/update_busy.hpp"

#include <algorithm>

#include "syncjobs/service.hpp"
#include "transfer/manager.hpp"

namespace quelt::app {

std::uint64_t active_transfer_jobs(const transfer::TransferManager* transfers) {
  if (!transfers) return 0;
  return static_cast<std::uint64_t>(transfers->active_job_count());
}

std::uint64_t active_backup_runs(const syncjobs::SyncService* backups) {
  return backups ? backups->active_run_count() : 0;
}

records::UpdateBusy busy_counts(const transfer::TransferManager* transfers, const syncjobs::SyncService* backups) {
  // Filled by position: backup runs first, although the parameters come the other way round. Both
  // are 64-bit counts, so a swap would still compile.
  return {active_backup_runs(backups), active_transfer_jobs(transfers)};
}

}  // namespace quelt::app

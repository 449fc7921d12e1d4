#pragma once
// What the update waits for before it installs without asking: backup runs and transfer jobs
// under way. The update knows neither; the program hands it `busy_counts` as its
// `UpdateHost::busy`.

#include <cstdint>

#include "records/update_settings.hpp"

namespace quelt::transfer {
class TransferManager;
}
namespace quelt::syncjobs {
class SyncService;
}

namespace quelt::app {

/// Transfer jobs that are pending or in progress; 0 without a transfer manager.
std::uint64_t active_transfer_jobs(const transfer::TransferManager* transfers);
/// Backup runs in progress; 0 without a backup service.
std::uint64_t active_backup_runs(const syncjobs::SyncService* backups);

/// Both counts; a missing service counts 0.
records::UpdateBusy busy_counts(const transfer::TransferManager* transfers, const syncjobs::SyncService* backups);

}  // namespace quelt::app

/*
 * Turns one statistics sample and the run's names into a progress record.
 */
#include "records/backup/run_progress.hpp"

#include <utility>

namespace quelt::records::backup {

SyncProgress progress_of_stats(std::optional<std::string> job_id, std::string run_id, std::string phase,
                               const Stats& stats) {
  // Values bind by position, so swapping two of the integer counters would compile unnoticed.
  return SyncProgress{std::move(job_id), std::move(run_id), std::move(phase),      stats.bytes,
                      stats.total_bytes, stats.transfers,   stats.total_transfers, stats.speed};
}

}  // namespace quelt::records::backup

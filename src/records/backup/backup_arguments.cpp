#include "records/backup/backup_arguments.hpp"

namespace quelt::records::backup {

SyncProgress progress_of_stats(std::optional<std::string> job_id, std::string run_id, std::string phase,
                               const Stats& stats) {
  return SyncProgress{std::move(job_id), std::move(run_id), std::move(phase),      stats.bytes,
                      stats.total_bytes, stats.transfers,   stats.total_transfers, stats.speed};
}

std::string file_helper_version(std::string_view answer) {
  std::string_view line = answer.substr(0, answer.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

std::string snapshot_helper_version(std::string_view answer) {
  return std::string(answer.substr(0, answer.find(" compiled")));
}

}  // namespace quelt::records::backup

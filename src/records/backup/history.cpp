/*
 * Folds one run's record into the stored history, so the finished record takes the place of the
 * running one.
 */
#include "records/backup/history.hpp"

#include <algorithm>
#include <iterator>

namespace quelt::records {

void add_history_record(std::vector<RunRecord>& history, RunRecord record) {
  const auto same = std::ranges::find(history, record.id, &RunRecord::id);
  if (same != history.end()) {
    *same = std::move(record);
  } else {
    history.push_back(std::move(record));
  }
  if (history.size() > kMaxHistoryRecords) {
    // With 301 records, one is erased from the front.
    history.erase(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(history.size() - kMaxHistoryRecords));
  }
}

}  // namespace quelt::records

#pragma once
// When backups run: the next run time of a destination from its schedule in the computer's local
// time (`next_run_time`, kept in each `TargetState` by the store), the due destinations of a
// pass and whether the central report is due. The scheduler task that acts on them is
// scheduler.hpp's.
//
// Pure functions: they read the local time zone of the process (TZ) and hold no state.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/backup/history.hpp"
#include "records/backup/places.hpp"
#include "records/backup/plan_store.hpp"

namespace quelt::syncjobs {

/// Lateness after which a due run is a catch-up run.
inline constexpr std::int64_t kCatchUpAfterSeconds = 600;
/// Age of the last published report after which a new one is due.
inline constexpr std::int64_t kReportDueAfterSeconds = 21'600;
/// Least time between two scheduled report attempts.
inline constexpr std::int64_t kReportRetryAfterSeconds = 1'800;

/// The next run time (Unix seconds) of `schedule` after `now`, or none (manual, or no valid local
/// time in the days, months or years scanned). An interval counts from the last run's start when
/// that plus the interval is still ahead.
std::optional<std::int64_t> next_run_time(const records::Schedule& schedule, std::int64_t now,
                                          std::optional<std::int64_t> last_run_start);

/// The instant of the local date-time year-month-day hour:minute:00: the earlier one when the clock
/// was set back, the same an hour later when it was set forward; none for an hour of 24 or more, a
/// minute of 60 or more, or when neither exists.
std::optional<std::int64_t> local_run_time(int year, unsigned month, unsigned day, unsigned hour, unsigned minute);

/// Every target state of the plan: the next run from `now` (with its last run's start) while the
/// plan is enabled, none while it is disabled.
void set_next_runs(records::StoredPlan& plan, std::int64_t now);

/// A target found due by a pass.
struct DueTarget {
  std::string plan_id;
  std::string target_id;
  records::RunTrigger trigger = records::RunTrigger::Schedule;
  friend bool operator==(const DueTarget&, const DueTarget&) = default;
};
/// The due targets of `data` at `now`, in plan order and target-state order: enabled plans, no
/// blocked run, a next run not later than now; catch-up when more than 600 s late.
std::vector<DueTarget> due_targets(const records::SyncData& data, std::int64_t now);
/// Whether the central report is due at `now`: a reporting place, and no publication yet or the
/// last more than 6 hours ago.
bool report_due(const records::SyncData& data, std::int64_t now);

}  // namespace quelt::syncjobs

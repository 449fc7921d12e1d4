#pragma once
// When backups run: the next run time of a destination from its schedule in the computer's local
// time (`next_run_time`, kept in each `TargetState` by the store), and the scheduler task that
// starts every due destination and publishes the central report when it is due. Runs chosen in the
// tray start here too.
//
// Threads: `run_scheduler` is one long task (it holds a runtime thread while it sleeps between
// passes); a pass takes the store mutex only to read the due list and the report condition. The
// pure functions read the local time zone of the process (TZ) and hold no state.

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "records/backup/history.hpp"
#include "records/backup/places.hpp"
#include "records/backup/plan_store.hpp"

namespace quelt::syncjobs {

class SyncService;

/// Lateness after which a due run is a catch-up run.
inline constexpr std::int64_t kCatchUpAfterSeconds = 600;
/// Age of the last published report after which a new one is due.
inline constexpr std::int64_t kReportDueAfterSeconds = 21'600;
/// Least time between two scheduled report attempts.
inline constexpr std::int64_t kReportRetryAfterSeconds = 1'800;
inline constexpr std::string_view kTrayRunNotStarted = "Sync not started";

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

/// One pass of the scheduler at `now`: starts the due targets that are not running and publishes
/// the report when it is due and the attempt allowed.
void scheduler_pass(const std::shared_ptr<SyncService>& service, std::int64_t now);

/// The scheduler task: waits the first delay, then passes with a pause after each, until `stop`
/// (the program's shutdown) is requested.
void run_scheduler(std::shared_ptr<SyncService> service, std::stop_token stop);

/// Spawns `run_scheduler` as a task that ends with the program's shutdown.
void start_scheduler(const std::shared_ptr<SyncService>& service);

/// Starts the plan chosen in the tray in a task (every target that is not running, trigger manual);
/// a failed start shows "Sync not started" with the error's text.
void spawn_tray_plan_run(const std::shared_ptr<SyncService>& service, std::string plan_id);

}  // namespace quelt::syncjobs

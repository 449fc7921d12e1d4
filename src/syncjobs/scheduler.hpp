#pragma once
// The scheduler task that starts every due destination and publishes the central report when it
// is due (the times themselves are schedule.hpp's). Runs chosen in the tray start here too.
//
// Threads: `run_scheduler` is one long task (it holds a runtime thread while it sleeps between
// passes); a pass takes the store mutex only to read the due list and the report condition.

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "syncjobs/schedule.hpp"

namespace quelt::syncjobs {

class SyncService;

inline constexpr std::string_view kTrayRunNotStarted = "Sync not started";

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

/*
 * Drives the backups by the clock. After a first wait, run_scheduler repeats scheduler_pass with a
 * pause in between until a stop is asked for. A pass saves results left over from ended runs,
 * starts the due targets through start_run, then publishes the central report if it is due; a
 * refused start or failed report is logged and does not end the loop.
 */
#include "syncjobs/scheduler.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/shutdown.hpp"
#include "base/task_runtime.hpp"
#include "syncjobs/reports.hpp"
#include "syncjobs/run_reporter.hpp"
#include "syncjobs/runs.hpp"
#include "syncjobs/service.hpp"
#include "syncjobs/store.hpp"

namespace quelt::syncjobs {

void scheduler_pass(const std::shared_ptr<SyncService>& service, std::int64_t now) {
  const auto logger = log::get(log::targets::kSyncjobs);
  // Results that could not be saved when their runs ended come first: saved, their targets are
  // due again at their next runs.
  if (service->save_unsaved_results(now) > 0) service->emit_sync_changed();
  std::vector<DueTarget> due;
  {
    auto store = service->lock_sync_store();
    // The due targets carry copies of their ids, so the starts below need no lock here; start_run
    // takes it itself.
    if (!store->load_error()) due = due_targets(store->data(), now);
  }
  for (const auto& target : due) {
    // A target whose last run is still going is passed over quietly instead of being logged as a
    // refused start.
    if (service->is_target_running(target.plan_id, target.target_id)) continue;
    if (auto started = start_run(service, target.plan_id, target.target_id, target.trigger); !started) {
      logger->warn("Scheduled backup not started: {}", started.error().display());
    }
  }
  bool publish = false;
  {
    auto store = service->lock_sync_store();
    publish = !store->load_error() && report_due(store->data(), now);
  }
  // Claimed last, so that a pass with no report due uses up no attempt.
  if (publish && service->claim_report_attempt(now)) {
    if (auto published = publish_central_report(*service, std::nullopt); !published) {
      logger->warn("Central report not written: {}", published.error().display());
    }
  }
}

void run_scheduler(std::shared_ptr<SyncService> service, std::stop_token stop) {
  if (!sleep_unless_stopped(service->timing().first_pass, stop)) return;
  do {
    scheduler_pass(service, unix_now());
  } while (sleep_unless_stopped(service->timing().pause, stop));
}

void start_scheduler(const std::shared_ptr<SyncService>& service) {
  service->host().spawn_task([service] { run_scheduler(service, shutdown_token()); });
}

void spawn_tray_plan_run(const std::shared_ptr<SyncService>& service, std::string plan_id) {
  service->host().spawn_task([service, plan_id = std::move(plan_id)] {
    auto started = start_plan_targets(service, plan_id, std::nullopt, records::RunTrigger::Manual);
    // One started target is enough; the notification comes only when none could be started.
    if (started) return;
    const SyncHost& app = service->host();
    app.show_notification(app.native_text(kTrayRunNotStarted), started.error().display());
  });
}

}  // namespace quelt::syncjobs

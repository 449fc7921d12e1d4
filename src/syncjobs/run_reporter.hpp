#pragma once
// `RunReporter`: the handle of one running plan target, made by the run task once the target is
// found and handed by reference to every step of the run. Through it a step reads the run's
// identity (plan snapshot, target, run id, trigger, start time), sets its stage, reports progress
// (stored under the run's running key and sent as "sync-progress") and sees whether the run was
// cancelled. It also builds the run's finished `RunRecord`.
//
// The engines take the two plain forms of it, so that they need no syncjobs header: a progress sink
// (`ProgressSink`, a `std::function` of `records::backup::SyncProgress`) and the run's cancel
// signal (`std::stop_token`, requested by `sync_cancel_run` and by the program's shutdown).
//
// Threads: a reporter is used by its run's task; its progress calls may come from any thread (they
// take only the service's running mutex). It holds no lock of its own.

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/utc_stamp.hpp"
#include "records/backup/history.hpp"
#include "records/backup/plan.hpp"
#include "records/backup/plan_store.hpp"
#include "records/backup/run_progress.hpp"
#include "syncjobs/host.hpp"

namespace quelt::syncjobs {

class SyncService;

/// Where a step's progress goes.
using ProgressSink = std::function<void(const records::backup::SyncProgress&)>;

inline constexpr std::string_view kCancelledMessage = "Cancelled.";

class RunReporter {
 public:
  RunReporter(std::shared_ptr<const SyncHost> app, std::shared_ptr<SyncService> service, records::StoredPlan plan,
              records::Target target, std::string run_id, std::stop_token cancel, std::int64_t started_at,
              records::RunTrigger trigger);

  [[nodiscard]] const SyncHost& app() const noexcept { return *app_; }
  [[nodiscard]] SyncService& service() const noexcept { return *service_; }
  [[nodiscard]] const std::shared_ptr<SyncService>& service_handle() const noexcept { return service_; }
  /// The plan as stored when the run started.
  [[nodiscard]] const records::StoredPlan& plan() const noexcept { return plan_; }
  [[nodiscard]] const std::string& plan_id() const noexcept { return plan_.id; }
  [[nodiscard]] const std::string& plan_name() const noexcept { return plan_.spec.name; }
  [[nodiscard]] const records::Target& target() const noexcept { return target_; }
  [[nodiscard]] const std::string& target_id() const noexcept { return target_.id; }
  [[nodiscard]] const std::string& run_id() const noexcept { return run_id_; }
  [[nodiscard]] std::int64_t started_at() const noexcept { return started_at_; }
  [[nodiscard]] records::RunTrigger trigger() const noexcept { return trigger_; }
  /// The run's cancel signal, for steps and helper programs to watch.
  [[nodiscard]] const std::stop_token& cancel_token() const noexcept { return cancel_; }
  /// "{plan id}/{target id}".
  [[nodiscard]] std::string running_key() const;

  /// Publishes `stage` with every counter and the speed 0.
  void set_run_stage(std::string_view stage) const;
  /// Publishes `progress` under the run's key as it is.
  void report_run_progress(const records::backup::SyncProgress& progress) const;
  /// Publishes the phase with the two byte counts (transfers and speed 0).
  void report_run_bytes(std::string_view phase, std::uint64_t bytes, std::uint64_t total_bytes) const;
  /// A sink that hands each progress to `report_run_progress`; valid while the reporter lives.
  [[nodiscard]] ProgressSink progress_sink() const;
  /// Whether the run's cancel signal is set.
  [[nodiscard]] bool cancel_requested() const noexcept { return cancel_.stop_requested(); }

  /// The finished record: cancelled with "Cancelled." when a cancel was requested, else failed with
  /// `error`.
  [[nodiscard]] records::RunRecord finish_run_with_error(std::string_view error) const;
  /// The finished record with `status` and `message`: the run's identity, trigger and start time,
  /// now as its finish time, every counter 0, no guard report and no snapshot.
  [[nodiscard]] records::RunRecord finish_run_with_status(records::RunStatus status, std::string message) const;

 private:
  std::shared_ptr<const SyncHost> app_;
  std::shared_ptr<SyncService> service_;
  records::StoredPlan plan_;
  records::Target target_;
  std::string run_id_;
  std::stop_token cancel_;
  std::int64_t started_at_ = 0;
  records::RunTrigger trigger_ = records::RunTrigger::Manual;
};

/// The finished record of a run of `plan` and `target_id` (the plan's id and name, the target id as
/// given) with `status` and `message`, finished now, every counter 0.
records::RunRecord finished_run_record(const std::string& run_id, const records::StoredPlan& plan,
                                       const std::string& target_id, records::RunTrigger trigger,
                                       std::int64_t started_at, records::RunStatus status, std::string message);

/// The current time in whole seconds since 1970 (UTC) is base's (base/utc_stamp.hpp).
using ::quelt::unix_now;

}  // namespace quelt::syncjobs

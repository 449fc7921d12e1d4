/*
 * Turns the identity of one run into progress reports and into its final record. Stage changes and
 * byte counts both become a complete progress value that passes through `report_run_progress` to
 * the service, under the key of plan and target. The finish calls build the record from the plan
 * copy and start time held here, and return it to the caller without storing it.
 */
#include "syncjobs/run_reporter.hpp"

#include "syncjobs/service.hpp"

namespace quelt::syncjobs {

// Takes the target as a bare id, so it needs neither a reporter nor a full target. Fields not set
// here keep the defaults of `RunRecord`.
records::RunRecord finished_run_record(const std::string& run_id, const records::StoredPlan& plan,
                                       const std::string& target_id, records::RunTrigger trigger,
                                       std::int64_t started_at, records::RunStatus status, std::string message) {
  records::RunRecord record;
  record.id = run_id;
  record.job_id = plan.id;
  record.target_id = target_id;
  record.name = plan.spec.name;
  record.trigger = trigger;
  record.started_at = started_at;
  record.finished_at = unix_now();
  record.status = status;
  record.message = std::move(message);
  return record;
}

RunReporter::RunReporter(std::shared_ptr<const SyncHost> app, std::shared_ptr<SyncService> service,
                         records::StoredPlan plan, records::Target target, std::string run_id, std::stop_token cancel,
                         std::int64_t started_at, records::RunTrigger trigger)
    : app_(std::move(app)),
      service_(std::move(service)),
      plan_(std::move(plan)),
      target_(std::move(target)),
      run_id_(std::move(run_id)),
      cancel_(std::move(cancel)),
      started_at_(started_at),
      trigger_(trigger) {}

// The qualifier is needed because this member hides the free function of the same name.
std::string RunReporter::running_key() const { return syncjobs::running_key(plan_.id, target_.id); }

void RunReporter::set_run_stage(std::string_view stage) const { report_run_bytes(stage, 0, 0); }

void RunReporter::report_run_progress(const records::backup::SyncProgress& progress) const {
  service_->publish_progress(running_key(), progress);
}

void RunReporter::report_run_bytes(std::string_view phase, std::uint64_t bytes, std::uint64_t total_bytes) const {
  records::backup::SyncProgress progress;
  progress.job_id = plan_.id;
  progress.run_id = run_id_;
  progress.phase = std::string(phase);
  progress.bytes = bytes;
  progress.total_bytes = total_bytes;
  report_run_progress(progress);
}

ProgressSink RunReporter::progress_sink() const {
  return [this](const records::backup::SyncProgress& progress) { report_run_progress(progress); };
}

records::RunRecord RunReporter::finish_run_with_error(std::string_view error) const {
  // A cancel wins over the error, since a step that was stopped may report a failure of its own;
  // the text in `error` is then dropped.
  if (cancel_requested()) return finish_run_with_status(records::RunStatus::Cancelled, std::string(kCancelledMessage));
  return finish_run_with_status(records::RunStatus::Failed, std::string(error));
}

records::RunRecord RunReporter::finish_run_with_status(records::RunStatus status, std::string message) const {
  return finished_run_record(run_id_, plan_, target_.id, trigger_, started_at_, status, std::move(message));
}

}  // namespace quelt::syncjobs

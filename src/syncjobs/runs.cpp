/*
 * Starts backup runs of plan targets and carries each one to its end. start_run stores the running
 * record and registers the run under the store mutex, then spawns a task that waits for a run
 * permit before run_target does the work. run_steps makes the checks in order and picks the kind
 * of run that fits the source and the engine; success or not, the outcome is a RunRecord. end_run
 * gives the permit back, saves that record and frees the target under one lock, and only then
 * notifies and publishes. The RunTask shared by the spawned lambdas holds what the run needs until
 * then.
 */
#include "syncjobs/runs.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "credentials/profile_manager.hpp"
#include "engines/dbtools/names.hpp"
#include "engines/rclone/engine.hpp"
#include "engines/rclone/remote_settings.hpp"
#include "engines/rclone/run_helpers.hpp"
#include "s3/client_manager.hpp"
#include "s3/versions.hpp"
#include "syncjobs/before_command.hpp"
#include "syncjobs/copy_step.hpp"
#include "syncjobs/dump_copy.hpp"
#include "syncjobs/dumps.hpp"
#include "syncjobs/image_run.hpp"
#include "syncjobs/model.hpp"
#include "syncjobs/place_ready.hpp"
#include "syncjobs/remotes.hpp"
#include "syncjobs/repository_open.hpp"
#include "syncjobs/reports.hpp"
#include "syncjobs/run_reporter.hpp"
#include "syncjobs/service.hpp"
#include "syncjobs/store.hpp"

namespace quelt::syncjobs {
namespace {

// The {name} in this text and the next is filled in by native_text_with_name, so the placeholder
// has to stay in both.
constexpr std::string_view kBlockedBody =
    "\"{name}\" was stopped before writing anything. Open Quelt Secure Data to review the changes.";
constexpr std::string_view kKeyReminderBody =
    "\"{name}\" is now backed up encrypted. Save its key file in Quelt Secure Data: without it the backup cannot be "
    "restored on another computer.";
// Deadline for the bucket query made before a copy, so that a storage server that does not answer
// cannot hold the run, and its permit, for long.
constexpr std::chrono::seconds kRunVersioningLimit{60};

using records::RunRecord;
using records::RunStatus;

// Everything one run's task carries from its start to its end.
struct RunTask {
  // Shared, so that the service lives at least as long as the spawned task.
  std::shared_ptr<SyncService> service;
  // The plan as record_run_start returned it. The steps read this one without the store lock, so
  // an edit of the stored plan during the run is not seen by them.
  records::StoredPlan plan;
  std::string target_id;
  std::string run_id;
  records::RunTrigger trigger = records::RunTrigger::Manual;
  // The registration that marks the target as running and supplies the cancel token; end_run ends
  // it.
  RunningHandle running;
};

// Asks for the missing-folder text a second time, after the caller's own check. If the folder has
// come back in between, the run is still skipped, with an empty message.
RunRecord skipped_for_missing(const RunReporter& reporter, const records::Place& place) {
  auto missing = engines::missing_folder_text(place);
  return reporter.finish_run_with_status(RunStatus::Skipped, missing.value_or(""));
}

// Versioning counts as on only when the bucket says "Enabled"; any failure reads as off.
bool destination_versioning_enabled(const RunReporter& reporter, const records::QueltPlace& place) {
  auto profile = plan_profile(reporter.app(), place.profile_id);
  if (!profile || !reporter.app().s3) return false;
  auto client = reporter.app().s3->get_s3_client(*profile);
  if (!client) return false;
  // The run's cancel token goes along, so that a cancelled run need not sit out the deadline.
  auto state = s3::read_bucket_versioning(**client, place.bucket, s3::Deadline::after(kRunVersioningLimit),
                                          reporter.cancel_token());
  return state && *state == "Enabled";
}

// Opens the sync engine, resolves the source and the destination into remotes named src and dst,
// and hands everything to run_copy_step in one request. Each failure on the way returns a Failed
// record before any copying. The state may be null: the request then carries no earlier source
// size and no approved report.
RunRecord copy_run(RunReporter& reporter, const records::TargetState* state) {
  const auto& plan = reporter.plan();
  const auto& target = reporter.target();
  const auto source = clone_place(plan.spec.source);
  if (!source) return reporter.finish_run_with_status(RunStatus::Failed, std::string(kNoFolderToCopy));
  auto engine = engines::open_sync_engine(reporter.service().data_dir());
  if (!engine) return reporter.finish_run_with_status(RunStatus::Failed, engine.error().display());
  auto from = resolve_destination_remote(reporter.service(), *engine, "src", *source, false);
  if (!from) return reporter.finish_run_with_status(RunStatus::Failed, from.error().display());
  auto to = resolve_destination_remote(reporter.service(), *engine, "dst", target.destination, true);
  if (!to) return reporter.finish_run_with_status(RunStatus::Failed, to.error().display());

  CopyStepRequest request;
  if (state) request.previous_source_bytes = state->last_source_bytes;
  request.run_id = reporter.run_id();
  request.source_path = from->path;
  request.destination_path = to->path;
  request.plan = plan;
  request.target = target;
  request.started_at = reporter.started_at();
  request.trigger = reporter.trigger();
  // The report of a blocked run goes along only when this run was started as its approval; a
  // manual or scheduled run carries none, even if the target is blocked.
  if (reporter.trigger() == records::RunTrigger::Approved && state && state->blocked) {
    request.approved_report = state->blocked->report;
  }
  // Only this kind of destination has a bucket to ask; for the others the request keeps its
  // default.
  if (const auto* storage = std::get_if<records::QueltPlace>(&target.destination)) {
    request.destination_versioning_enabled = destination_versioning_enabled(reporter, *storage);
  }
  // Both sides have to offer hashes, since a checksum known on one side only has nothing to be
  // compared with.
  request.checksums_comparable = from->compares_hashes && to->compares_hashes;
  // Moved only now, because both resolve calls above needed the engine. The two settings sections
  // are given up on the next line as well, so neither may be read below.
  request.engine.engine = std::move(*engine);
  request.engine.settings = engines::merge_remote_settings(std::move(from->section), std::move(to->section));
  // Either side may come without a token sink, so none, one or two are passed on, the source's
  // first.
  for (auto* sink : {&from->token_sink, &to->token_sink}) {
    if (*sink) request.engine.sinks.push_back(std::move(**sink));
  }
  request.engine.cancel = reporter.cancel_token();
  request.progress = reporter.progress_sink();
  return run_copy_step(std::move(request));
}

// Dumps the databases into the run's staging folder, then hands them to the dump copy (or, for
// an encrypted target, to the encrypted step); the local dumps are removed on every path.
RunRecord database_run(RunReporter& reporter, const records::DatabaseSource& source) {
  SyncService& service = reporter.service();
  // The staging folder is made here, every level the program's own, and only then written.
  auto prepared = service.prepare_staging_folder(reporter.plan_id(), reporter.target_id());
  if (!prepared) {
    return reporter.finish_run_with_error(fmt::format("Could not prepare the dumps: {}", prepared.error().text()));
  }
  const auto dump_folder = std::move(*prepared);
  const auto secret = service.load_source_secret(reporter.plan_id());
  reporter.set_run_stage(kDumpingStage);
  auto set = dump_databases(dump_places(service), source, secret, dump_folder,
                            [&reporter](std::string_view stage) { reporter.set_run_stage(stage); },
                            reporter.cancel_token());
  if (!set) {
    // A dump that failed midway may leave files behind, so the folder goes before the error is
    // returned.
    engines::remove_dump_folder(dump_folder);
    return reporter.finish_run_with_error(set.error().display());
  }
  // The clock is read here, before the copy, so that the summary gets the time at which the dumps
  // ended and not the end of the upload.
  const std::string summary = dump_summary_text(*set, std::chrono::steady_clock::now());
  RunRecord record = reporter.target().engine == records::Engine::Encrypted
                         ? run_encrypted_step(reporter, set->folder.string(), false)
                         : copy_dumps(reporter, *set);
  // Removed only after the step above has returned, since that step takes the dumps from there.
  engines::remove_dump_folder(set->folder);
  // A SQL Server set lies in the shared folder; the staging folder may still hold an older run's.
  if (set->folder != dump_folder) engines::remove_dump_folder(dump_folder);
  // Only a run that ended as Completed or Warning gets the dump summary in front; a failed,
  // blocked or cancelled record keeps its message as it is, so that the reason comes first.
  if (record.status == RunStatus::Completed || record.status == RunStatus::Warning) {
    record.message = fmt::format("{} {}", summary, record.message);
  }
  return record;
}

// The steps of a run whose target was found, in order; every ending is the returned record.
RunRecord run_steps(RunReporter& reporter, const records::TargetState* state) {
  // The run may have waited long for its permit. A cancel made in that time ends it here, before
  // the command or any other step has had an effect.
  if (reporter.cancel_requested()) {
    return reporter.finish_run_with_status(RunStatus::Cancelled, std::string(kCancelledBeforeStart));
  }
  const auto& spec = reporter.plan().spec;
  // A plan stored earlier, or a link changed since it was saved, can name places no run may use.
  if (auto places = check_run_places(spec, reporter.target()); !places) {
    return reporter.finish_run_with_status(RunStatus::Failed, places.error().display());
  }
  // The destination is looked at first, so that a command that stops an application is not run
  // for a run that is then skipped.
  if (engines::missing_folder_text(reporter.target().destination)) {
    return skipped_for_missing(reporter, reporter.target().destination);
  }
  // A command made of blanks counts as none, and the stage is then left alone.
  const std::string_view command = trim_unicode_whitespace(spec.before_command);
  if (!command.empty()) {
    reporter.set_run_stage(kPreparingStage);
    // Only a local source has a folder to offer the command; for other sources this stays empty.
    std::optional<std::filesystem::path> folder;
    if (const auto* local = std::get_if<records::LocalSource>(&spec.source)) folder = local->path;
    // Waits for the command under the run's cancel token and the service's time limit. Cancelled
    // and Failed end the run before the backup itself begins; any other outcome lets it go on.
    const auto outcome =
        run_before_command(command, folder, reporter.cancel_token(), reporter.service().timing().before_command_limit);
    if (outcome.kind == BeforeCommandOutcome::Kind::Cancelled) {
      return reporter.finish_run_with_status(RunStatus::Cancelled, std::string(kCancelledInCommand));
    }
    if (outcome.kind == BeforeCommandOutcome::Kind::Failed) {
      return reporter.finish_run_with_status(RunStatus::Failed, outcome.message);
    }
  }
  // The order of these cases matters. Image and database sources are taken first, whatever the
  // engine, so an encrypted target with a database source goes to database_run, which dumps first
  // and then picks the encrypted step itself. What is left after the local source with the
  // encrypted engine goes to copy_run.
  if (std::holds_alternative<records::ImageSource>(spec.source)) return run_image_backup(reporter);
  if (const auto* database = std::get_if<records::DatabaseSource>(&spec.source)) return database_run(reporter, *database);
  if (const auto* local = std::get_if<records::LocalSource>(&spec.source);
      local && reporter.target().engine == records::Engine::Encrypted) {
    const records::Place place = records::LocalPlace{local->path};
    // Looked at after the command has run, so that a source folder which the command mounts or
    // creates is found.
    if (engines::missing_folder_text(place)) return skipped_for_missing(reporter, place);
    return run_encrypted_step(reporter, local->path, true);
  }
  return copy_run(reporter, state);
}

// The reminder to save the key file of an encrypted destination whose backup this run made.
void remind_key_file(SyncService& service, const RunRecord& record, std::string_view plan_id,
                     std::string_view target_id) {
  // The plan is looked up in the store again, since it may have been changed or removed during the
  // run. The name is copied out so that the notification can be shown after the lock is gone.
  std::optional<std::string> name;
  {
    auto store = service.lock_sync_store();
    if (store->load_error()) return;
    auto plan = find_plan(*store, plan_id);
    if (!plan) return;
    const records::Target* target = find_target((*plan)->spec, target_id);
    if (!target || target->engine != records::Engine::Encrypted) return;
    const auto& repositories = store->data().repositories;
    const auto repository = std::ranges::find_if(
        repositories, [&](const records::Repository& r) { return r.place.place == target->destination; });
    // Only a repository created since this run started, with its key not yet saved, gets a
    // reminder. For a run started at 1000 and a repository created at 1005 it is shown; the next
    // run, started at 2000, finds 1005 < 2000 and stays quiet.
    if (repository == repositories.end() || repository->key_saved_at || repository->created_at < record.started_at) {
      return;
    }
    name = (*plan)->spec.name;
  }
  const SyncHost& app = service.host();
  app.show_notification(app.native_text("Save the decryption key"), app.native_text_with_name(kKeyReminderBody, *name));
}

// Ends a run in a fixed order: permit back, result saved and target freed, then the reminder, the
// notification, the change event and the report. The record is moved into the last call, so
// whatever reads it has to come before that.
void end_run(RunTask& task, RunPermit permit, RunRecord record) {
  SyncService& service = *task.service;
  // Released first, so that a run waiting for a permit need not wait for the store as well.
  permit.release();
  {
    auto store = service.lock_sync_store();
    // A failed save does not return early: the registration below has to end either way, or the
    // target would count as running and refuse its next start.
    if (auto saved = record_run_result(*store, task.plan.id, task.target_id, record, unix_now()); !saved) {
      log::get(log::targets::kSyncjobs)->warn("Could not save the result of a sync run: {}", saved.error().display());
      // Written again on the scheduler's passes, so that the target gets its next run.
      service.keep_unsaved_result(task.plan.id, task.target_id, record);
    }
    // Freed under the same lock as the result is saved, so that a start that sees the run ended
    // in the history also finds its destination free.
    task.running.end();
  }
  // Stands outside the block above because it takes the store lock itself.
  remind_key_file(service, record, task.plan.id, task.target_id);
  notify_run_result(service.host(), record);
  service.emit_sync_changed();
  spawn_report_publish(task.service, std::move(record));
}

// The body of the run's task, entered once a permit is held. The target and state pointers lead
// into the task's own plan, which stays in place until end_run has returned. A missing target,
// finished steps and a step that threw a standard exception all meet in the one end_run call.
void run_target(const std::shared_ptr<RunTask>& task, RunPermit permit) {
  const auto& plan = task->plan;
  const records::Target* target = find_target(plan.spec, task->target_id);
  const records::TargetState* state = find_target_state(plan, task->target_id);
  // The start time held in the target's state wins over the clock, because the task gets here only
  // after its wait for a permit, later than the start.
  const std::int64_t started_at = state && state->last_run ? state->last_run->started_at : unix_now();
  RunRecord record;
  // A reporter needs a target, so without one the record is built straight from the task's fields.
  if (!target) {
    record = finished_run_record(task->run_id, plan, task->target_id, task->trigger, started_at, RunStatus::Failed,
                                 std::string(kTargetNotInPlan));
  } else {
    RunReporter reporter(task->service->host_handle(), task->service, plan, *target, task->run_id,
                         task->running.cancel_token(), started_at, task->trigger);
    try {
      record = run_steps(reporter, state);
    } catch (const std::exception& e) {
      // A step that throws still ends its run: the record says what went wrong.
      record = reporter.finish_run_with_error(e.what());
    }
  }
  end_run(*task, std::move(permit), std::move(record));
}

}  // namespace

// The check, the stored record and the registration happen under one hold of the store mutex, so
// two starts of the same target cannot both pass the check. The task is spawned after the lock is
// gone, and the wait for a permit happens there, so the caller gets the run id without waiting for
// the backup.
std::expected<std::string, AppError> start_run(const std::shared_ptr<SyncService>& service, std::string_view plan_id,
                                               std::string_view target_id, records::RunTrigger trigger) {
  auto task = std::make_shared<RunTask>();
  task->service = service;
  task->target_id = std::string(target_id);
  task->trigger = trigger;
  {
    auto store = service->lock_sync_store();
    // Checked before record_run_start, so that a refused start leaves the record of the run in
    // progress as it is.
    if (service->is_target_running(plan_id, target_id)) return std::unexpected(make_sync_error(kAlreadyRunning));
    task->run_id = random_uuid_v4();
    auto plan = record_run_start(*store, plan_id, target_id, task->run_id, trigger, unix_now());
    if (!plan) return std::unexpected(std::move(plan.error()));
    task->plan = std::move(*plan);
    auto running = service->try_register_run(running_key(plan_id, target_id), task->run_id, std::string(plan_id),
                                             std::string(target_id));
    // Registrations of plan targets happen only here, under the store mutex, after the check.
    if (!running) return std::unexpected(make_sync_error(kAlreadyRunning));
    task->running = std::move(*running);
  }
  service->emit_sync_changed();
  const std::string run_id = task->run_id;
  // Both lambdas hold the task by shared pointer, since the outer one may have returned before a
  // permit is free.
  service->host().spawn_task(
      [task] { task->service->acquire_run_permit([task](RunPermit permit) { run_target(task, std::move(permit)); }); });
  return run_id;
}

// Collects the target ids, then starts them one by one; a failed start does not stop those after
// it. With A running, B failing and C starting, the answer is C's run id alone and B's error is
// dropped. Had C failed too, its error would be returned, being the last.
std::expected<std::vector<std::string>, AppError> start_plan_targets(const std::shared_ptr<SyncService>& service,
                                                                     std::string_view plan_id,
                                                                     const std::optional<std::string>& target_id,
                                                                     records::RunTrigger trigger) {
  std::vector<std::string> targets;
  {
    // Held for the lookup only, as start_run takes the lock again for each target. The ids are
    // copied because the plan may change once the lock is released.
    auto store = service->lock_sync_store();
    auto plan = find_plan(*store, plan_id);
    if (!plan) return std::unexpected(std::move(plan.error()));
    if (target_id) {
      if (!find_target((*plan)->spec, *target_id)) return std::unexpected(make_sync_error(kTargetNotInPlan));
      targets.push_back(*target_id);
    } else {
      for (const auto& target : (*plan)->spec.targets) targets.push_back(target.id);
    }
  }
  std::vector<std::string> started;
  std::optional<AppError> last_error;
  for (const auto& target : targets) {
    // Running targets are passed over only when the whole plan is started. One asked for by id
    // goes on to start_run, so that the caller gets the refusal as an error.
    if (!target_id && service->is_target_running(plan_id, target)) continue;
    auto run = start_run(service, plan_id, target, trigger);
    if (run) {
      started.push_back(std::move(*run));
    } else {
      last_error = std::move(run.error());
    }
  }
  if (!started.empty()) return started;
  if (last_error) return std::unexpected(std::move(*last_error));
  // No start was tried: each target was already running, or the plan has none.
  return std::unexpected(make_sync_error(kEveryTargetRunning));
}

void notify_run_result(const SyncHost& app, const RunRecord& record) {
  std::string_view title;
  switch (record.status) {
    case RunStatus::Warning:
      title = "Sync finished with warnings";
      break;
    case RunStatus::Failed:
      title = "Sync failed";
      break;
    // Shown from here because its body is a fixed text with the record's name; the two cases above
    // share the call at the end, which shows the record's own message.
    case RunStatus::Blocked:
      app.show_notification(app.native_text("Sync stopped: possible ransomware"),
                            app.native_text_with_name(kBlockedBody, record.name));
      return;
    default:
      return;
  }
  app.show_notification(app.native_text(title), fmt::format("\"{}\": {}", record.name, record.message));
}

void spawn_report_publish(const std::shared_ptr<SyncService>& service, RunRecord record) {
  // The lambda owns the service pointer and the record, as the run that made them may be gone
  // before the report is written. The change event follows a failed write too.
  service->host().spawn_task([service, record = std::move(record)] {
    if (auto published = publish_central_report(*service, record); !published) {
      log::get(log::targets::kSyncjobs)->warn("Central report not written: {}", published.error().display());
    }
    service->emit_sync_changed();
  });
}

}  // namespace quelt::syncjobs

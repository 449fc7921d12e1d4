/*
 * Backs up one source folder into an encrypted restic repository and turns the outcome into a run
 * record. The backup's JSON output feeds one tally, which drives the progress reports and later
 * supplies the snapshot id, the counts and the changed paths for the guard. Once a snapshot
 * exists, a tripped guard ends the run as blocked, before anything old is removed; otherwise
 * clean-up and then the repository check follow. Those two steps can lower a completed run to a
 * warning but never fail it, because the snapshot is already saved. Each step adds its sentence to
 * a shared list that becomes the record's message.
 */
#include "syncjobs/encrypted_backup.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "engines/rclone/run_helpers.hpp"
#include "engines/restic/backup_output.hpp"
#include "engines/restic/repository_calls.hpp"
#include "syncjobs/guard.hpp"
#include "syncjobs/model.hpp"

namespace quelt::syncjobs {
namespace {

using records::RunRecord;
using records::RunStatus;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kResticTarget = "quelt_data_lib::syncjobs::restic";
constexpr std::string_view kEncryptedTarget = "quelt_data_lib::syncjobs::encrypted";
constexpr std::string_view kScanningStage = "Scanning";
constexpr std::string_view kCopyingStage = "Copying";
constexpr std::string_view kCleaningUpStage = "Cleaning up";
constexpr std::string_view kVerifyingStage = "Verifying";

// One run's progress and the texts it collects, in the order they arise.
struct Run {
  // A reference, not a copy: the request must outlive this object. It is the by-value parameter of
  // `run_encrypted_backup`, which lives as long as the run.
  EncryptedBackupRequest& request;
  std::vector<std::string> messages;
  /// What a successful clean-up printed (its kept snapshots carry their full ids).
  nlohmann::json forget_output;

  // Without a tally only the phase is sent and the figures keep their defaults. With one, the
  // given phase holds only after the scan has finished; before that it is replaced by the scanning
  // phase.
  void stage(std::string_view phase, const engines::BackupTally* tally = nullptr) const {
    if (!request.progress) return;
    records::backup::SyncProgress progress;
    progress.job_id = request.plan.id;
    progress.run_id = request.run_id;
    progress.phase = std::string(phase);
    // Until restic has counted the whole source its totals are a part of it: the run is still
    // scanning, and no figure is shown as the copy's.
    if (tally && !tally->scan_finished) {
      progress.phase = std::string(kScanningStage);
    } else if (tally) {
      progress.bytes = tally->bytes_done;
      progress.total_bytes = tally->total_bytes;
      progress.transfers = tally->files_done;
      progress.total_transfers = tally->total_files;
    }
    request.progress(progress);
  }
  [[nodiscard]] RunRecord finish(RunStatus status, std::string message) const {
    return finished_run_record(request.run_id, request.plan, request.target.id, request.trigger, request.started_at,
                               status, std::move(message));
  }
  // Puts one space between the sentences, so "A." and "B." give "A. B."; an empty list gives an
  // empty string.
  [[nodiscard]] std::string joined() const {
    std::string out;
    for (const auto& m : messages) {
      if (!out.empty()) out.push_back(' ');
      out += m;
    }
    return out;
  }
};

// A later step never lowers a status: warning replaces completed and stays.
void raise_to_warning(RunRecord& record) {
  // Only a completed record changes, so the warning set for a partial snapshot stays as it is.
  if (record.status == RunStatus::Completed) record.status = RunStatus::Warning;
}

// Reads the head of each sampled file from the source folder after the backup has ended, so a
// verdict describes the file as it is then on disk.
std::vector<SampleVerdict> judge_encrypted_samples(const engines::BackupTally& tally) {
  std::vector<SampleVerdict> verdicts;
  for (const auto& path : choose_backup_samples(tally.new_files, tally.modified_files)) {
    verdicts.push_back({path, check_sample_content(path, engines::read_file_head(path))});
  }
  return verdicts;
}

// Applies the retention policy to this plan and target, and must run only after the guard has let
// the run pass: the old snapshots it removes may be the last good copies. Its output is kept for
// `keep_full_snapshot_id`.
void clean_up(Run& run, RunRecord& record) {
  const auto& request = run.request;
  run.stage(kCleaningUpStage);
  engines::ResticCall call;
  // The tag limits the removal to snapshots of this plan and target, so others in the same
  // repository stay. Grouping by host and paths applies the policy to each group on its own: after
  // a change of the source folder, the older snapshots are counted separately. `--prune` also
  // deletes the data that no snapshot uses any more.
  call.args = {"forget",     "--json",       "--tag", engines::plan_tag(request.plan.id, request.target.id),
               "--group-by", "host,paths", "--prune"};
  const auto keep = engines::retention_args(request.target.retention);
  call.args.insert(call.args.end(), keep.begin(), keep.end());
  call.time_limit = engines::kForgetLimit;
  call.cancel = request.cancel;
  call.capture = true;
  auto forgot = engines::run_restic(request.env, std::move(call));
  if (!forgot) {
    raise_to_warning(record);
    run.messages.push_back(fmt::format("Old snapshots were not removed: {}", forgot.error().display()));
  } else if (forgot->success) {
    run.forget_output = engines::forget_output_json(forgot->stdout_text);
    const std::uint64_t removed = engines::count_removed_snapshots(run.forget_output);
    // Snapshots are no files: the record counts none deleted, its message says what went.
    if (removed > 0) {
      run.messages.push_back(
          fmt::format("Removed {} past the retention policy.", engines::count_label(removed, "old snapshot", "old snapshots")));
    }
  } else if (forgot->cancelled) {
    // A cancelled clean-up leaves the status alone, since the new snapshot is complete without it.
    run.messages.emplace_back(kCleanupCancelled);
  } else {
    raise_to_warning(record);
    run.messages.push_back(fmt::format(
        "Old snapshots were not removed ({}). With Object Lock or a key without delete rights this is expected; storage "
        "keeps growing until they are removed.",
        engines::restic_failure_text(*forgot, "Clean-up")));
  }
}

// Runs after the clean-up, so it checks the repository as the pruning left it. A cancelled check
// adds no message and does not change the status.
void check(Run& run, RunRecord& record) {
  const auto& request = run.request;
  run.stage(kVerifyingStage);
  engines::ResticCall call;
  call.args = {"check"};
  call.time_limit = engines::kCheckLimit;
  call.cancel = request.cancel;
  auto checked = engines::run_restic(request.env, std::move(call));
  if (!checked) {
    raise_to_warning(record);
    run.messages.push_back(fmt::format("Could not check the encrypted backup: {}", checked.error().display()));
  } else if (checked->success) {
    run.messages.emplace_back(kVerified);
  } else if (!checked->cancelled) {
    raise_to_warning(record);
    // A marker that the check failed, not a count of damaged items. It stays unset when the check
    // gave no result at all.
    record.verify_mismatches = 1;
    run.messages.push_back(engines::restic_failure_text(*checked, "Checking the encrypted backup"));
  }
}

// restic 0.14 names the new snapshot by its short id; the record keeps the full one, which the
// listing and the restore take. The clean-up's report lists the kept snapshots with their full
// ids (the new one is always kept); without it one more call asks restic. The snapshot is saved
// either way.
void keep_full_snapshot_id(const Run& run, RunRecord& record) {
  // Nothing to do without an id or with one that is already full; text that is no snapshot id is
  // never passed on to restic.
  if (!record.snapshot_id || record.snapshot_id->size() == engines::kFullSnapshotIdLength ||
      !engines::is_snapshot_id(*record.snapshot_id)) {
    return;
  }
  if (auto kept = engines::kept_snapshot_id(run.forget_output, *record.snapshot_id)) {
    record.snapshot_id = std::move(*kept);
    return;
  }
  if (auto full = engines::full_snapshot_id(run.request.env, *record.snapshot_id)) {
    record.snapshot_id = std::move(*full);
  } else {
    // The short id stays in the record, and the run's status is not touched.
    log::get(kResticTarget)
        ->warn("The full id of snapshot {} is unknown: {}", *record.snapshot_id, full.error().display());
  }
}

}  // namespace

// Tags each snapshot twice: with the general tag and with the tag of plan and target, by which the
// clean-up later selects. The two must be built the same way, or the clean-up would no longer find
// these snapshots.
std::vector<std::string> backup_arguments(const EncryptedBackupRequest& request) {
  std::vector<std::string> args = {"backup", "--json",       "-v",    "--host",
                                   request.host_name, "--tag", std::string(engines::kSnapshotTag), "--tag",
                                   engines::plan_tag(request.plan.id, request.target.id)};
  // Each pattern follows its own `--exclude` as a separate argument, so spaces inside it need no
  // quoting.
  for (const auto& pattern : request.plan.spec.exclude) {
    args.emplace_back("--exclude");
    args.emplace_back(trim_unicode_whitespace(pattern));
  }
  // Volume Shadow Copy ("--use-fs-snapshot") exists only on Windows; here the folder is read as
  // it is, so the plan's flag is not passed.
  if (request.target.bandwidth_kib != 0) {
    // Zero means no limit and passes no option; 512, for example, gives `--limit-upload 512`,
    // which restic reads as KiB per second.
    args.emplace_back("--limit-upload");
    args.push_back(std::to_string(request.target.bandwidth_kib));
  }
  args.push_back(request.source_folder);
  return args;
}

std::string snapshot_saved_message(std::string_view snapshot_id, std::uint64_t new_files, std::uint64_t changed_files,
                                   std::uint64_t data_added) {
  return fmt::format(
      "Snapshot {} saved: {} new and {} changed ({} of new data after deduplication and compression).",
      engines::short_snapshot_id(snapshot_id), engines::count_label(new_files, "file", "files"),
      engines::count_label(changed_files, "file", "files"), format_size(data_added));
}

// Every early return before the record is built means that no usable snapshot came out of the run.
// From then on the record carries the snapshot id, whatever the later steps bring.
RunRecord run_encrypted_backup(EncryptedBackupRequest request) {
  Run run{request, {}, {}};
  if (auto missing = engines::missing_folder_text(records::LocalPlace{request.source_folder})) {
    return run.finish(RunStatus::Skipped, std::move(*missing));
  }
  run.stage(kScanningStage);

  // A lock left by a restic that was killed would stop this run and every later one.
  if (auto unlocked = engines::clear_stale_locks(request.env); unlocked && !unlocked->success) {
    log::get(kResticTarget)->info("{}", engines::restic_failure_text(*unlocked, "Clearing stale locks"));
  }
  if (request.plan.spec.use_vss) {
    log::get(kEncryptedTarget)
        ->info("\"{}\" asks for a volume snapshot, which exists only on Windows; the folder is read as it is.",
               request.plan.spec.name);
  }

  const auto started = Clock::now();
  // Dated back five seconds so that the first progress line is not held back by an interval of up
  // to that length.
  auto last_report = started - std::chrono::seconds(5);
  engines::BackupTally tally;
  engines::ResticCall call;
  call.args = backup_arguments(request);
  call.cancel = request.cancel;
  call.on_json = [&](const nlohmann::json& value) {
    // Remembered before parsing, because parsing updates the tally. The report in which the scan
    // finishes goes out regardless of the interval, so the change from scanning to copying shows
    // at once. Lines skipped for the interval still count in the tally.
    const bool scanned_before = tally.scan_finished;
    if (!engines::parse_backup_progress(tally, value)) return;
    const auto now = Clock::now();
    if (now - last_report < kBackupProgressInterval && scanned_before == tally.scan_finished) return;
    last_report = now;
    run.stage(kCopyingStage, &tally);
  };
  auto backed_up = engines::run_restic(request.env, std::move(call));

  if (!backed_up) return run.finish(RunStatus::Failed, backed_up.error().display());
  const auto snapshot_id = engines::summary_snapshot_id(tally);
  // A summary comes only once the snapshot is saved: a cancel after it keeps that snapshot.
  if (backed_up->cancelled && !snapshot_id) {
    return run.finish(RunStatus::Cancelled, std::string(kEncryptedCancelled));
  }
  const bool partial = backed_up->exit_code == engines::kResticPartialSnapshot;
  // Three outcomes count as saved, each only with a snapshot id: success, the exit code for a
  // partial snapshot, and a cancel that came after the summary. Success without an id is a
  // failure, as there would be nothing to restore from.
  if (!snapshot_id || !(backed_up->success || partial || backed_up->cancelled)) {
    return run.finish(RunStatus::Failed, engines::restic_failure_text(*backed_up, "Backing up"));
  }

  RunRecord record = run.finish(RunStatus::Completed, "");
  record.snapshot_id = *snapshot_id;
  const std::uint64_t new_files = engines::summary_count(tally, "files_new");
  const std::uint64_t changed_files = engines::summary_count(tally, "files_changed");
  const std::uint64_t data_added = engines::summary_count(tally, "data_added");
  // With 3 new and 2 changed files this is 5. The bytes beside it are the data added to the
  // repository, which can be far less than the size of those files.
  record.copied_files = new_files + changed_files;
  record.copied_bytes = data_added;
  record.errors = backed_up->recent_errors.size();

  const auto verdicts = request.guard_applies ? judge_encrypted_samples(tally) : std::vector<SampleVerdict>{};
  // The assessment is recorded even when the guard does not apply; only the samples are left out
  // then.
  record.guard = assess_backup_changes(BackupChangesInput{
      .previous_source_bytes = request.previous_source_bytes,
      .new_paths = tally.new_files,
      .changed_paths = tally.modified_files,
      .settings = request.plan.spec.guard,
      .verdicts = verdicts,
      .new_files = new_files,
      .changed_files = changed_files,
      .unmodified_files = engines::summary_count(tally, "files_unmodified"),
      .total_bytes = engines::summary_count(tally, "total_bytes_processed"),
  });
  // An approved run is assessed like any other but not stopped, so that a user's approval can get
  // past the block.
  const bool tripped =
      request.guard_applies && record.guard->blocked && request.trigger != records::RunTrigger::Approved;

  run.messages.push_back(snapshot_saved_message(*snapshot_id, new_files, changed_files, data_added));
  if (partial) {
    record.status = RunStatus::Warning;
    std::optional<std::string> example;
    if (!backed_up->recent_errors.empty()) example = backed_up->recent_errors.back();
    run.messages.push_back(
        fmt::format("Some files could not be read and are missing from this snapshot{}.", for_example_suffix(example)));
  }
  if (tripped) {
    // Replaces a warning from a partial snapshot, whose sentence stays in the message. Returning
    // here keeps the old snapshots, and the new one stays saved too.
    record.status = RunStatus::Blocked;
    run.messages.emplace_back(kEncryptedBlocked);
    record.message = run.joined();
    // No clean-up has run on this path, so its report is empty and the full id has to come from
    // restic.
    keep_full_snapshot_id(run, record);
    return record;
  }

  clean_up(run, record);
  check(run, record);
  keep_full_snapshot_id(run, record);
  const auto seconds = std::chrono::duration<double>(Clock::now() - started).count();
  log::get(kEncryptedTarget)
      ->info("Encrypted backup of {} took {}s", request.source_folder, static_cast<long long>(std::llround(seconds)));
  // Joined only now, after the last step that can add a sentence.
  record.message = run.joined();
  return record;
}

}  // namespace quelt::syncjobs

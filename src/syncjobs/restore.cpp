/*
 * Copies a bucket folder, as it is now or as it was at an earlier time, into a chosen place with
 * the rclone engine. `sync_restore` checks the request, prepares both remotes, registers the run
 * and answers its id, while `run_storage_restore` does the copying in a spawned task. A
 * `StorageRestore` carries everything between the two, including the registered run's handle and
 * cancel token. The record is stored as running before the copy and again under the same id with
 * the outcome, in `finish_restore`, which also ends the registration. Progress is published under
 * that id too.
 */
#include "syncjobs/restore.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/uuid.hpp"
#include "engines/rclone/engine.hpp"
#include "engines/rclone/run_helpers.hpp"
#include "records/time_text.hpp"
#include "s3/client_manager.hpp"
#include "s3/versions.hpp"
#include "syncjobs/copy_step.hpp"
#include "syncjobs/model.hpp"
#include "syncjobs/remote_listing.hpp"
#include "syncjobs/remotes.hpp"
#include "syncjobs/run_reporter.hpp"
#include "syncjobs/runs.hpp"
#include "syncjobs/service.hpp"
#include "syncjobs/store.hpp"

namespace quelt::syncjobs {
namespace {

using records::RunRecord;
using records::RunStatus;
using records::backup::LogLine;

constexpr std::string_view kRestoreFinishedTitle = "Restore finished";
constexpr std::chrono::seconds kRestoreVersioningLimit{60};

// The sizes of the copied files as they now are at the target: the engine's own "Copied" lines
// carry no size before rclone 1.61, so the bytes of a restore are read back for those names.
std::uint64_t copied_bytes_at_target(engines::EngineContext& context, const std::string& target_path,
                                     const std::vector<std::string>& names) {
  // A failure in here gives 0 instead of an error: the files are already copied, so only the byte
  // count of the message suffers.
  auto file = write_path_list(context.engine, names);
  if (!file) return 0;
  // Lists only the copied names, one per line as size, tab and path: lines of 2048 and 1000 bytes
  // add up to 3048. The raw form of the list takes each name literally, so one that starts with
  // "#" is not skipped as a comment.
  auto run = engines::run_engine(context,
                                 {"lsf", "-R", "--files-only", "--format", "sp", "--separator", "\t",
                                  "--files-from-raw", file->path().string(), "--use-json-log", target_path});
  if (!run || !run->success) return 0;
  std::uint64_t bytes = 0;
  for (const auto& [path, size] : parse_listing_sizes(run->stdout_text)) bytes += size;
  return bytes;
}

// The result is dropped, so a record that cannot be stored does not stop the restore.
void store_record(SyncService& service, const RunRecord& record) {
  auto store = service.lock_sync_store();
  (void)store_run_record(*store, record);
}

// A point-in-time restore reads the versions the bucket keeps: a bucket that never had
// versioning on keeps none, and would give its current files (or nothing) under the time's name.
void require_versions(SyncService& service, const records::backup::RestoreRequest& request) {
  const auto& clients = service.host().s3;
  if (!clients) return;
  auto profile = value_or_throw(plan_profile(service.host(), request.profile_id));
  auto client = clients->get_s3_client(profile);
  if (!client) throw client.error();
  const auto state =
      value_or_throw(s3::read_bucket_versioning(**client, request.bucket, s3::Deadline::after(kRestoreVersioningLimit)));
  // "Suspended" counts as well: a bucket with paused versioning still keeps the versions made
  // before the pause.
  if (state == "Enabled" || state == "Suspended") return;
  throw make_sync_error(fmt::format(kNoVersionsText, request.bucket));
}

}  // namespace

std::optional<std::string> restore_time_text(std::string_view at) {
  auto time = records::parse_rfc3339(at);
  if (!time) return std::nullopt;
  return records::format_rfc3339(std::chrono::floor<std::chrono::seconds>(*time));
}

std::vector<std::string> restore_arguments(const std::string& source_path, const std::string& target_path,
                                           std::int64_t copy_start) {
  // Files that the copy replaces are moved to a folder named after this copy's start, inside the
  // target.
  const std::string archive = engines::join_remote_path(
      engines::join_remote_path(target_path, engines::kArchiveFolder), engines::archive_folder_name(copy_start));
  // `copy` deletes nothing, so files found only at the target stay. The filter is required because
  // the archive lies inside the target, and rclone refuses an overlapping backup directory unless
  // it is excluded; it also keeps an archive folder at the top of the source from being restored.
  // The INFO level is needed for the lines about copied files, which the tally counts, and the
  // stats every two seconds feed the progress.
  return {"copy",
          source_path,
          target_path,
          "--filter",
          fmt::format("- /{}/**", engines::kArchiveFolder),
          "--backup-dir",
          archive,
          "--fast-list",
          "--use-json-log",
          "--log-level",
          "INFO",
          "--stats",
          "2s",
          "--stats-log-level",
          "INFO"};
}

// With 3 files and a time T the text reads "Copied 3 files (size) as they were at T."; the
// sentence about kept files follows only if at least one was replaced.
std::string restore_success_message(std::uint64_t copied_files, std::uint64_t copied_bytes,
                                    std::uint64_t archived_files, const std::optional<std::string>& at_text) {
  std::string message = fmt::format("Copied {} ({})", engines::count_label(copied_files, "file", "files"),
                                    format_size(copied_bytes));
  if (at_text) message += fmt::format(" as they were at {}", *at_text);
  message += ".";
  if (archived_files > 0) {
    message += fmt::format(" {} existing file(s) it replaced were kept in {}.", archived_files, engines::kArchiveFolder);
  }
  return message;
}

std::string nothing_restored_message(std::string_view source_label, const std::optional<std::string>& at_text) {
  if (at_text) {
    return fmt::format("Nothing was restored: {} held no file at {}.", source_label, *at_text);
  }
  return fmt::format("Nothing was restored: {} holds no file.", source_label);
}

// The checks and the resolving of both remotes come before the run is registered, so a refused
// restore throws straight to the caller and leaves no record. Once the id is returned, the outcome
// is found only in the run's record.
std::string sync_restore(const records::backup::RestoreRequest& request, const std::shared_ptr<SyncService>& service) {
  if (auto refusal = records::backup::restore_request_refusal(request)) throw make_sync_error(*refusal);
  // A local target is an absolute path, so that it never reaches the engine as an option.
  value_or_throw(records::check_place(request.target, "to restore into"));
  std::optional<std::string> at_text;
  if (request.at) at_text = restore_time_text(*request.at);
  if (const auto* local = std::get_if<records::LocalPlace>(&request.target)) {
    std::error_code ec;
    // With an error code the test answers false for a path it cannot read instead of throwing, so
    // an unplugged drive gets the message below.
    if (!std::filesystem::is_directory(local->path, ec)) {
      throw make_sync_error(
          fmt::format("Folder {} is not available. Connect the drive or choose another folder.", local->path));
    }
  }
  const records::Place source = records::QueltPlace{request.profile_id, request.bucket, request.prefix};
  // Overlapping places would make the copy read from the folder it is writing to.
  if (records::places_overlap(source, request.target)) throw make_sync_error(kRestoreSamePlace);
  if (at_text) require_versions(*service, request);

  auto engine = value_or_throw(engines::open_sync_engine(service->data_dir()));
  auto from = value_or_throw(resolve_destination_remote(*service, engine, "src", source, false));
  auto into = value_or_throw(resolve_destination_remote(*service, engine, "dst", request.target, true));

  StorageRestore restore;
  restore.run_id = random_uuid_v4();
  restore.name = fmt::format("Restore {}/{}", request.bucket, request.prefix);
  if (at_text) restore.name += fmt::format(" at {}", *at_text);
  restore.source_label = fmt::format("{}/{}", request.bucket, request.prefix);
  restore.source_path = std::move(from.path);
  restore.target_path = std::move(into.path);
  restore.at_text = at_text;
  restore.engine.engine = std::move(engine);
  // Both remotes share one set of settings, which is why they carry different names, "src" and
  // "dst".
  restore.engine.settings = engines::merge_remote_settings(std::move(from.section), std::move(into.section));
  // The point in time is the source remote's own setting: the engine's "--s3-version-at" would
  // hold every S3 remote of the run read-only, so a restore into a bucket could not write.
  if (at_text) restore.engine.settings.env.emplace_back(engines::rclone_env_key("src", "version_at"), *at_text);
  if (from.token_sink) restore.engine.sinks.push_back(std::move(*from.token_sink));
  if (into.token_sink) restore.engine.sinks.push_back(std::move(*into.token_sink));

  auto running = service->try_register_run(restore.run_id, restore.run_id, std::nullopt, std::nullopt);
  if (!running) throw make_sync_error("This restore is already running.");
  // The token is taken before the next line moves the handle away.
  restore.engine.cancel = running->cancel_token();
  restore.running = std::move(*running);
  // Copied out first, because `restore` is moved into the job, whose task may run before this
  // function returns.
  const std::string run_id = restore.run_id;
  // The shared pointer keeps the lambda copyable whatever the restore holds, and the captured
  // `service` lives until the task ends.
  auto job = std::make_shared<StorageRestore>(std::move(restore));
  service->host().spawn_task([service, job] { run_storage_restore(service, std::move(*job)); });
  return run_id;
}

void run_storage_restore(const std::shared_ptr<SyncService>& service, StorageRestore restore) {
  RunRecord record;
  record.id = restore.run_id;
  record.name = restore.name;
  record.trigger = records::RunTrigger::Restore;
  record.started_at = unix_now();
  record.status = RunStatus::Running;
  record.message = std::string(kRestoringMessage);
  store_record(*service, record);
  service->emit_sync_changed();

  engines::CopyTally tally;
  // Set once the engine reports a file's size; if it stays false, the bytes are read back from the
  // target after the copy.
  bool sized = false;
  // The files the engine found at the target already as they are at the source.
  std::uint64_t unchanged_files = 0;
  auto run = engines::run_engine(
      restore.engine, restore_arguments(restore.source_path, restore.target_path, unix_now()), std::nullopt,
      [&](const LogLine& line) {
        // Stats lines carry totals, not a single file, so they feed the progress and skip the
        // tally.
        if (line.stats) {
          // Keeps the highest count seen, so a later, lower report cannot lose it.
          unchanged_files = std::max(unchanged_files, line.stats->checks);
          service->publish_progress(restore.run_id, records::backup::progress_of_stats(std::nullopt, restore.run_id,
                                                                                       std::string(kRestoringPhase),
                                                                                       *line.stats));
          return;
        }
        if (line.size) sized = true;
        engines::note_copy_line(tally, line);
      },
      false);

  record.finished_at = unix_now();
  // Cancellation is tested before success, so a run the user stopped is not recorded as a failure.
  if (!run) {
    record.status = RunStatus::Failed;
    record.message = run.error().display();
  } else if (run->cancelled) {
    record.status = RunStatus::Cancelled;
    record.message = std::string(kRestoreCancelled);
  } else if (run->success) {
    if (!sized && !tally.copied_names.empty()) {
      tally.copied_bytes = copied_bytes_at_target(restore.engine, restore.target_path, tally.copied_names);
    }
    record.status = RunStatus::Completed;
    record.copied_files = tally.copied_files;
    record.copied_bytes = tally.copied_bytes;
    record.archived_files = tally.archived_files;
    record.message =
        restore_success_message(tally.copied_files, tally.copied_bytes, tally.archived_files, restore.at_text);
    // Both counts must be zero. With 0 copied and 5 unchanged the target already held everything,
    // and the run stays completed.
    if (tally.copied_files == 0 && unchanged_files == 0) {
      // Nothing copied and nothing there already: the folder held no file (at that time).
      record.status = RunStatus::Warning;
      record.message = nothing_restored_message(restore.source_label, restore.at_text);
    }
    // Taken again, since reading the sizes back may have added time after the copy.
    record.finished_at = unix_now();
  } else {
    record.status = RunStatus::Failed;
    record.message = engines::engine_failure_text(*run, "Restoring");
  }

  finish_restore(service, record, restore.running);
}

// The outcome is stored before the run is unregistered, so whoever sees the run gone finds its
// result and not "running". The event and the report come last, when both are settled.
void finish_restore(const std::shared_ptr<SyncService>& service, const RunRecord& record, RunningHandle& running) {
  store_record(*service, record);
  running.end();
  const auto& host = service->host();
  notify_run_result(host, record);
  // A warning, a failure or a cancellation does not get this notification.
  if (record.status == RunStatus::Completed) {
    host.show_notification(host.native_text(kRestoreFinishedTitle), record.message);
  }
  service->emit_sync_changed();
  spawn_report_publish(service, record);
}

}  // namespace quelt::syncjobs

/*
 * Restores a snapshot, or one folder of it, through restic in two stages. The command checks the
 * request, stores a running record, registers the run and hands a job object to the host; the job
 * runs restic, turns its JSON lines into progress and a tally, and maps the outcome to the final
 * record. The record's id ties the stages together, being used for the history, the running entry
 * and the progress. When restic answers the first call with an unknown id, the job makes a second
 * call that selects the folder in another way.
 */
#include "syncjobs/snapshot_restore.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/uuid.hpp"
#include "engines/restic/backup_output.hpp"
#include "engines/restic/repository_calls.hpp"
#include "records/backup/places.hpp"
#include "syncjobs/model.hpp"
#include "syncjobs/repository_open.hpp"
#include "syncjobs/restore.hpp"
#include "syncjobs/run_reporter.hpp"
#include "syncjobs/runs.hpp"
#include "syncjobs/store.hpp"

namespace quelt::syncjobs {
namespace {

namespace fs = std::filesystem;
using records::RunRecord;
using records::RunStatus;
using Json = nlohmann::json;

// restic 0.14 knows no "{id}:{folder}" and answers it as an unknown id.
constexpr std::string_view kUnknownIdAnswer = "no matching ID found for prefix";

// nlohmann stores a parsed whole number from 0 up as unsigned, so 12 is read as 12, while a
// missing key, -1, 1.5 or a text gives 0. A line of an unexpected shape thus never throws inside
// the callback.
std::uint64_t unsigned_at(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

// What the restore's output told.
struct RestoreTally {
  // Whether a summary line came; without one the two counts below are still 0 and have to be taken
  // from the disk.
  bool summary = false;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  /// restic answered the snapshot argument as an unknown id (written on the call's error thread,
  /// read after the call).
  bool unknown_id = false;
};

// restic 0.14 prints no summary; the target was empty, so what is in it now is what was restored.
RestoreTally count_restored(const fs::path& target) {
  RestoreTally tally;
  std::error_code ec;
  // The error_code forms keep an unreadable folder from throwing into the job: the walk ends there
  // and the counts reached so far are used.
  for (fs::recursive_directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // is_regular_file follows links, so a link to a file would pass it; the second test keeps the
    // linked file from being counted.
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    ++tally.files;
    tally.bytes += it->file_size(type_ec);
  }
  return tally;
}

// Runs restic once and blocks until it ends, while the callbacks fill `tally` through a reference.
// The caller may therefore read the tally only after the return, and both attempts of a restore
// write to the same one.
std::expected<engines::EngineRun, AppError> restore_call(const std::shared_ptr<SyncService>& service,
                                                        const SnapshotRestore& restore, std::vector<std::string> args,
                                                        RestoreTally& tally) {
  engines::ResticCall call;
  call.args = std::move(args);
  call.cancel = restore.running.cancel_token();
  call.on_json = [&](const Json& value) {
    if (!value.is_object()) return;
    // The null default keeps a line without a "message_type" from throwing; null equals neither
    // text below, so such a line is ignored.
    const auto type = value.value("message_type", Json());
    if (type == "status") {
      records::backup::SyncProgress progress;
      progress.run_id = restore.record.id;
      progress.phase = std::string(kRestoringPhase);
      progress.bytes = unsigned_at(value, "bytes_restored");
      progress.total_bytes = unsigned_at(value, "total_bytes");
      progress.transfers = unsigned_at(value, "files_restored");
      progress.total_transfers = unsigned_at(value, "total_files");
      service->publish_progress(restore.record.id, progress);
    } else if (type == "summary") {
      tally.summary = true;
      tally.files = unsigned_at(value, "files_restored");
      tally.bytes = unsigned_at(value, "bytes_restored");
    }
  };
  // The answer is a plain line that restic's error lines do not keep.
  call.on_error_line = [&tally](std::string_view line) {
    if (line.find(kUnknownIdAnswer) != line.npos) tally.unknown_id = true;
  };
  return engines::run_restic(restore.env, std::move(call));
}

}  // namespace

// Both sides are put into restic's path form before they are compared. With "/data/docs" saved,
// "/data/docs/2020" passes and the parent "/data" does not. A root that normalizing would change
// is refused and not repaired, so "/data/docs/../x" cannot pass by its beginning.
bool is_snapshot_folder(std::string_view root, const std::vector<std::string>& paths) {
  const std::string folder = engines::restic_snapshot_path(root);
  if (!folder.starts_with('/') || records::normal_path(folder) != folder) return false;
  return std::ranges::any_of(paths, [&](const std::string& path) {
    return records::is_same_or_inside(engines::restic_snapshot_path(path), folder);
  });
}

std::string restored_folder(std::string_view target, const std::optional<std::string>& root) {
  // A target "/mnt/out/" with the root "/data/docs" becomes "/mnt/out/data/docs". The trimming
  // stops at a single character, so the target "/" survives it.
  std::string folder(target);
  while (folder.size() > 1 && folder.ends_with('/')) folder.pop_back();
  if (!root) return folder;
  const std::string inside = engines::restic_snapshot_path(*root);
  // The root of the snapshot adds no path of its own, so the files lie directly in the target.
  if (inside == "/") return folder;
  // Emptied before joining, so that the root "/data" gives "/data" and not "//data".
  if (folder == "/") folder.clear();
  return folder + inside;
}

// The id "ab12cd34" with the root "/data/docs" ends the list as "ab12cd34:/data/docs"; without a
// root the id stands alone. "--verify" makes restic check the written files, which the word
// "verified" in the success message relies on, and "--no-lock" lets it read the repository without
// placing a lock there.
std::vector<std::string> snapshot_restore_arguments(const std::string& snapshot_id,
                                                    const std::optional<std::string>& root, const std::string& target) {
  std::string snapshot = snapshot_id;
  if (root) snapshot += ":" + engines::restic_snapshot_path(*root);
  return {"restore", "--target", target, "--json", "--verify", "--no-lock", "--", std::move(snapshot)};
}

std::string snapshot_restored_message(std::uint64_t files, std::uint64_t bytes, std::string_view target) {
  return fmt::format("Restored and verified {} file(s) ({}) into {}.", files, format_size(bytes), target);
}

std::string nothing_in_snapshot_message(const std::optional<std::string>& root) {
  if (root) return fmt::format("Nothing was restored: the folder {} holds no file in this snapshot.", *root);
  return "Nothing was restored: this snapshot holds no file.";
}

std::string backup_restore_snapshot(const records::backup::SnapshotRestoreRequest& request,
                                    const std::shared_ptr<SyncService>& service) {
  // The checks that need nothing but the request come first, then those that open the backup and
  // list its snapshots. The target folder is made only after all of these have passed.
  if (!engines::is_snapshot_id(request.snapshot_id)) throw make_sync_error(kNotASnapshotId);
  const fs::path target(request.target);
  if (!target.is_absolute()) throw make_sync_error(kChooseEmptyFolder);
  // Opened before the target is made, so that no folder is made inside the backup's own.
  auto opened = value_or_throw(open_repository_by_id(*service, request.repository_id));
  // Only a backup kept on this computer has a folder to compare; for another kind of place get_if
  // gives null and the test is skipped.
  if (const auto* local = std::get_if<records::LocalPlace>(&opened.repository.place.place);
      local && records::local_folders_overlap(local->path, request.target)) {
    throw make_sync_error(kRestoreIntoBackup);
  }
  if (request.root) {
    // A folder the snapshot does not hold would restore nothing, and "complete".
    const auto snapshots = value_or_throw(engines::list_snapshots(opened.env, std::nullopt));
    // The request may carry a shortened id, so a listed id that begins with it matches as well.
    const auto snapshot = std::ranges::find_if(snapshots, [&](const records::backup::Snapshot& s) {
      return s.id == request.snapshot_id || s.id.starts_with(request.snapshot_id);
    });
    if (snapshot == snapshots.end()) throw make_sync_error(kNotASnapshotId);
    if (!is_snapshot_folder(*request.root, snapshot->paths)) throw make_sync_error(kRootNotInSnapshot);
  }
  std::error_code ec;
  // A folder that already exists is no error for create_directories, so `ec` here means that the
  // target cannot be used.
  fs::create_directories(target, ec);
  if (ec) throw AppError::from_io(ec);
  fs::directory_iterator entries(target, ec);
  if (ec) throw AppError::from_io(ec);
  // Equal to the end iterator means not a single entry, hidden ones and subfolders included. The
  // count made when restic prints no summary depends on this too, since it takes each regular file
  // below the target as restored.
  if (entries != fs::directory_iterator()) throw make_sync_error(kRestoreFolderNotEmpty);

  SnapshotRestore restore;
  restore.env = std::move(opened.env);
  restore.snapshot_id = request.snapshot_id;
  restore.root = request.root;
  restore.target = request.target;
  RunRecord& record = restore.record;
  record.id = random_uuid_v4();
  record.name = fmt::format("Restore {} (snapshot {})", opened.repository.name,
                            engines::short_snapshot_id(request.snapshot_id));
  record.trigger = records::RunTrigger::Restore;
  record.started_at = unix_now();
  record.status = RunStatus::Running;
  record.message = std::string(kRestoringMessage);
  {
    // The record is stored before the run is registered, so a save that fails throws while no
    // running entry exists yet. The enclosing block gives the store lock back before the
    // registration.
    auto store = service->lock_sync_store();
    value_or_throw(store_run_record(*store, record));
  }
  auto running = service->try_register_run(record.id, record.id, std::nullopt, std::nullopt);
  if (!running) throw make_sync_error("This restore is already running.");
  // The handle travels with the job: restic is run with its cancel token, and finish_restore
  // receives it at the end.
  restore.running = std::move(*running);
  service->emit_sync_changed();
  // Copied before the move below, because `record` refers into `restore` and its id goes along
  // into the job.
  const std::string run_id = record.id;
  // The shared pointer keeps the closure copyable whatever the job holds. The closure moves the
  // content out, so it is good for a single run.
  auto job = std::make_shared<SnapshotRestore>(std::move(restore));
  service->host().spawn_task([service, job] { run_snapshot_restore(service, std::move(*job)); });
  return run_id;
}

void run_snapshot_restore(const std::shared_ptr<SyncService>& service, SnapshotRestore restore) {
  records::backup::SyncProgress started;
  started.run_id = restore.record.id;
  started.phase = std::string(kRestoringPhase);
  service->publish_progress(restore.record.id, started);

  RestoreTally tally;
  auto run = restore_call(service, restore, snapshot_restore_arguments(restore.snapshot_id, restore.root, restore.target),
                          tally);
  // Where the files are: the target itself, or below it with the folder's whole path.
  std::string folder = restore.target;
  // Tried again only for a chosen folder. Without a root the argument is the bare id, and an
  // unknown-id answer is then a real failure that another call would not change.
  if (run && restore.root && !run->success && !run->cancelled && tally.unknown_id) {
    // restic 0.14: the folder is chosen by "--include" and restored below the target with its
    // whole path. The folder is one value with its option, never an argument of its own.
    std::vector<std::string> args = {"restore",
                                     "--target",
                                     restore.target,
                                     "--json",
                                     "--verify",
                                     "--no-lock",
                                     "--include=" + engines::restic_snapshot_path(*restore.root),
                                     "--",
                                     restore.snapshot_id};
    run = restore_call(service, restore, std::move(args), tally);
    folder = restored_folder(restore.target, restore.root);
  }

  RunRecord record = restore.record;
  // A stop may surface as a call error or an ordinary failed exit and not as the run's cancelled
  // flag; the branches below use this value to record those as cancelled too. A run that succeeded
  // keeps its success even if a stop was asked for.
  const bool cancel_set = restore.running.cancel_token().stop_requested();
  if (!run) {
    record.status = cancel_set ? RunStatus::Cancelled : RunStatus::Failed;
    record.message = run.error().display();
  } else if (run->cancelled) {
    record.status = RunStatus::Cancelled;
    record.message = std::string(kSnapshotRestoreCancelled);
  } else if (run->success) {
    // Counted from the target and not from `folder`, as both ways of choosing the folder write
    // somewhere below the target.
    if (!tally.summary) tally = count_restored(restore.target);
    record.status = RunStatus::Completed;
    record.copied_files = tally.files;
    record.copied_bytes = tally.bytes;
    record.message = snapshot_restored_message(tally.files, tally.bytes, folder);
    // restic can succeed with nothing to write, for example for a folder that holds only empty
    // folders. Completed would hide that, so status and message are replaced.
    if (tally.files == 0) {
      record.status = RunStatus::Warning;
      record.message = nothing_in_snapshot_message(restore.root);
    }
  } else {
    record.status = cancel_set ? RunStatus::Cancelled : RunStatus::Failed;
    record.message = engines::restic_failure_text(*run, "Restoring");
  }
  record.finished_at = unix_now();

  finish_restore(service, record, restore.running);
}

}  // namespace quelt::syncjobs

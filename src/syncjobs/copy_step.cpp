#include "syncjobs/copy_step.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/linked_stop.hpp"
#include "base/log.hpp"
#include "engines/rclone/run_helpers.hpp"
#include "syncjobs/guard.hpp"
#include "syncjobs/model.hpp"
#include "syncjobs/remote_listing.hpp"

namespace quelt::syncjobs {
namespace {

using records::RunRecord;
using records::RunStatus;
using records::backup::LogLine;

constexpr std::string_view kRunnerLogTarget = "quelt_data_lib::syncjobs::runner";
constexpr std::string_view kCancelledScanning = "Cancelled while scanning.";
constexpr std::string_view kCancelledChecking = "Cancelled while checking.";

struct Step {
  CopyStepRequest& request;
  std::vector<std::string> filters;
  bool destination_is_storage = false;
  // The dry run and the copy compare files by size and checksum ("--checksum"), not by size and
  // modification time (`compare_by_checksum`).
  bool by_checksum = false;
  std::vector<std::string> lines;

  [[nodiscard]] RunRecord finish(RunStatus status, std::string message) const {
    const engines::StepContext context{request.run_id, request.plan.id, request.target.id, request.plan.spec.name,
                                       request.trigger, request.started_at};
    return engines::step_run_record(context, status, std::move(message));
  }
  void progress(std::string_view phase, const records::backup::Stats* stats = nullptr) const {
    report_step_progress(request.progress, request.plan.id, request.run_id, phase, stats);
  }
  [[nodiscard]] bool cancelled() const { return request.engine.cancel.stop_requested(); }
};

std::string_view verb_of(records::Mode mode) { return mode == records::Mode::Mirror ? "sync" : "copy"; }

std::string files_text(std::uint64_t count) { return engines::count_label(count, "file", "files"); }

// The text of a folder on this computer that is not an existing directory (an unplugged drive).
std::optional<std::string> missing_local_folder(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return std::nullopt;
  return fmt::format(
      "Folder {} is not available. If it is on a USB or external drive, connect the drive; the plan runs again at "
      "its next time.",
      path);
}

// The first 4,096 bytes of a sampled file: from the disk for a local source, else through the
// engine; a file that cannot be read is empty content, which the guard does not judge.
std::string read_sample(Step& step, bool local_source, const std::string& relative) {
  if (local_source) {
    return engines::read_file_head(std::filesystem::path(step.request.source_path) / relative);
  }
  auto run = engines::run_engine(step.request.engine,
                                 {"cat", "--head", std::to_string(engines::kFileHeadBytes), "--use-json-log",
                                  engines::join_remote_path(step.request.source_path, relative)},
                                 kSampleReadLimit);
  if (!run || !run->success) return {};
  return std::move(run->stdout_text);
}

std::vector<SampleVerdict> judge_samples(Step& step, const std::vector<std::string>& samples, bool local_source,
                                         bool& cancelled) {
  std::vector<SampleVerdict> verdicts;
  for (const auto& path : samples) {
    if (step.cancelled()) {
      cancelled = true;
      return verdicts;
    }
    const std::string head = read_sample(step, local_source, path);
    verdicts.push_back({path, check_sample_content(path, head)});
  }
  return verdicts;
}

// Above this average size of the source's files, the dry run and the copy of a folder into a
// bucket compare modification times.
constexpr std::uint64_t kChecksumCompareMaxAverage = std::uint64_t{1} << 20;

// How the dry run and the copy tell a changed file into a bucket. The engine compares sizes,
// then modification times; a bucket keeps an object's modification time in its metadata, which
// costs one request per object (10,000 small files: seconds of requests after a listing of a
// tenth of a second). The listing already carries each object's MD5 (its ETag), so comparing
// sizes and checksums needs nothing beyond it: free from a bucket source, and from a folder of
// this computer at the cost of hashing the files, which stays below those requests while the
// files average up to 1 MiB. Larger files keep the time comparison, so an unchanged run of a
// large folder never reads it whole. Both runs compare the same way: the copy copies what the
// guard judged. Only where both sides have checksums.
bool compare_by_checksum(const CopyStepRequest& request, bool destination_is_storage, const ListingSizes& source) {
  if (!destination_is_storage || !request.checksums_comparable) return false;
  if (std::holds_alternative<records::QueltPlace>(request.plan.spec.source)) return true;
  if (!std::holds_alternative<records::LocalSource>(request.plan.spec.source) || source.empty()) return false;
  std::uint64_t bytes = 0;
  for (const auto& [path, size] : source) bytes += size;
  return bytes / source.size() <= kChecksumCompareMaxAverage;
}

// The destination's listing on a thread of its own, beside the source's listing and the dry run:
// none of the three writes, and the destination's mostly waits on the far side. Its run has a
// context of its own: the step's settings (whose files the step's context keeps), no token sinks,
// and a cancel signal that the run's own reaches and that the step raises when it returns without
// taking the listing. Only for contexts without token sinks: two runs that refresh the same
// token at once could each replace it.
class ListingBeside {
 public:
  using Listing = std::expected<std::optional<ListingSizes>, AppError>;

  ListingBeside(const engines::EngineContext& context, std::string path, std::vector<std::string> filters)
      : stop_(context.cancel),
        context_{context.engine, {context.settings.env, context.settings.config, {}}, {}, stop_.token()},
        thread_([this, path = std::move(path), filters = std::move(filters)] {
          listing_ = list_remote_files(context_, path, filters, true);
        }) {}
  ListingBeside(const ListingBeside&) = delete;
  ListingBeside& operator=(const ListingBeside&) = delete;
  ~ListingBeside() { stop_.request_stop(); }

  // Waits for the listing.
  Listing take() {
    thread_.join();
    return std::move(listing_);
  }

 private:
  LinkedStop stop_;
  engines::EngineContext context_;
  Listing listing_;
  std::jthread thread_;
};

std::vector<std::string> copy_arguments(const Step& step, bool archiving, const std::string& archive_folder,
                                        const records::GuardReport& report) {
  const auto& request = step.request;
  std::vector<std::string> args{std::string(verb_of(request.target.mode)), request.source_path,
                                request.destination_path};
  args.insert(args.end(), step.filters.begin(), step.filters.end());
  for (const auto* arg : {"--use-json-log", "--log-level", "INFO", "--stats", "2s", "--stats-log-level", "INFO",
                          "--fast-list", "--retries", "3", "--low-level-retries", "10"}) {
    args.emplace_back(arg);
  }
  if (request.target.skip_existing) args.emplace_back("--ignore-existing");
  if (step.by_checksum) args.emplace_back("--checksum");
  if (archiving) {
    args.emplace_back("--backup-dir");
    args.push_back(archive_folder);
  }
  if (request.target.mode == records::Mode::Mirror) {
    args.emplace_back("--max-delete");
    args.push_back(
        std::to_string(max_delete_count(report, request.approved_report, archiving, step.destination_is_storage)));
  }
  if (request.target.bandwidth_kib > 0) {
    args.emplace_back("--bwlimit");
    args.push_back(fmt::format("{}k", request.target.bandwidth_kib));
  }
  return args;
}

// Verification of the copied files: the count of mismatches, or why the check could not be done.
std::expected<std::uint64_t, std::string> verify_copy(Step& step, const std::vector<std::string>& copied) {
  auto file = write_path_list(step.request.engine.engine, copied);
  if (!file) return std::unexpected(file.error().display());
  std::vector<std::string> args{"check",
                                step.request.source_path,
                                step.request.destination_path,
                                "--one-way",
                                // The raw form reads every line as a path: "#notes.txt" and names
                                // with outer blanks are checked, not taken as comments or trimmed.
                                "--files-from-raw",
                                file->path().string(),
                                "--use-json-log",
                                "--log-level",
                                "NOTICE"};
  if (!step.request.checksums_comparable) args.emplace_back("--size-only");
  std::uint64_t mismatches = 0;
  auto run = engines::run_engine(step.request.engine, std::move(args), std::nullopt, [&](const LogLine& line) {
    if (records::backup::is_error_level(line.level) && line.object && !line.object->empty()) ++mismatches;
  });
  if (!run) return std::unexpected(run.error().display());
  if (run->success || mismatches > 0) return mismatches;
  return std::unexpected(engines::engine_failure_text(*run, "Verification"));
}

// Removes the archive folders of runs that started more than 30 days before this one. Failures
// are only logged: they never change the run's outcome.
void expire_archives(Step& step, const std::string& archive_root) {
  const auto log = log::get(kRunnerLogTarget);
  auto listing = engines::run_engine(step.request.engine, {"lsf", "--dirs-only", "--use-json-log", archive_root},
                                     kArchiveListingLimit);
  if (!listing) {
    log->warn("Could not expire old archives: {}", listing.error().display());
    return;
  }
  // The archive root does not exist yet, or cannot be listed now: nothing to expire.
  if (!listing->success) return;
  const std::int64_t cutoff = step.request.started_at - kArchiveKeepSeconds;
  std::string_view rest = listing->stdout_text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    while (line.ends_with('/')) line.remove_suffix(1);
    const auto stamp = engines::parse_archive_folder_name(line);
    if (!stamp || *stamp >= cutoff) continue;
    const std::string folder = engines::join_remote_path(archive_root, line);
    auto removal = engines::run_engine(step.request.engine, {"purge", "--use-json-log", folder}, kArchiveRemovalLimit);
    if (!removal) {
      log->warn("{}", removal.error().display());
    } else if (!removal->success) {
      log->warn("{}", engines::engine_failure_text(*removal, fmt::format("Removing {}", folder)));
    }
  }
}

RunRecord run_step(Step& step) {
  auto& request = step.request;
  const auto* local_source = std::get_if<records::LocalSource>(&request.plan.spec.source);

  // 1. Unplugged drives: skipped before the engine is asked anything.
  if (local_source) {
    if (auto missing = missing_local_folder(local_source->path)) {
      return step.finish(RunStatus::Skipped, std::move(*missing));
    }
  }
  if (const auto* local = std::get_if<records::LocalPlace>(&request.target.destination)) {
    if (auto missing = missing_local_folder(local->path)) return step.finish(RunStatus::Skipped, std::move(*missing));
  }

  // 2-5. The two listings; the destination's runs beside the source's and the dry run (after
  // the source's when a remote refreshes a token).
  step.filters = engines::filter_args(request.plan.spec.include, request.plan.spec.exclude);
  step.destination_is_storage = std::holds_alternative<records::QueltPlace>(request.target.destination);
  step.progress("Scanning");
  std::optional<ListingBeside> beside;
  if (request.engine.sinks.empty()) beside.emplace(request.engine, request.destination_path, step.filters);
  auto source = list_remote_files(request.engine, request.source_path, step.filters, false);
  if (!source) return step.finish(RunStatus::Failed, source.error().display());
  if (!*source) return step.finish(RunStatus::Cancelled, std::string(kCancelledScanning));
  ListingBeside::Listing destination;
  if (!beside) {
    destination = list_remote_files(request.engine, request.destination_path, step.filters, true);
    if (!destination) return step.finish(RunStatus::Failed, destination.error().display());
    if (!*destination) return step.finish(RunStatus::Cancelled, std::string(kCancelledScanning));
  }

  // 6. The dry run (the destination's listing taken after it).
  step.progress("Checking");
  PlannedChanges planned;
  std::vector<std::string> dry_run{std::string(verb_of(request.target.mode)),
                                   request.source_path,
                                   request.destination_path,
                                   "--dry-run",
                                   "--fast-list",
                                   "--use-json-log",
                                   "--log-level",
                                   "NOTICE"};
  dry_run.insert(dry_run.end(), step.filters.begin(), step.filters.end());
  if (request.target.skip_existing) dry_run.emplace_back("--ignore-existing");
  step.by_checksum = compare_by_checksum(request, step.destination_is_storage, **source);
  if (step.by_checksum) dry_run.emplace_back("--checksum");
  auto checked = engines::run_engine(request.engine, std::move(dry_run), std::nullopt,
                                     [&](const LogLine& line) { engines::note_dry_run_line(planned, line); }, false);
  // The destination's failure comes first, as when it was listed before the dry run.
  if (beside) {
    destination = beside->take();
    if (!destination) return step.finish(RunStatus::Failed, destination.error().display());
    if (!*destination) return step.finish(RunStatus::Cancelled, std::string(kCancelledChecking));
  }
  if (!checked) return step.finish(RunStatus::Failed, checked.error().display());
  if (checked->cancelled) return step.finish(RunStatus::Cancelled, std::string(kCancelledChecking));
  if (!checked->success) {
    return step.finish(RunStatus::Failed, engines::engine_failure_text(*checked, "Checking changes"));
  }

  // 7-8. Samples and the guard.
  bool cancelled = false;
  const auto verdicts =
      judge_samples(step, choose_copy_samples(planned, **destination), local_source != nullptr, cancelled);
  if (cancelled) return step.finish(RunStatus::Cancelled, std::string(kCancelledChecking));
  const bool mirror = request.target.mode == records::Mode::Mirror;
  const auto report = assess_planned_changes(
      {request.previous_source_bytes, planned, **source, **destination, request.plan.spec.guard, mirror, verdicts});

  // 9-10. Stop before writing, or nothing to write.
  if (report.blocked && !request.approved_report) {
    auto record = step.finish(RunStatus::Blocked, std::string(kGuardBlockedMessage));
    record.guard = report;
    return record;
  }
  if (planned.copies.empty() && planned.deletes.empty()) {
    auto record = step.finish(RunStatus::Completed, std::string(kNothingToCopyMessage));
    record.guard = report;
    return record;
  }

  // 11-12. The copy.
  const bool archiving = report.updated_files + report.deleted_files > 0 &&
                         !(step.destination_is_storage && request.destination_versioning_enabled);
  const std::string stamp = engines::archive_folder_name(request.started_at);
  const std::string archive_root = engines::join_remote_path(request.destination_path, engines::kArchiveFolder);
  const std::string archive_folder = engines::join_remote_path(archive_root, stamp);
  // rclone 1.60 writes no size on its "Copied" lines: the dry run's size of the path stands in.
  std::unordered_map<std::string_view, std::uint64_t> planned_sizes;
  planned_sizes.reserve(planned.copies.size());
  std::uint64_t planned_bytes = 0;
  for (const auto& [path, size] : planned.copies) {
    planned_sizes.emplace(path, size);
    planned_bytes += size;
  }

  step.progress("Copying");
  engines::CopyTally tally;
  auto copied = engines::run_engine(
      request.engine, copy_arguments(step, archiving, archive_folder, report), std::nullopt,
      [&](const LogLine& line) {
        if (line.stats) {
          // rclone's totals grow as its checkers queue the files, so its first lines count a
          // part of the copy; the dry run's count and size of the copies are the least total.
          records::backup::Stats stats = *line.stats;
          stats.total_bytes = std::max(stats.total_bytes, planned_bytes);
          stats.total_transfers = std::max<std::uint64_t>(stats.total_transfers, planned.copies.size());
          step.progress("Copying", &stats);
          return;
        }
        if (!line.size && line.object && !line.msg.starts_with("Copied (server-side copy)") &&
            (line.msg.starts_with("Copied") || line.msg.starts_with("Multi-thread Copied"))) {
          if (const auto it = planned_sizes.find(*line.object); it != planned_sizes.end()) {
            LogLine sized = line;
            sized.size = static_cast<std::int64_t>(it->second);
            engines::note_copy_line(tally, sized);
            return;
          }
        }
        engines::note_copy_line(tally, line);
      },
      false);
  if (!copied) return step.finish(RunStatus::Failed, copied.error().display());

  const auto finish_copy = [&](RunStatus status, std::string message) {
    auto record = step.finish(status, std::move(message));
    record.copied_files = tally.copied_files;
    record.copied_bytes = tally.copied_bytes;
    record.archived_files = tally.archived_files;
    record.deleted_files = tally.deleted_files;
    record.errors = copied->recent_errors.size();
    record.guard = report;
    return record;
  };
  if (copied->cancelled) {
    return finish_copy(RunStatus::Cancelled,
                       fmt::format("Cancelled after copying {}. Files already copied stay at the destination.",
                                   files_text(tally.copied_files)));
  }
  if (!copied->success) return finish_copy(RunStatus::Failed, engines::engine_failure_text(*copied, "Copying"));

  RunStatus status = RunStatus::Completed;
  step.lines.push_back(fmt::format("Copied {} ({}).", files_text(tally.copied_files), format_size(tally.copied_bytes)));

  // 13. Where the replaced and deleted files went.
  if (tally.archived_files > 0 || tally.deleted_files > 0) {
    if (archiving) {
      step.lines.push_back(fmt::format("{} replaced or deleted file(s) kept in {}/{} for 30 days.",
                                       tally.archived_files, engines::kArchiveFolder, stamp));
    } else if (step.destination_is_storage) {
      step.lines.push_back(fmt::format("{} replaced or deleted file(s) kept as old versions in the bucket.",
                                       tally.archived_files + tally.deleted_files));
    }
  }

  // 14. The one-way check of what was copied.
  std::uint64_t mismatches = 0;
  if (!tally.copied_names.empty()) {
    step.progress("Verifying");
    auto verified = verify_copy(step, tally.copied_names);
    if (!verified) {
      status = RunStatus::Warning;
      step.lines.push_back(fmt::format("Could not verify the copy: {}", verified.error()));
    } else if (*verified > 0) {
      status = RunStatus::Warning;
      mismatches = *verified;
      step.lines.push_back(
          fmt::format("{} did not match after copying; they will be copied again next run.", files_text(mismatches)));
    } else {
      step.lines.push_back("Verified.");
    }
  }

  // 15. Old archives.
  if (!(step.destination_is_storage && request.destination_versioning_enabled)) expire_archives(step, archive_root);

  std::string message;
  for (const auto& line : step.lines) {
    if (!message.empty()) message.push_back(' ');
    message += line;
  }
  auto record = finish_copy(status, std::move(message));
  record.verify_mismatches = mismatches;
  return record;
}

}  // namespace

std::expected<engines::TempFile, AppError> write_path_list(const engines::SyncEngine& engine,
                                                           const std::vector<std::string>& paths) {
  std::string list;
  for (const auto& path : paths) {
    if (!list.empty()) list.push_back('\n');
    list += path;
  }
  return engines::write_private_temp_file(engine.run_folder, "verify-", "", list);
}

std::uint64_t max_delete_count(const records::GuardReport& report, const std::optional<records::GuardReport>& approved,
                               bool archiving, bool bucket_archive) {
  const auto changes = [&](const records::GuardReport& r) {
    if (!archiving) return r.deleted_files;
    return r.deleted_files * (bucket_archive ? 2 : 1) + r.updated_files;
  };
  std::uint64_t n = changes(report);
  if (approved) n = std::max(n, changes(*approved));
  return n + n / 10 + 10;
}

void report_step_progress(const ProgressSink& sink, const std::string& plan_id, const std::string& run_id,
                          std::string_view phase, const records::backup::Stats* stats) {
  if (!sink) return;
  if (stats) {
    sink(records::backup::progress_of_stats(plan_id, run_id, std::string(phase), *stats));
  } else {
    sink(records::backup::SyncProgress{plan_id, run_id, std::string(phase)});
  }
}

void report_cleaning_up(const ProgressSink& sink, const std::string& plan_id, const std::string& run_id) {
  report_step_progress(sink, plan_id, run_id, "Cleaning up");
}

RunRecord run_copy_step(CopyStepRequest request) {
  Step step{request, {}, false, false, {}};
  return run_step(step);
}

}  // namespace quelt::syncjobs

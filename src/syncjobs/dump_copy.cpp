#include "syncjobs/dump_copy.hpp"

#include <system_error>

#include <fmt/format.h>

#include "base/log.hpp"
#include "engines/dbtools/names.hpp"
#include "engines/rclone/run_helpers.hpp"
#include "records/backup/helper_output.hpp"
#include "syncjobs/copy_step.hpp"
#include "syncjobs/remotes.hpp"
#include "syncjobs/service.hpp"

namespace quelt::syncjobs {
namespace {

namespace fs = std::filesystem;
using records::RunRecord;
using records::RunStatus;
using records::backup::LogLine;


struct Uploaded {
  std::string name;
  std::string relative;
};

std::vector<std::string> dump_copy_arguments(const std::string& from, const std::string& to, std::uint32_t bandwidth_kib) {
  std::vector<std::string> args{"copy",  from,         to,   "--use-json-log", "--log-level", "INFO", "--stats",
                                "2s",    "--stats-log-level", "INFO", "--retries", "3", "--low-level-retries", "10",
                                "--no-traverse"};
  if (bandwidth_kib > 0) {
    args.emplace_back("--bwlimit");
    args.push_back(fmt::format("{}k", bandwidth_kib));
  }
  return args;
}

std::vector<std::string> listing_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Each database folder cut down to the newest `keep` dumps; answers how many were removed.
std::uint64_t remove_expired_dumps(engines::EngineContext& context, const std::string& destination,
                                   const std::vector<Uploaded>& uploaded, std::uint32_t keep) {
  std::uint64_t removed = 0;
  for (const auto& entry : uploaded) {
    const std::string folder = engines::join_remote_path(destination, entry.name);
    auto listing = engines::run_engine(context, {"lsf", "--files-only", "--use-json-log", folder}, kDumpListingLimit);
    if (!listing || !listing->success) continue;
    for (const auto& file : engines::expired_dumps(listing_lines(listing->stdout_text), entry.name, keep)) {
      const std::string path = engines::join_remote_path(folder, file);
      auto deleted = engines::run_engine(context, {"deletefile", "--use-json-log", path}, kDumpRemovalLimit);
      if (!deleted) {
        log::get(log::targets::kSyncjobs)->warn("Removing {}: {}", path, deleted.error().display());
      } else if (deleted->success) {
        ++removed;
      } else {
        log::get(log::targets::kSyncjobs)->warn("{}", engines::engine_failure_text(*deleted, fmt::format("Removing {}", path)));
      }
    }
  }
  return removed;
}

// Takes this run's dumps off the destination again: a cancelled or failed copy can leave cut files
// under their dated names, a failed check files that do not match, and either would pass for a
// dump in a later run, count toward `keep` and cost an older good dump. One "delete" of exactly
// these names (missing ones are no error), without the run's cancel signal, since a cancel is one
// reason it runs. The list of names is a private file of the engine's run folder ("run-", swept at
// start like the run configurations). Answers the line that tells the run's record what became of
// them (empty when nothing was uploaded), so a warning never leaves "Copied" standing alone for
// files that are gone, nor hides files that could not be taken off.
std::string remove_unverified_dumps(engines::EngineContext& context, const std::string& destination,
                                    const std::vector<Uploaded>& uploaded) {
  if (uploaded.empty()) return {};
  std::string names;
  for (const auto& entry : uploaded) names += entry.relative + "\n";
  std::string failure;
  if (auto list = engines::write_private_temp_file(context.engine.run_folder, "run-", kUnverifiedListSuffix, names);
      !list) {
    failure = fmt::format("Could not remove this run's unverified dumps: {}", list.error().display());
  } else {
    context.cancel = {};
    auto deleted = engines::run_engine(
        context, {"delete", destination, "--files-from-raw", list->path().string(), "--use-json-log"},
        kDumpRemovalLimit);
    if (!deleted) {
      failure = fmt::format("Could not remove this run's unverified dumps: {}", deleted.error().display());
    } else if (!deleted->success) {
      failure = engines::engine_failure_text(*deleted, "Removing this run's unverified dumps");
    }
  }
  if (!failure.empty()) {
    log::get(log::targets::kSyncjobs)->warn("{}", failure);
    return failure;
  }
  const std::string line = fmt::format("Removed this run's {} unverified dump(s) from {}.", uploaded.size(),
                                       engines::local_remote_path(destination));
  log::get(log::targets::kSyncjobs)->info("{}", line);
  return line;
}

std::string joined_texts(const std::vector<std::string>& lines) {
  std::string message;
  for (const auto& line : lines) {
    if (!message.empty()) message.push_back(' ');
    message += line;
  }
  return message;
}

}  // namespace

RunRecord copy_dumps(RunReporter& reporter, const DumpSet& set) {
  const auto& target = reporter.target();
  auto engine = engines::open_sync_engine(reporter.service().data_dir());
  if (!engine) return reporter.finish_run_with_status(RunStatus::Failed, engine.error().display());
  auto resolved = resolve_destination_remote(reporter.service(), *engine, "dst", target.destination, true);
  if (!resolved) return reporter.finish_run_with_status(RunStatus::Failed, resolved.error().display());
  const std::string destination = resolved->path;
  engines::EngineContext context;
  context.engine = std::move(*engine);
  context.settings = std::move(resolved->section);
  if (resolved->token_sink) context.sinks.push_back(std::move(*resolved->token_sink));
  context.cancel = reporter.cancel_token();

  // The upload folder: one subfolder per database, each dump under its dated name.
  const fs::path upload = set.folder / kUploadFolder;
  std::vector<Uploaded> uploaded;
  std::uint64_t bytes = 0;
  for (const auto& file : set.files) {
    const std::string upload_name = engines::dump_file_name(file.name, reporter.started_at(), file.kind);
    std::error_code ec;
    fs::create_directories(upload / file.name, ec);
    if (!ec) fs::rename(file.path, upload / file.name / upload_name, ec);
    if (ec) {
      return reporter.finish_run_with_status(RunStatus::Failed,
                                             fmt::format("Could not prepare the dumps: {}", ec.message()));
    }
    uploaded.push_back({file.name, fmt::format("{}/{}", file.name, upload_name)});
    bytes += file.size;
  }

  reporter.set_run_stage("Copying");
  std::uint64_t copy_lines = 0;
  const ProgressSink progress = reporter.progress_sink();
  auto copied = engines::run_engine(
      context, dump_copy_arguments(upload.string(), destination, target.bandwidth_kib), std::nullopt,
      [&](const LogLine& line) {
        if (line.stats) {
          report_step_progress(progress, reporter.plan_id(), reporter.run_id(), "Copying", &*line.stats);
        } else if (line.msg.starts_with("Copied") || line.msg.starts_with("Multi-thread Copied")) {
          ++copy_lines;
        }
      },
      false);
  if (!copied) return reporter.finish_run_with_status(RunStatus::Failed, copied.error().display());
  if (copied->cancelled) {
    remove_unverified_dumps(context, destination, uploaded);
    return reporter.finish_run_with_status(RunStatus::Cancelled, "Cancelled while copying the dumps.");
  }
  if (!copied->success) {
    remove_unverified_dumps(context, destination, uploaded);
    return reporter.finish_run_with_status(RunStatus::Failed,
                                           engines::engine_failure_text(*copied, "Copying the dumps"));
  }

  RunStatus status = RunStatus::Completed;
  std::vector<std::string> lines{fmt::format("Copied {} dump file(s) to {}.", set.files.size(),
                                             engines::local_remote_path(destination))};
  reporter.set_run_stage("Verifying");
  std::uint64_t mismatch_lines = 0;
  std::vector<std::string> check_args{"check", upload.string(), destination, "--one-way", "--use-json-log",
                                      "--log-level", "NOTICE"};
  if (!resolved->compares_hashes) check_args.emplace_back("--size-only");
  auto checked = engines::run_engine(
      context, std::move(check_args), std::nullopt,
      [&](const LogLine& line) {
        if (line.object && records::backup::is_error_level(line.level)) ++mismatch_lines;
      },
      false);
  std::uint64_t mismatches = 0;
  bool verified = false;
  if (!checked) {
    status = RunStatus::Warning;
    lines.push_back(fmt::format("Could not verify the copy: {}", checked.error().display()));
  } else if (checked->success) {
    verified = true;
    lines.emplace_back("Verified.");
  } else {
    status = RunStatus::Warning;
    mismatches = std::max<std::uint64_t>(mismatch_lines, 1);
    lines.emplace_back("Some dumps did not match after copying; they are made again next run.");
  }

  // Older dumps go only once this run's copy is known to be whole; an unverified copy goes itself.
  if (!verified) {
    if (auto removal = remove_unverified_dumps(context, destination, uploaded); !removal.empty()) {
      lines.push_back(std::move(removal));
    }
  }
  if (verified && !reporter.cancel_requested()) {
    reporter.set_run_stage("Cleaning up");
    if (const auto removed = remove_expired_dumps(context, destination, uploaded, target.keep); removed > 0) {
      lines.push_back(fmt::format("Removed {} old dump(s), keeping the newest {} of each database.", removed,
                                  target.keep));
    }
  }

  auto record = reporter.finish_run_with_status(status, joined_texts(lines));
  record.copied_files = std::max<std::uint64_t>(copy_lines, set.files.size());
  record.copied_bytes = bytes;
  record.verify_mismatches = mismatches;
  return record;
}

}  // namespace quelt::syncjobs

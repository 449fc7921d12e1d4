/*
 * Counts what rclone's log lines report and builds the arguments, names, messages and records
 * around a run. The two `note_` functions take one parsed line at a time and add it to a tally the
 * caller owns. For a copy the order of lines matters, because a deletion is judged by the names
 * recorded before it. The archive folder ties the rest together: `filter_args` keeps it out of the
 * transfer, and one shared format both writes and reads the names of its dated folders.
 */
#include "engines/rclone/run_helpers.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <system_error>

#include "base/text.hpp"
#include "base/utc_stamp.hpp"

namespace quelt::engines {
namespace {

// Written and parsed with the same text: after a change, `parse_archive_folder_name` would no
// longer recognise folders named before it.
constexpr std::string_view kArchiveNameFormat = "%Y-%m-%d_%H%M%S";

}  // namespace

void note_dry_run_line(DryRunChanges& changes, const records::backup::LogLine& line) {
  if (!line.object || !line.skipped) return;
  if (*line.skipped == "delete") {
    changes.deletes.push_back(*line.object);
  } else if (*line.skipped == "copy") {
    // A negative size must not reach the cast, which would turn -1 into the largest 64-bit number.
    const std::uint64_t size = line.size && *line.size > 0 ? static_cast<std::uint64_t>(*line.size) : 0;
    changes.copies.emplace_back(*line.object, size);
  }
}

void note_copy_line(CopyTally& tally, const records::backup::LogLine& line) {
  if (!line.object || line.msg.size() <= 5) return;
  const std::string_view msg = line.msg;
  const std::string& name = *line.object;
  // The server-side messages are tested before the general "Copied" below, which would match the
  // first of them too and count an archived file as copied.
  if (msg.starts_with("Copied (server-side copy)")) {
    ++tally.archived_files;
    tally.server_side_names.insert(name);
  } else if (msg.starts_with("Moved (server-side)")) {
    ++tally.archived_files;
  } else if (msg == "Deleted") {
    // Copying and then deleting "a.txt" is one archiving, so it ends as archived 1, deleted 0.
    // This relies on the copy's line coming first.
    if (!tally.server_side_names.contains(name)) ++tally.deleted_files;
  } else if (msg.starts_with("Copied") || msg.starts_with("Multi-thread Copied")) {
    ++tally.copied_files;
    if (line.size && *line.size > 0) tally.copied_bytes += static_cast<std::uint64_t>(*line.size);
    if (msg.find("replaced existing") != std::string_view::npos) ++tally.archived_files;
    // The counters go on past the limit, so `copied_files` can be larger than the number of names.
    if (tally.copied_names.size() < kMaxCopiedNames) tally.copied_names.push_back(name);
  }
}

std::vector<std::string> filter_args(const std::vector<std::string>& includes,
                                     const std::vector<std::string>& excludes) {
  // rclone uses the first rule that matches, so this one stands first and no pattern of the plan
  // can bring the archive back. For the same reason excludes win over includes.
  std::vector<std::string> args{"--filter", fmt::format("- /{}/**", kArchiveFolder)};
  for (const auto& pattern : excludes) {
    args.emplace_back("--filter");
    args.push_back(fmt::format("- {}", trim_unicode_whitespace(pattern)));
  }
  for (const auto& pattern : includes) {
    args.emplace_back("--filter");
    args.push_back(fmt::format("+ {}", trim_unicode_whitespace(pattern)));
  }
  // rclone takes a file that matches no rule, so includes alone would leave nothing out.
  if (!includes.empty()) {
    args.emplace_back("--filter");
    args.emplace_back("- **");
  }
  return args;
}

std::string archive_folder_name(std::int64_t unix_seconds) { return utc_stamp(unix_seconds, kArchiveNameFormat); }

std::optional<std::int64_t> parse_archive_folder_name(std::string_view name) {
  while (name.ends_with('/')) name.remove_suffix(1);
  return parse_utc_stamp(name, kArchiveNameFormat);
}

std::string local_remote_path(std::string_view path) {
  if (path.starts_with("src:") || path.starts_with("dst:")) {
    // Both prefixes are four characters long. "src:docs/a" and "src:/docs/a" both become
    // "/docs/a", and "dst:" alone becomes "/".
    std::string_view rest = path.substr(4);
    while (rest.starts_with('/')) rest.remove_prefix(1);
    return fmt::format("/{}", rest);
  }
  return std::string(path);
}

std::optional<std::string> missing_folder_text(const records::Place& place) {
  const auto* local = std::get_if<records::LocalPlace>(&place);
  if (local == nullptr) return std::nullopt;
  std::error_code ec;
  // With `ec` a failed look-up does not throw but counts as not existing, so it gives the message
  // as well.
  if (std::filesystem::exists(local->path, ec)) return std::nullopt;
  return fmt::format(
      "Folder {} is not available. If it is on a USB or external drive, connect the drive; the plan runs again at its "
      "next time.",
      local->path);
}

std::string read_file_head(const std::filesystem::path& path) {
  // `O_NONBLOCK` keeps the open from waiting forever on a named pipe that has no writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  std::string head(kFileHeadBytes, '\0');
  ssize_t n = -1;
  // Only a read interrupted by a signal is repeated. One successful read is enough, even if it
  // brings fewer bytes than asked for.
  while ((n = ::read(fd, head.data(), head.size())) < 0 && errno == EINTR) {
  }
  ::close(fd);
  if (n < 0) return {};
  // Cuts off the zero bytes that filled the buffer beyond what was read; an empty file gives an
  // empty text.
  head.resize(static_cast<std::size_t>(n));
  return head;
}

std::string count_label(std::uint64_t count, std::string_view singular, std::string_view plural) {
  return fmt::format("{} {}", count, count == 1 ? singular : plural);
}

records::RunRecord step_run_record(const StepContext& context, records::RunStatus status, std::string message) {
  records::RunRecord record;
  record.id = context.run_id;
  record.job_id = context.plan_id;
  record.target_id = context.target_id;
  record.name = context.plan_name;
  record.trigger = context.trigger;
  record.started_at = context.started_at;
  record.finished_at =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  record.status = status;
  record.message = std::move(message);
  return record;
}

}  // namespace quelt::engines

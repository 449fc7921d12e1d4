#pragma once
// One run of a database tool: its dump file written by the tool itself (pg_dump's custom format
// and mongodump's archive, which the tools compress themselves) or its standard output streamed
// into the file (through gzip level 6 when asked), or standard output captured up to 4 MiB; its
// error output cleaned of noise with the last 20 lines kept, the run's cancel signal and a time
// limit raced (either ends the tool's whole process group), and the message of a run that failed.
//
// Locks: none. Threads: `run_database_tool` blocks the calling thread, which reads standard
// output and writes the file when the tool does not; standard error is read on the process
// layer's error thread.
//
// Files: a dump file is created owner-only (0600) before the tool starts, also one the tool
// writes itself (the tool truncates it and keeps its mode); a run that is cancelled, times out or
// fails to write leaves a partial file behind for its caller to remove.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"
#include "engines/process/child_process.hpp"

namespace quelt::engines {

/// The output file is written through a buffer of this size.
inline constexpr std::size_t kDumpWriteBuffer = 8 * 1024;
/// Captured output stops growing once it holds this much (the piece that crosses it is kept).
inline constexpr std::size_t kMaxCapturedOutput = 4 * 1024 * 1024;
/// Error-output lines kept of one run.
inline constexpr std::size_t kMaxToolLines = 20;
/// The gzip level of dump files this program compresses.
inline constexpr int kDumpGzipLevel = 6;
/// The limit of one dump (and of one SQL Server backup).
inline constexpr std::chrono::seconds kDumpTimeLimit{43'200};

inline constexpr std::string_view kWriteFailedPrefix = "could not write the dump: ";
inline constexpr std::string_view kToolTimedOutLine = "the tool did not finish in time";

/// The dump file of a run: where the tool's standard output goes, or the file that the tool
/// itself writes (its path is on the tool's command line).
struct ToolOutput {
  std::filesystem::path path;
  /// Standard output compressed on its way into the file.
  bool gzip = false;
  /// The tool writes `path` itself: the run only creates it owner-only first and reads nothing
  /// of standard output into it.
  bool tool_writes = false;
};

/// How one tool run ended.
struct ToolRun {
  /// Standard output as UTF-8 (bad bytes replaced) without an output file; at most about 4 MiB.
  std::string output;
  /// The last cleaned error lines, then the lines the run added itself.
  std::vector<std::string> lines;
  /// Bytes of standard output written to the file (before compression); 0 when the tool writes
  /// the file itself.
  std::uint64_t written = 0;
  std::optional<int> exit_code;
  bool cancelled = false;
  bool timed_out = false;
  /// Exit code 0, neither cancelled nor timed out, and the dump file intact.
  bool success = false;
};

/// The cleaned form of one error-output line, or none for noise: blank lines; lines that (in
/// lower case) begin with "mysqldump: [warning] using a password", "pg_dump: reading",
/// "pg_dump: dumping" or "processed ", or hold "deprecated", "done dumping", "percent
/// processed", "% complete", or both "writing" and "documents". Otherwise the trimmed line
/// without its leading "pg_dump: error: ", "psql: error: ", "mysqldump: " and "mysql: ".
std::optional<std::string> clean_tool_line(std::string_view line);

/// False when a kept line begins with "could not write the dump".
bool dump_file_intact(const std::vector<std::string>& lines);

/// "{label} was cancelled." for a cancelled run, else "{label} failed: {last line}", or
/// "{label} failed." when no line was kept.
std::string dump_tool_failure_text(std::string_view label, const ToolRun& run);

/// Runs `command` (from `database_tool_command`, with its arguments and environment) to its end,
/// under `time_limit` and `cancel`, standard output into `output` (or `output` written by the
/// tool) or captured. `Sync` "Could not start the database tool: {error}" when it cannot start;
/// `IoError` when its exit cannot be awaited. Everything else is told by the `ToolRun`.
std::expected<ToolRun, AppError> run_database_tool(const ProcessSpec& command, std::chrono::seconds time_limit,
                                                   const std::optional<ToolOutput>& output, std::stop_token cancel);

/// The lines of `text`, trimmed, without empty ones.
std::vector<std::string> nonempty_lines(std::string_view text);

}  // namespace quelt::engines

#pragma once
// Logging: one named spdlog logger per module-path target ("quelt_data_lib",
// "quelt_data_lib::tray", ...). Every logger writes into one shared distributing sink, so a
// logger fetched before logging starts is connected once it does; until then its lines are
// dropped.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include <spdlog/logger.h>

namespace quelt::log {

/// Log targets written from more than one file (one logger each).
namespace targets {
inline constexpr std::string_view kProgram = "quelt_data_lib";
inline constexpr std::string_view kTray = "quelt_data_lib::tray";
inline constexpr std::string_view kOperations = "quelt_data_lib::commands::operations";
inline constexpr std::string_view kQuickUpload = "quelt_data_lib::commands::quick_upload";
inline constexpr std::string_view kTransferManager = "quelt_data_lib::transfer::manager";
inline constexpr std::string_view kSyncjobs = "quelt_data_lib::syncjobs";
inline constexpr std::string_view kDumps = "quelt_data_lib::syncjobs::dumps";
inline constexpr std::string_view kImages = "quelt_data_lib::syncjobs::images";
}  // namespace targets

/// The levels the program logs at, most severe first.
enum class Level { Error, Warning, Info, Debug, Trace };

/// The log file is rotated when a line would take it beyond this size.
inline constexpr std::size_t kMaxLogFileBytes = 40'000;
/// How many rotated log files are kept beside the current one.
inline constexpr std::size_t kRotatedLogFiles = 1;
/// How much output may wait for a slow reader of standard output before the oldest log lines
/// are dropped.
inline constexpr std::size_t kMaxQueuedStdoutBytes = 1024 * 1024;
/// How long the process waits at exit for standard output to take what is queued.
inline constexpr std::chrono::milliseconds kStdoutExitWait{500};

/// What `start_logging` connects.
struct LogSettings {
  /// The log file, opened for appending and created with its folder when missing; none writes
  /// no file.
  std::optional<std::filesystem::path> file;
  /// Lines below this level are dropped.
  Level level = Level::Info;
  /// Whether lines also go to standard output.
  bool to_stdout = true;
};

/// The logger of `target`, created on first use and shared afterwards. Thread-safe.
std::shared_ptr<spdlog::logger> get(std::string_view target);

/// Connects every logger, present and future, to the outputs of `settings` at its level,
/// replacing the outputs of an earlier start. Lines are laid out as
/// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message" in local time and flushed one by one.
/// Standard output is written by a thread of its own (`print_line_first`), so no logging
/// thread ever waits for its reader; the log file and its rotated copy are owner-only (0600).
/// Throws `AppError` IoError when the log file cannot be opened; logging is then unchanged.
void start_logging(const LogSettings& settings);

/// Disconnects every output (closing the log file); later lines are dropped.
void stop_logging();

/// Prints `line` and a line end on standard output, ahead of any log line still waiting for a
/// slow reader and never dropped; the caller does not wait for the reader. Standard output's
/// writer has one queue of at most `kMaxQueuedStdoutBytes` of log lines, the oldest dropped
/// beyond it (the next line says how many), and it stops writing once the output fails.
void print_line_first(std::string_view line);

/// Waits up to `timeout` until everything queued for standard output is written; true when it is.
bool flush_stdout(std::chrono::milliseconds timeout);

/// The log file inside a log folder: "<product name>.log".
std::filesystem::path log_file_path(const std::filesystem::path& log_dir);

}  // namespace quelt::log

#pragma once
// Logging: one named spdlog logger per module-path target ("quelt_data_lib",
// "quelt_data_lib::tray", ...). Every logger writes into one shared distributing sink, so a
// logger fetched before logging starts is connected once it does; until then its lines are
// dropped.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include <spdlog/logger.h>

namespace quelt::log {

/// The levels the program logs at, most severe first.
enum class Level { Error, Warning, Info, Debug, Trace };

/// The log file is rotated when a line would take it beyond this size.
inline constexpr std::size_t kMaxLogFileBytes = 40'000;
/// How many rotated log files are kept beside the current one.
inline constexpr std::size_t kRotatedLogFiles = 1;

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
/// Throws `AppError` IoError when the log file cannot be opened; logging is then unchanged.
void start_logging(const LogSettings& settings);

/// Disconnects every output (closing the log file); later lines are dropped.
void stop_logging();

/// The log file inside a log folder: "<product name>.log".
std::filesystem::path log_file_path(const std::filesystem::path& log_dir);

}  // namespace quelt::log

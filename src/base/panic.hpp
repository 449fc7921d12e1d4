#pragma once
// The panic log: a fatal failure (an uncaught exception, a fatal signal or our own `panic`)
// replaces the content of panic.log in the per-user application-data folder with one entry,
// logs it, and then lets the process die as it would have without the hook.

#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace quelt {

/// The location text of a panic whose source position is not known.
inline constexpr std::string_view kUnknownLocation = "unknown location";
/// The file name of the panic log.
inline constexpr std::string_view kPanicLogFileName = "panic.log";
/// The most frames a backtrace holds.
inline constexpr int kMaxBacktraceFrames = 128;

/// "Panic at {location}: {details}\nBacktrace:\n{backtrace}".
std::string format_panic_entry(std::string_view location, std::string_view details, std::string_view backtrace);

/// "{file}:{line}:{column}".
std::string format_source_location(const std::source_location& location);

/// The calling thread's stack, one frame a line, innermost first, names demangled where the
/// executable exports them.
std::string capture_backtrace();

/// The panic log inside the program's per-user application-data folder.
std::filesystem::path panic_log_path(const std::filesystem::path& app_data_dir);

/// Installs, once for the process, a std::terminate handler and handlers for SIGSEGV, SIGBUS,
/// SIGILL, SIGFPE and SIGABRT that write the panic entry. `app_data_dir` is the program's
/// per-user Roaming application-data folder (also in portable mode); none when it cannot be
/// named, in which case the entry is only logged. The folder is created at panic time when
/// missing. A signal only writes the file (logging is not safe inside a signal handler).
/// Later calls do nothing.
void install_panic_hook(std::optional<std::filesystem::path> app_data_dir);

/// Ends the process for a fault of our own: writes and logs the entry with the caller's
/// location and `message` when the hook is installed (otherwise prints it on standard error),
/// then aborts.
[[noreturn]] void panic(std::string_view message, std::source_location location = std::source_location::current());

}  // namespace quelt

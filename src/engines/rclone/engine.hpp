#pragma once
// The sync engine (rclone) as a child process: where the program is, its private run folder
// "sync-run" (temporary configuration and known-hosts files, owner-only files in an owner-only
// folder) and cache folder "sync-cache", the command line of one run and the run itself, which
// reads the engine's log lines while it races the run's cancel signal and a time limit.
//
// Locks: none; a `SyncEngine` holds no resource, and runs share nothing but the two folders
// (every temporary file has a name of its own).
//
// Threads: `run_sync_engine` blocks the calling thread (a command task or a plan run) until the
// engine has exited; standard error is read on a thread of the process layer, so the line
// handler runs there, one line after the other.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/app_error.hpp"
#include "base/environment.hpp"
#include "engines/process/child_process.hpp"
#include "engines/process/program_lookup.hpp"
#include "records/backup/helper_output.hpp"

namespace quelt::engines {

/// The message of a missing engine.
inline constexpr std::string_view kMissingSyncEngineText =
    "The sync engine (rclone) is missing from this installation. Reinstall Quelt Secure Data.";
/// The kept line of a run that its time limit ended.
inline constexpr std::string_view kTimedOutLine = "the operation timed out";
/// The environment variable that names the engine's executable.
inline constexpr std::string_view kSyncEngineEnvVar = "QUELT_RCLONE";
/// The engine beside the program's own executable, and the one looked for on PATH.
inline constexpr std::string_view kBundledSyncEngineName = "quelt-rclone";
inline constexpr std::string_view kSystemSyncEngineName = "rclone";
/// The data folder's sub-folders of the engine.
inline constexpr std::string_view kSyncRunFolder = "sync-run";
inline constexpr std::string_view kSyncCacheFolder = "sync-cache";

/// The located engine, held by a caller for one operation.
struct SyncEngine {
  std::filesystem::path program;
  /// "sync-run" in the data folder: temporary configuration and known-hosts files.
  std::filesystem::path run_folder;
  /// "sync-cache" in the data folder, the engine's own cache.
  std::filesystem::path cache_folder;
};

/// The first usable of: the variable `QUELT_RCLONE`; "quelt-rclone" in `program_folder`; "rclone"
/// in each folder of PATH, in order. None when none is usable.
std::optional<std::filesystem::path> find_sync_engine_program(
    const EnvLookup& env, const std::optional<std::filesystem::path>& program_folder);
/// The same over this process's environment and executable.
std::optional<std::filesystem::path> find_sync_engine_program();

/// The engine with the folders of `data_dir` (computed, not created); `Sync` `kMissingSyncEngineText`
/// when no engine is found.
std::expected<SyncEngine, AppError> open_sync_engine(const std::filesystem::path& data_dir);
/// The same with an engine program already found (tests, callers that located it themselves).
SyncEngine sync_engine_at(std::filesystem::path program, const std::filesystem::path& data_dir);

/// A file that is removed when its owner drops it. Move-only.
class TempFile {
 public:
  TempFile() = default;
  explicit TempFile(std::filesystem::path path) : path_(std::move(path)) {}
  TempFile(TempFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

/// Makes `folder` the program's own working folder (`prepare_work_folder`: made 0700 when
/// missing, a link in its place replaced, another user's refused) and a new owner-only file in it named `prefix`,
/// six random letters or digits and `suffix` (never through a link, never an existing file),
/// holding `content`. `IoError` with the system's text on any failure (nothing is left behind).
std::expected<TempFile, AppError> write_private_temp_file(const std::filesystem::path& folder, std::string_view prefix,
                                                          std::string_view suffix, std::string_view content);

/// The run's configuration file "run-XXXXXX.conf" in the engine's run folder.
std::expected<TempFile, AppError> write_engine_config(const SyncEngine& engine, std::string_view text);

/// Removes what a killed program may have left in "sync-run" of `data_dir` (run configurations,
/// known-hosts files, the snapshot helper's engine configurations, the copy step's lists and the
/// database tools' option and password files: the regular files and links named "run-*",
/// "known-hosts-*", "restic-rclone-*", "verify-*", "mysql-*", "mongo-*" and "pgpass-*"), and
/// makes the folder owner-only. Call at start, before any run. Answers how many
/// files it removed.
std::size_t sweep_sync_run_folder(const std::filesystem::path& data_dir);

/// The variables of this process that never reach the engine: every name beginning "RCLONE_" or
/// "AWS_" (the remotes' settings come only from the run's own entries).
std::vector<EnvPrefixRule> sync_engine_env_rules();

/// The process of one run, not started: the engine, "--config" `config_file`, "--cache-dir" the
/// cache folder, then `args`; every inherited "RCLONE_*" variable removed, `env` added.
ProcessSpec rclone_command(const SyncEngine& engine, const std::filesystem::path& config_file,
                           std::vector<std::string> args = {},
                           std::vector<std::pair<std::string, std::string>> env = {});

/// What one run executes.
struct EngineCall {
  /// The engine command and its arguments ("version"; "obscure", "-"; ...).
  std::vector<std::string> args;
  /// Entries added to the engine's environment (remote definitions).
  std::vector<std::pair<std::string, std::string>> env;
  /// INI text of the run's configuration file, written even when empty.
  std::string config;
};

/// The result of one completed run.
struct EngineRun {
  /// Everything the engine wrote to standard output (when it was asked for).
  std::string stdout_text;
  /// The newest error lines, at most `kMaxKeptErrorLines`, oldest first.
  std::vector<std::string> recent_errors;
  /// The configuration file as the engine left it; none when it could not be read.
  std::optional<std::string> config_after;
  std::optional<std::int32_t> exit_code;
  bool cancelled = false;
  bool timed_out = false;
  /// Exit code 0, neither cancelled nor timed out.
  bool success = false;
};

/// How one run is watched.
struct EngineRunOptions {
  /// Written to standard input, which is then closed (closed at once without it).
  std::optional<std::string> stdin_text;
  /// The run's cancel signal.
  std::stop_token cancel;
  /// Whole seconds from the start; none runs until the engine exits or the cancel fires.
  std::optional<std::chrono::seconds> time_limit;
  /// Each parsed log line of standard error, whatever its level.
  std::function<void(const records::backup::LogLine&)> observe_line;
  /// Whether standard output is collected into `stdout_text` (otherwise it is discarded).
  bool collect_stdout = true;
};

/// Runs the engine once: configuration written, the process started (failure: `Sync` "Could not
/// start the sync engine ({program}): {error}"), standard input fed and closed, error lines kept
/// and handed to the handler, the cancel and the limit raced (either ends the engine's whole
/// process group), the exit awaited, the configuration read back and removed. Engine failures
/// are no error here: read `success` and `cancelled`. `IoError` when the configuration cannot be
/// written or the exit cannot be awaited.
std::expected<EngineRun, AppError> run_sync_engine(const SyncEngine& engine, const EngineCall& call,
                                                   EngineRunOptions options = {});

/// The text a run keeps of one line of the engine's standard error, or none (see
/// `records::backup::engine_error_line`; a plain line is further cut by `engine_error_text`).
std::optional<std::string> kept_error_text(std::string_view line);
/// The message part of a plain error line: from the first "ERROR : ", "CRITICAL: " or
/// "Failed to " (tried in that order) to the end, without a leading "ERROR : " or "CRITICAL: ",
/// trimmed; a line without a marker unchanged.
std::string engine_error_text(std::string_view line);
/// Appends a non-empty `line`, dropping the oldest when `kMaxKeptErrorLines` are kept.
void keep_recent_line(std::vector<std::string>& recent, std::string line);
/// "{what} failed: {newest kept line}", else "{what} failed (rclone exit code {code})." ("unknown"
/// without a code).
std::string engine_failure_text(const EngineRun& run, std::string_view what);
/// Every "\r" and "\n" becomes one space.
std::string flatten_line_breaks(std::string_view text);
/// "RCLONE_CONFIG_{REMOTE}_{KEY}", both upper-cased by ASCII rules only.
std::string rclone_env_key(std::string_view remote, std::string_view key);

/// The engine's "obscure" form of `password` (given on standard input, 30 s); `Sync` with the
/// failure text of "Preparing the saved password" otherwise.
std::expected<std::string, AppError> rclone_obscure(const SyncEngine& engine, std::string_view password);

/// What the engine writes before its reason when it cannot read its filter arguments.
inline constexpr std::string_view kFilterLoadFailure = "Failed to load filters: ";

/// The engine's reason why it cannot read `filter_args` (its "--filter" arguments), asked by
/// starting it with them on "version" (`kVersionTimeLimit`); none when it reads them, and when it
/// did not answer about them (it could not start, ran out of time or failed otherwise: the run
/// then says so itself).
std::optional<std::string> unreadable_filters(const SyncEngine& engine, const std::vector<std::string>& filter_args);

/// Time limits of the engine runs that this layer and its callers make.
inline constexpr std::chrono::seconds kObscureTimeLimit{30};
inline constexpr std::chrono::seconds kVersionTimeLimit{30};

}  // namespace quelt::engines

#pragma once
// The snapshot helper (restic) as a child process: where the program is, where one repository
// lives (`RepositoryTarget`) and what reaches restic for it (`ResticEnv`: the repository, its
// password, the cache folder, the storage keys or the sync engine's remote), the command line of
// one call, the call itself (standard output read line by line with its JSON values handed on,
// error lines kept, the cancel signal and a time limit raced) and the wording of a failed call.
//
// Debian's restic is 0.14. It ends with exit code 1 and a fixed text where later versions tell a
// missing repository (10), a lock held elsewhere (11) and a wrong password (12) by the code; a
// call reads both and carries the later code, so that one rule words every version's answer.
//
// Secrets (the repository password, the storage keys, the connection's settings) reach restic
// only through its environment; restic itself keeps its own variables out of the sync engine it
// starts for a remote repository. No secret is logged or put into a message.
//
// Locks: none. A `ResticEnv` serves one operation (a run, a listing, a restore), whose calls run
// one after the other; copies share its kept files, removed when the last copy is dropped.
// Threads: `run_restic` blocks the calling thread; standard error is read on a thread of the
// process layer, the output handler runs on the caller's.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/app_error.hpp"
#include "base/environment.hpp"
#include "engines/process/child_process.hpp"
#include "engines/rclone/engine.hpp"
#include "engines/rclone/run_engine.hpp"
#include "records/backup/places.hpp"
#include "records/profile.hpp"

namespace quelt::engines {

inline constexpr std::string_view kMissingSnapshotEngineText =
    "The encrypted backup engine is missing from this installation. Reinstall Quelt Secure Data.";
/// The variable that names restic's executable, the copy beside the program and the one on PATH.
inline constexpr std::string_view kSnapshotEngineEnvVar = "QUELT_RESTIC";
inline constexpr std::string_view kBundledSnapshotEngineName = "quelt-restic";
inline constexpr std::string_view kSystemSnapshotEngineName = "restic";
/// restic's cache, in the data folder.
inline constexpr std::string_view kBackupCacheFolder = "backup-cache";
/// One progress message every 2 seconds.
inline constexpr std::string_view kResticProgressFps = "0.5";
/// How restic starts the sync engine for a repository on a connection.
inline constexpr std::string_view kRcloneServeArgs = "serve restic --stdio --contimeout 30s";
/// Captured standard output stops growing once it holds this much.
inline constexpr std::size_t kMaxSnapshotHelperOutput = 64 * 1024 * 1024;

/// restic's exit codes that callers tell apart (10, 11 and 12 as later versions give them).
inline constexpr int kResticPartialSnapshot = 3;
inline constexpr int kResticNoRepository = 10;
inline constexpr int kResticLocked = 11;
inline constexpr int kResticWrongPassword = 12;

/// The first usable of: the file `QUELT_RESTIC` names; "quelt-restic" in `program_folder`;
/// "restic" on PATH (regular files of non-zero size, never links). None when none is usable.
std::optional<std::filesystem::path> find_restic(const EnvLookup& env,
                                                 const std::optional<std::filesystem::path>& program_folder);
/// The same over this process's environment and executable.
std::optional<std::filesystem::path> find_restic();
/// `find_restic`, or `Sync` `kMissingSnapshotEngineText`.
std::expected<std::filesystem::path, AppError> find_encrypted_backup_engine();

/// A repository in a bucket: the storage profile with its secret key, and the place.
struct StorageRepository {
  records::Profile profile;
  records::QueltPlace place;
};
/// A repository in a folder of this computer.
struct LocalRepository {
  std::string path;
};
/// A repository on a saved connection, reached through the sync engine that restic starts.
struct RemoteRepository {
  std::filesystem::path rclone_program;
  /// The remote's name in `settings` ("dst").
  std::string remote;
  RemoteSettings settings;
  /// The path inside the connection.
  std::string path;
  /// Cloud-drive remotes whose sign-ins the engine may refresh while it serves restic.
  std::vector<TokenSink> sinks;
};
using RepositoryTarget = std::variant<StorageRepository, LocalRepository, RemoteRepository>;

/// The sync engine's configuration file of a remote repository and the remotes whose refreshed
/// sign-ins are read back from it after each call.
struct RemoteTokens {
  std::filesystem::path config_file;
  std::vector<TokenSink> sinks;
};

/// Everything restic is started with for one repository. Holds the password: never log it.
struct ResticEnv {
  std::filesystem::path program;
  /// "backup-cache" in the data folder.
  std::filesystem::path cache_dir;
  std::string repository;
  /// Pairs of "-o" and a value, before every subcommand.
  std::vector<std::string> options;
  /// "RESTIC_REPOSITORY", "RESTIC_PASSWORD", "RESTIC_CACHE_DIR", "RESTIC_PROGRESS_FPS", then the
  /// entries of the repository's kind.
  std::vector<std::pair<std::string, std::string>> env;
  /// Files that must exist while the environment is in use (the engine's configuration and
  /// known-hosts files of a remote repository).
  std::vector<std::shared_ptr<TempFile>> keep;
  /// A remote repository's refreshed sign-ins; none for the other kinds.
  std::shared_ptr<RemoteTokens> tokens;
};
/// The repository environment of the backup plans is this.
using RepositoryEnvironment = ResticEnv;

/// The environment of the repository at `target` with `password`. A bucket's endpoint refusal
/// comes unchanged, a profile without its secret key is refused ("The secret key of profile
/// \"{name}\" is missing. ..."); a remote repository's configuration text is written to an
/// owner-only "restic-rclone-XXXXXX.conf" in "sync-run" (its `IoError` when that fails).
std::expected<ResticEnv, AppError> restic_environment(const std::filesystem::path& program,
                                                      const std::filesystem::path& data_dir, RepositoryTarget target,
                                                      std::string_view password);

/// The variables of this process that never reach restic: every name beginning "RESTIC_", "AWS_"
/// or "RCLONE_" (case-sensitive).
std::vector<EnvPrefixRule> snapshot_engine_env_rules();

/// The process of one call, not started: the program, the options, then `args` (the subcommand
/// first); the inherited environment less `snapshot_engine_env_rules`, plus the entries; standard
/// input the null device, both outputs piped.
ProcessSpec restic_command(const ResticEnv& env, std::vector<std::string> args);

/// How one call is watched.
struct ResticCall {
  std::vector<std::string> args;
  std::optional<std::chrono::seconds> time_limit;
  /// The call's cancel signal; none for the short calls.
  std::stop_token cancel;
  /// Whether standard output is kept in `stdout_text` (every line and "\n", while it holds at
  /// most `kMaxSnapshotHelperOutput` - 1 bytes).
  bool capture = false;
  /// Each standard-output line that, trimmed, begins with "{" and parses as JSON.
  std::function<void(const nlohmann::json&)> on_json;
  /// Each standard-error line as restic wrote it, on the process layer's error thread (read what
  /// it keeps only after the call returned).
  std::function<void(std::string_view)> on_error_line;
};

/// One call of restic: the cache folder made (`IoError`), the process started (`Sync` "Could not
/// start the encrypted backup engine ({program}): {error}"), both outputs read, the cancel and the
/// limit raced (either ends restic's whole process group), the exit awaited (`IoError`). The run
/// keeps the last 20 error texts, then "the operation timed out" when the limit ended it; its
/// exit code is restic 0.14's answer read as later versions give it. A remote repository's
/// refreshed sign-ins are saved after the call. A failing restic is no error here.
std::expected<EngineRun, AppError> run_restic(const ResticEnv& env, ResticCall call);

/// The error text one line of restic's standard error carries, or none: a JSON "error" message
/// ("{item}: {message}" unless the message names the item), or a plain line that begins with
/// "fatal:" or "error" or contains "failed" or "wrong password" (in any case), trimmed and without
/// leading "Fatal: " and "fatal: ".
std::optional<std::string> restic_error_line(std::string_view line);

/// The exit code later restic versions give for what restic 0.14 told in `line` with exit code
/// 1: a wrong password (12), a lock held elsewhere (11), a repository that is not there (10).
std::optional<int> legacy_exit_code(std::string_view line);

/// The message of a failed call of step `what`: exit code 11 "{what} failed: the encrypted backup
/// is in use by another computer or run. Try again later.", 12 "{what} failed: the key does not
/// open this encrypted backup.", else "{what} failed: {last kept text}", else "{what} failed (exit
/// code {code})." ("unknown" without a code).
std::string restic_failure_text(const EngineRun& run, std::string_view what);

/// Time limits of the calls.
inline constexpr std::chrono::seconds kInitLimit{300};
inline constexpr std::chrono::seconds kOpenCheckLimit{120};
inline constexpr std::chrono::seconds kUnlockLimit{120};
inline constexpr std::chrono::seconds kSnapshotListLimit{300};
inline constexpr std::chrono::seconds kForgetLimit{21'600};
inline constexpr std::chrono::seconds kCheckLimit{10'800};

}  // namespace quelt::engines

#pragma once
// `SyncService`: the one object behind every backup feature. It owns the plan store (`SyncStore`
// over `sync.json`, behind the store mutex; sync_store.hpp), the runs in progress (the
// `RunningRuns` registry; running_runs.hpp), the results of finished runs that could not be saved
// yet (written again on the scheduler's passes), the two run permits (`RunPermits`;
// run_permits.hpp), the cloud-drive sign-ins that wait for a connection to be saved, the cancel
// slot of the sign-in in progress, the time of the last scheduled report attempt, the credential
// store of plan and connection secrets (service name "quelt-data") and the resource folders
// "db-tools" and "collector".
//
// Lock order: the store mutex may be held while the running runs' mutex or the unsaved results'
// mutex is taken (a run start and a run's end do so), never the other way round. The store mutex
// may be held across waits (a save, a credential-store read); the plain mutexes (running runs,
// unsaved results, run permits, pending sign-ins, sign-in cancel, last report attempt) are held
// only for short sections and never two at once.
//
// Threads: every member may be called from any thread. Commands, the scheduler task, the run tasks
// and the report publications all reach the service through a shared handle; it lives until the
// process ends.
//
// The store operations (store.hpp) take the `SyncStore&` that only a `StoreGuard` hands out, so no
// change happens without the store mutex.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"
#include "base/text.hpp"
#include "credentials/secret_store.hpp"
#include "engines/dbtools/names.hpp"
#include "records/backup/backup_arguments.hpp"
#include "records/backup/plan_store.hpp"
#include "records/profile.hpp"
#include "syncjobs/host.hpp"
#include "syncjobs/pending_sign_in.hpp"
#include "syncjobs/run_permits.hpp"
#include "syncjobs/running_runs.hpp"
#include "syncjobs/sync_store.hpp"

namespace quelt::credentials {
class KeychainBackend;
}

namespace quelt::syncjobs {

/// The credential store's service name of the backup secrets.
inline constexpr std::string_view kSyncSecretService = "quelt-data";
inline constexpr std::string_view kSourceSecretPrefix = "sync-source-";
inline constexpr std::string_view kConnectionSecretPrefix = "sync-connection-";
inline constexpr std::string_view kStagingFolder = "staging";
inline constexpr std::string_view kDbToolsFolder = "db-tools";
inline constexpr std::string_view kCollectorFolder = "collector";

/// The folder name of a plan or target id, one to one, so that no two ids ever share a staging
/// folder (or the SQL Server subfolder named after it): an id of lower-case ASCII letters, digits
/// and "-" (the ids this program makes) stays as it is; every other byte becomes "_" and its two
/// lower-case hex digits ("a/b" is "a_2fb", "a_b" is "a_5fb", "A" is "_41"), so that names
/// differing only in letter case never meet either. A name that would grow beyond 128 characters
/// keeps its first 80 and ends in "_h" and the SHA-256 of the id in hex. The empty id is "_".
[[nodiscard]] std::string id_folder_name(std::string_view id);

inline constexpr std::string_view kProfileGone = "The storage profile of this backup no longer exists.";

/// How long the scheduler and the before-run command wait. The program uses the defaults; only the
/// test build of the program (tests/sync_program) shortens them.
struct SyncTiming {
  std::chrono::milliseconds first_pass{std::chrono::seconds(45)};
  std::chrono::milliseconds pause{std::chrono::seconds(20)};
  std::chrono::milliseconds before_command_limit{std::chrono::hours(6)};
};

/// What the service is built from.
struct SyncServiceOptions {
  std::filesystem::path data_dir;
  /// "db-tools" in the program's resource folder; none when that cannot be resolved.
  std::optional<std::filesystem::path> db_tools_dir;
  bool portable = false;
  std::shared_ptr<const SyncHost> host = std::make_shared<SyncHost>();
  SyncTiming timing{};
  /// The credential store behind the secrets; null: the system's.
  std::shared_ptr<credentials::KeychainBackend> keychain;
};

class SyncService : public std::enable_shared_from_this<SyncService> {
 public:
  /// Opens the store (a failure becomes its error state, logged "Sync jobs unavailable: ..."),
  /// and, when it holds the store, ends the helper process groups a killed program left running
  /// and records its own helpers' groups in "sync-run" from then on, removes the staging folders
  /// of the runs that did not end (`sweep_staging_folders`) and makes the working folders
  /// ("sync-run", "sync-cache", "backup-cache", "staging") the program's own (`prepare_work_folder`);
  /// finishes the runs a stopped program left "running", converts older saved jobs, and opens the
  /// credential store. Never fails.
  explicit SyncService(SyncServiceOptions options);
  /// Stops recording helper groups in this service's "sync-run" when it still does.
  ~SyncService();
  SyncService(const SyncService&) = delete;
  SyncService& operator=(const SyncService&) = delete;

  [[nodiscard]] const std::filesystem::path& data_dir() const noexcept { return data_dir_; }
  [[nodiscard]] const std::optional<std::filesystem::path>& db_tools_dir() const noexcept { return db_tools_dir_; }
  [[nodiscard]] const std::optional<std::filesystem::path>& collector_dir() const noexcept { return collector_dir_; }
  [[nodiscard]] credentials::SecretStore& secrets() noexcept { return secrets_; }
  [[nodiscard]] const SyncHost& host() const noexcept { return *host_; }
  [[nodiscard]] const std::shared_ptr<const SyncHost>& host_handle() const noexcept { return host_; }
  [[nodiscard]] const SyncTiming& timing() const noexcept { return timing_; }

  /// Waits for and takes the store mutex.
  [[nodiscard]] StoreGuard lock_sync_store();

  // ---- accessors
  // ----------------------------------------------------------------------------

  /// data folder / "staging" / plan folder / target folder (`id_folder_name` of each). Creates
  /// nothing.
  [[nodiscard]] std::filesystem::path staging_folder(std::string_view plan_id, std::string_view target_id) const;
  /// data folder / "staging" / plan folder: the parent of every staging folder of the plan.
  [[nodiscard]] std::filesystem::path plan_staging_folder(std::string_view plan_id) const;
  /// The run's staging folder made empty: what an earlier run left there removed (never through
  /// a link), then every level below the data folder made by `prepare_work_folder`.
  [[nodiscard]] std::expected<std::filesystem::path, AppError> prepare_staging_folder(std::string_view plan_id,
                                                                                      std::string_view target_id) const;
  /// Removes everything in data folder / "staging" (a link in its place goes itself); run at the
  /// start by the copy that holds the store, before any run.
  void sweep_staging_folders() const;
  /// Runs registered, waiting for a permit or working.
  [[nodiscard]] std::size_t active_run_count() const;
  [[nodiscard]] bool is_target_running(std::string_view plan_id, std::string_view target_id) const;
  [[nodiscard]] bool plan_has_running_run(std::string_view plan_id) const;
  /// The runs in progress of the plan (exact comparison of the plan id), in no defined order.
  [[nodiscard]] std::vector<records::backup::RunProgress> list_running_runs(std::string_view plan_id) const;
  /// The secret under "sync-source-{plan id}"; none when missing or unreadable.
  [[nodiscard]] std::optional<std::string> load_source_secret(std::string_view plan_id);
  /// The secret under "sync-connection-{connection id}"; none when missing or unreadable.
  [[nodiscard]] std::optional<std::string> load_connection_secret(std::string_view connection_id);
  /// Deletes a secret that is no longer needed; when the credential store refuses, at least the
  /// copy in the data folder's file goes. Failures are not reported.
  void forget_secret(std::string_view key);

  // ---- the running runs
  // ---------------------------------------------------------------------

  /// Registers a run under `key` unless one is there; its cancel signal is also requested when the
  /// program shuts down. None when the key is taken.
  [[nodiscard]] std::optional<RunningHandle> try_register_run(std::string key, std::string run_id,
                                                              std::optional<std::string> plan_id,
                                                              std::optional<std::string> target_id);
  /// Stores the progress in the entry of `key` (when there is one) and emits "sync-progress" with
  /// it in every case.
  void publish_progress(const std::string& key, const records::backup::SyncProgress& progress);
  /// The command `sync_cancel_run`: an entry whose key is `id`, else every entry whose run id or
  /// plan id is `id`, is asked to stop. "This run has already finished." when none matches.
  std::expected<void, AppError> cancel_runs(std::string_view id);

  // ---- results not saved yet
  // -----------------------------------------------------------------

  /// Keeps the result of a finished run that could not be saved (a full disk, an I/O error), so
  /// that its target is not left "running" without a next run until the program starts again.
  void keep_unsaved_result(std::string plan_id, std::string target_id, records::RunRecord record);
  /// Saves the kept results again at `now`, oldest first, under the store mutex; each one saved
  /// leaves the list and gets its target's next run, unless a newer run of the target has started
  /// meanwhile (then only its history record is saved). Answers how many were saved.
  std::size_t save_unsaved_results(std::int64_t now);
  /// How many results wait to be saved.
  [[nodiscard]] std::size_t unsaved_result_count() const;

  // ---- the run permits
  // ----------------------------------------------------------------------

  /// Hands a permit to `then` as soon as one is free: at once on this thread when one is, else as a
  /// task when an earlier holder gives one back. A waiting run holds no thread.
  void acquire_run_permit(std::function<void(RunPermit)> then);

  // ---- cloud-drive sign-ins
  // -----------------------------------------------------------------

  /// Runs `use` on the pending sign-ins under their mutex (keep it short).
  template <class Use>
  decltype(auto) with_pending_sign_ins(Use&& use) {
    std::scoped_lock lock(sign_ins_mutex_);
    return std::forward<Use>(use)(pending_sign_ins_);
  }
  /// Keeps the cancel signal of the sign-in in progress (replacing any earlier one).
  void set_sign_in_cancel(std::stop_source cancel);
  /// Empties the slot; for the sign-in that ends.
  void clear_sign_in_cancel();
  /// The command `sync_cancel_sign_in`: takes the slot's signal out and requests it; succeeds also
  /// when no sign-in runs.
  void cancel_sign_in();

  // ---- the scheduled report
  // -----------------------------------------------------------------

  /// Whether a scheduled report attempt may go ahead at `now` (none yet, or the last more than
  /// 1,800 s ago); when it may, `now` becomes the last attempt.
  bool claim_report_attempt(std::int64_t now);

  /// Emits "sync-changed", then hands the plans of the store to the tray in a task of its own.
  void emit_sync_changed();

 private:
  std::filesystem::path data_dir_;
  std::optional<std::filesystem::path> db_tools_dir_;
  std::optional<std::filesystem::path> collector_dir_;
  std::shared_ptr<const SyncHost> host_;
  SyncTiming timing_;
  credentials::SecretStore secrets_;

  std::mutex store_mutex_;
  SyncStore store_;
  /// Whether the helpers' groups are recorded in this service's "sync-run".
  bool records_groups_ = false;

  RunningRuns running_;

  struct UnsavedResult {
    std::string plan_id;
    std::string target_id;
    records::RunRecord record;
  };
  mutable std::mutex unsaved_mutex_;
  std::vector<UnsavedResult> unsaved_results_;

  RunPermits permits_;

  std::mutex sign_ins_mutex_;
  std::map<std::string, PendingSignIn, std::less<>> pending_sign_ins_;

  std::mutex sign_in_cancel_mutex_;
  std::optional<std::stop_source> sign_in_cancel_;

  std::mutex report_attempt_mutex_;
  std::optional<std::int64_t> last_report_attempt_;
};

/// The user's name of a place: a local path; a connection's name, ": /" and the path without its
/// leading slashes ("connection" without `data` or when no connection has that id); a storage
/// place's bucket, "/" and prefix.
std::string place_label(const records::SyncData* data, const records::Place& place);

/// Creates or truncates the file, writes every byte, flushes it to disk and closes it; any failing
/// step is its `IoError`.
std::expected<void, AppError> write_user_file(const std::filesystem::path& path, std::string_view bytes);

/// The profile of a plan's storage place, with its secrets, read under the profile manager's read
/// lock; any failure (no manager, no such profile) is "The storage profile of this backup no longer
/// exists.".
std::expected<records::Profile, AppError> plan_profile(const SyncHost& app, std::string_view profile_id);

/// File-name-safe texts are base's (base/text.hpp).
using ::quelt::safe_file_name;

}  // namespace quelt::syncjobs

#pragma once
// `RunningRuns`: the registry of the backup runs in progress (`RunningRun` by running key: a plan
// target's "{plan id}/{target id}", or a restore's run id), and `RunningHandle`, one run's
// registration, which removes its entry when it ends. The service holds the one registry
// (`SyncService::try_register_run` and the other running-run members).
//
// Lock order: the registry's mutex is taken after the store mutex, never before it (a run start
// holds the store mutex while it registers); it is held only for short sections, never across a
// wait, and no other mutex is taken under it.
//
// Threads: every member may be called from any thread.

#include <cstddef>
#include <expected>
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
#include "records/backup/run_progress.hpp"

namespace quelt::syncjobs {

/// A run in progress (a plan target's run, or a restore under its run id).
struct RunningRun {
  std::string run_id;
  std::optional<std::string> plan_id;
  /// None for a restore.
  std::optional<std::string> target_id;
  /// The last progress report; none until the first.
  std::optional<records::backup::SyncProgress> progress;
  /// The run's cancel signal: a stop requested here is seen through the run's stop token.
  std::stop_source cancel;
};

class RunningRuns;

/// The registration of one run in the running runs; the entry goes when the handle ends or `end` is
/// called (at most once). Holds the registry (and with it the service that owns it) alive.
class RunningHandle {
 public:
  RunningHandle() = default;
  RunningHandle(std::shared_ptr<RunningRuns> runs, std::string key, std::stop_source cancel);
  RunningHandle(RunningHandle&& other) noexcept;
  RunningHandle& operator=(RunningHandle&& other) noexcept;
  RunningHandle(const RunningHandle&) = delete;
  RunningHandle& operator=(const RunningHandle&) = delete;
  ~RunningHandle();

  [[nodiscard]] const std::string& key() const noexcept { return key_; }
  /// The run's cancel signal (also requested when the program shuts down).
  [[nodiscard]] const std::stop_token& cancel_token() const noexcept { return cancel_; }
  /// Removes the entry now.
  void end();

 private:
  std::shared_ptr<RunningRuns> runs_;
  std::string key_;
  std::stop_token cancel_;
  /// Requests the cancel signal when the program shuts down, while the run is registered.
  std::unique_ptr<std::stop_callback<std::function<void()>>> on_shutdown_;
};

class RunningRuns {
 public:
  /// Adds `run` under `key` unless an entry is there; answers the run's cancel signal, none when
  /// the key is taken.
  [[nodiscard]] std::optional<std::stop_source> add(std::string key, RunningRun run);
  /// Entries registered, waiting for a permit or working.
  [[nodiscard]] std::size_t count() const;
  [[nodiscard]] bool contains(std::string_view key) const;
  [[nodiscard]] bool plan_has_run(std::string_view plan_id) const;
  /// The runs in progress of the plan (exact comparison of the plan id), in no defined order.
  [[nodiscard]] std::vector<records::backup::RunProgress> list(std::string_view plan_id) const;
  /// Stores the progress in the entry of `key`, when there is one.
  void set_progress(std::string_view key, const records::backup::SyncProgress& progress);
  /// An entry whose key is `id`, else every entry whose run id or plan id is `id`, is asked to
  /// stop. "This run has already finished." when none matches.
  std::expected<void, AppError> cancel(std::string_view id);

 private:
  friend class RunningHandle;
  void remove(const std::string& key);

  mutable std::mutex mutex_;
  std::map<std::string, RunningRun, std::less<>> runs_;
};

/// The running key of a plan target: plan id, "/", target id.
std::string running_key(std::string_view plan_id, std::string_view target_id);

}  // namespace quelt::syncjobs

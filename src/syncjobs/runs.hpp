#pragma once
// The life of a run: its start (registered in the running runs, the running record stored, its
// task spawned), its task (a run permit, the before-run command, the missing-destination check,
// the hand-off to the step that fits the source and the engine: the copy step, the encrypted
// step, the database dumps with their copy, or the server-image run), its end (the permit given
// back, the finished record stored, or kept for the scheduler's passes when it cannot be saved,
// the entry removed, the notification, "sync-changed" and the central report published in the
// background).
//
// Threads: a start runs on the caller's thread under the store mutex and returns at once; the
// run task is a runtime task that holds no thread while it waits for a permit. Lock order as
// in service.hpp: the store mutex is taken before the running mutex.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"
#include "records/backup/history.hpp"
#include "syncjobs/host.hpp"

namespace quelt::syncjobs {

class SyncService;

inline constexpr std::string_view kAlreadyRunning = "This destination is already being backed up.";
inline constexpr std::string_view kEveryTargetRunning = "Every destination of this plan is already being backed up.";
inline constexpr std::string_view kCancelledBeforeStart = "Cancelled before it started.";
inline constexpr std::string_view kCancelledInCommand = "Cancelled while running the command to run first.";
inline constexpr std::string_view kNoFolderToCopy = "This source has no folder to copy.";
inline constexpr std::string_view kPreparingStage = "Preparing";
inline constexpr std::string_view kDumpingStage = "Dumping";

/// Starts one run of a plan's target: refused when the target runs ("This destination is
/// already being backed up."), or by `record_run_start`; otherwise the running record is
/// stored, the run registered and its task spawned, "sync-changed" emitted. Answers the run id.
std::expected<std::string, AppError> start_run(const std::shared_ptr<SyncService>& service, std::string_view plan_id,
                                               std::string_view target_id, records::RunTrigger trigger);

/// Starts the given target, or every target of the plan that is not running, in target order.
/// Answers the started run ids; with none, the last start's failure, or "Every destination of
/// this plan is already being backed up." when no start was tried.
std::expected<std::vector<std::string>, AppError> start_plan_targets(const std::shared_ptr<SyncService>& service,
                                                                     std::string_view plan_id,
                                                                     const std::optional<std::string>& target_id,
                                                                     records::RunTrigger trigger);

/// The notification of a finished run: "Sync finished with warnings" and "Sync failed" with
/// "\"{name}\": {message}", "Sync stopped: possible ransomware" with its fixed body; none for
/// every other status.
void notify_run_result(const SyncHost& app, const records::RunRecord& record);

/// Publishes the central report with `record` in a task of its own, then emits "sync-changed";
/// a failure is logged "Central report not written: {error}".
void spawn_report_publish(const std::shared_ptr<SyncService>& service, records::RunRecord record);

}  // namespace quelt::syncjobs

#pragma once
// The backup service's side of the running program: the `SyncHost` it works through (events,
// notifications in the interface language, the tray's plan list, tasks, the storage services) and
// its start in the set-up step.

#include <memory>

#include "app/app_handle.hpp"
#include "syncjobs/host.hpp"

namespace quelt {
class TaskRuntime;
}
namespace quelt::syncjobs {
struct SyncTiming;
}

namespace quelt::app {

/// What the backup service needs of `app`: its events, the desktop's notifications, the native
/// texts, the tray, tasks on `runtime` (threads of their own when null) and the registered profile
/// and S3 services (found now; the set-up registers them first).
std::shared_ptr<const syncjobs::SyncHost> sync_host(AppHandle& app, TaskRuntime* runtime);

/// The waits of the backup side in this build: the defaults in the program, shorter ones only in
/// the test build of the program (tests/sync_program links its own).
const syncjobs::SyncTiming& program_sync_timing();

}  // namespace quelt::app

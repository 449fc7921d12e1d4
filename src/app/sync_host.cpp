/*
 * Builds the set of callbacks and service pointers through which the backup service reaches the
 * rest of the program. The callbacks forward to the app, the desktop shell, the task runtime or
 * the collector when they are called, while the profile and S3 services are looked up once, during
 * construction. The result is handed out as a pointer to const, so its holders cannot refill a
 * slot through it.
 */
#include "app/sync_host.hpp"

#include "app/desktop_shell.hpp"
#include "base/environment.hpp"
#include "base/task_runtime.hpp"
#include "collector/identity.hpp"
#include "collector/image_backup.hpp"
#include "credentials/profile_manager.hpp"
#include "desktop/language.hpp"
#include "s3/client_manager.hpp"
#include "syncjobs/service.hpp"

namespace quelt::app {

// The lambdas keep `app` by reference and `runtime` as a bare pointer, so both must outlive the
// host and its callbacks.
std::shared_ptr<const syncjobs::SyncHost> sync_host(AppHandle& app, TaskRuntime* runtime) {
  auto host = std::make_shared<syncjobs::SyncHost>();
  host->emit = [&app](std::string_view event, const nlohmann::json& payload) { app.emit(event, payload); };
  host->notify = [](const std::string& title, const std::string& body) { show_notification(title, body); };
  host->translate = [](std::string_view english) { return std::string(desktop::translate_native_text(english)); };
  host->set_tray_plans = [&app](std::vector<syncjobs::TrayPlan> plans) {
    std::vector<desktop::TrayPlanEntry> entries;
    entries.reserve(plans.size());
    for (auto& plan : plans) entries.push_back({std::move(plan.id), std::move(plan.name)});
    set_tray_backup_plans(app, std::move(entries));
  };
  if (runtime) host->spawn = [runtime](std::function<void()> work) { runtime->spawn(std::move(work)); };
  host->host_name = computer_host_name;
  // The collector's image step, with the client identity loaded once per run.
  host->collector_images = [](syncjobs::SyncService& service) -> std::expected<syncjobs::CollectorImageStep, AppError> {
    // A failed load returns its error here, so no step exists without an identity; the returned
    // step owns the identity and reuses it for each image.
    auto identity = collector::load_client_identity(service.secrets());
    if (!identity) return std::unexpected(std::move(identity.error()));
    return [identity = std::move(*identity)](const records::backup::CollectorLink& link,
                                             const records::ImageSource& source, const std::filesystem::path& staging,
                                             const images::ProgressSink& progress, std::stop_token cancel) {
      return collector::run_collector_image(link, identity, source, staging, progress, std::move(cancel));
    };
  };
  host->profiles = app.services().find<credentials::ProfileManager>();
  host->s3 = app.services().find<s3::S3ClientManager>();
  return host;
}

}  // namespace quelt::app

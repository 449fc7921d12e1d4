#pragma once
// `SyncHost`: what the backup side needs of the running application (the "application handle" of
// the backup runs and commands): events to the page, desktop notifications in the interface
// language, the tray's plan list, tasks on the runtime, and the storage services. The application
// fills it in its set-up step (app/ owns the real one); tests fill it with their own. syncjobs
// never reaches app/ itself.
//
// Every member may be empty: an empty member does nothing (no event, no notification, the task runs
// on a thread of its own). It is shared read-only once built, from any thread.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/app_error.hpp"
#include "images/results.hpp"
#include "records/backup/collector.hpp"
#include "records/backup/sources.hpp"

namespace quelt::credentials {
class ProfileManager;
}
namespace quelt::s3 {
class S3ClientManager;
}

namespace quelt::syncjobs {

inline constexpr std::string_view kSyncChangedEvent = "sync-changed";
inline constexpr std::string_view kSyncProgressEvent = "sync-progress";

class SyncService;

/// The image step of a collector source: one paired collector's disks into a
/// machine folder under the staging folder, reporting through the progress
/// handle and watching the cancel signal.
using CollectorImageStep = std::function<std::expected<images::MachineImages, AppError>(
    const records::backup::CollectorLink& link, const records::ImageSource& source,
    const std::filesystem::path& staging, const images::ProgressSink& progress, std::stop_token cancel)>;

/// One plan of the tray's "Run backup plan now" submenu.
struct TrayPlan {
  std::string id;
  std::string name;
  friend bool operator==(const TrayPlan&, const TrayPlan&) = default;
};

struct SyncHost {
  /// Sends an event to the page; failures are the host's to drop.
  std::function<void(std::string_view event, const nlohmann::json& payload)> emit;
  /// Shows a desktop notification with texts already in the interface language.
  std::function<void(const std::string& title, const std::string& body)> notify;
  /// A native text in the interface language (the English text when there is no row).
  std::function<std::string(std::string_view english)> translate;
  /// Hands the plans of the store to the tray's plan menu.
  std::function<void(std::vector<TrayPlan> plans)> set_tray_plans;
  /// Runs work as a task of the runtime and returns at once.
  std::function<void(std::function<void()> work)> spawn;
  /// This computer's host name.
  std::function<std::string()> host_name;
  /// Prepares a collector image run (the client identity loaded) and answers
  /// its step; its error ends the run before any machine. The collector client
  /// lies above the backup side, so the application provides it; without it
  /// such runs end with `kCollectorImagesUnavailable`.
  std::function<std::expected<CollectorImageStep, AppError>(SyncService& service)> collector_images;
  std::shared_ptr<credentials::ProfileManager> profiles;
  std::shared_ptr<s3::S3ClientManager> s3;

  void emit_event(std::string_view event, const nlohmann::json& payload = nullptr) const;
  /// `translate` of the text, or the text itself without a translator.
  std::string native_text(std::string_view english) const;
  /// The translated template with "{name}" replaced by `name`.
  std::string native_text_with_name(std::string_view english_template, std::string_view name) const;
  /// Shows the notification (title and body as given); nothing without `notify`.
  void show_notification(const std::string& title, const std::string& body) const;
  /// Runs `work` through `spawn`, or on a detached thread of its own without one.
  void spawn_task(std::function<void()> work) const;
};

}  // namespace quelt::syncjobs

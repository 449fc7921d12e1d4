#pragma once
// The `Updates` service: the update settings, the phase, the time of the last check, the note
// of an update the previous run installed, the request to install once idle, and whether this
// copy can update itself. The check and download, the installation with its two marker files
// and the restart, the background task with its schedule, the tray's install request and the
// bodies of the seven update commands work on it. Every change the page must see goes out as
// "update://changed" with the `UpdateStatus`.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/environment.hpp"
#include "records/update_settings.hpp"
#include "update/target.hpp"
#include "update/updater.hpp"

namespace quelt::update {

inline constexpr std::string_view kUpdateChangedEvent = "update://changed";
inline constexpr std::string_view kUpdateConfirmEvent = "update://confirm";

/// Limits and schedule of the self-update.
inline constexpr std::chrono::seconds kCheckLimit{60};
inline constexpr std::chrono::seconds kDownloadLimit{7200};
inline constexpr std::chrono::milliseconds kProgressInterval{300};
inline constexpr std::chrono::seconds kFirstPassDelay{30};
inline constexpr std::chrono::seconds kPassInterval{60};
inline constexpr std::int64_t kCheckIntervalSeconds = 21'600;
inline constexpr std::int64_t kRetryIntervalSeconds = 3'600;
/// A restart marker older than this does not count.
inline constexpr std::int64_t kRestartMarkerMaxAgeSeconds = 900;

/// The time the update service reads and the sleeps of its background task; tests give their own.
class UpdateClock {
 public:
  virtual ~UpdateClock() = default;
  /// Seconds since 1970 UTC.
  virtual std::int64_t unix_now() = 0;
  /// Sleeps `duration`; false when `stop` was asked first.
  virtual bool sleep_for(std::chrono::milliseconds duration, std::stop_token stop) = 0;
};

/// The system's clock.
std::shared_ptr<UpdateClock> system_update_clock();

/// What the service needs of the running program; an empty function does nothing (answers
/// false, or no busy work).
struct UpdateHost {
  std::function<void(std::string_view event, const nlohmann::json& payload)> emit;
  /// The tray's update entry: the version of a ready update, or none.
  std::function<void(const std::optional<std::string>& version)> set_tray_update_version;
  std::function<bool()> main_window_hidden;
  std::function<void()> show_main_window;
  std::function<void(const std::string& title, const std::string& body)> show_notification;
  /// Ends the program and starts `program` again with the same arguments; returns at once.
  std::function<void(const std::filesystem::path& program)> request_restart;
  /// Backup runs and transfer jobs under way.
  std::function<records::UpdateBusy()> busy;
};

struct UpdatesOptions {
  std::filesystem::path data_dir;
  std::string current_version;
  /// What the update target is worked out from.
  TargetFacts facts;
  /// Where APPIMAGE is read.
  EnvLookup env = process_env;
  std::shared_ptr<UpdaterComponent> component;
  UpdateHost host;
  std::shared_ptr<UpdateClock> clock;
};

/// Reads and deletes `update-restart.json`: its `hidden` flag when the marker is valid, names
/// `current_version` and is between 0 and 899 seconds old at `now`; none otherwise.
std::optional<bool> read_restart_marker(const std::filesystem::path& data_dir, std::string_view current_version,
                                        std::int64_t now);

class Updates {
 public:
  /// Reads `updates.json` and `update-installed.json` (deleting a note of another version) and
  /// works out the update target.
  explicit Updates(UpdatesOptions options);
  /// Stops the background task and waits for it.
  ~Updates();
  Updates(const Updates&) = delete;
  Updates& operator=(const Updates&) = delete;

  /// Why this copy cannot update itself; none when it can.
  [[nodiscard]] const std::optional<records::ManualUpdateReason>& manual() const { return manual_; }
  [[nodiscard]] records::UpdateStatus status() const;
  /// Hands the tray the ready version and sends "update://changed".
  void broadcast();
  /// Connects the tray's update entry (the tray is made after this service); it is told the
  /// ready version at once and on every broadcast.
  void attach_tray(std::function<void(const std::optional<std::string>& version)> set_tray_update_version);

  /// `update_save_settings`: writes `updates.json`, then applies and broadcasts. Throws the
  /// writer's `AppError`, changing nothing.
  records::UpdateStatus save_settings(const records::UpdateSettings& settings);
  /// `update_dismiss_installed`: forgets the note and deletes its file; no broadcast.
  records::UpdateStatus dismiss_installed();
  /// `update_install_when_idle`.
  records::UpdateStatus set_install_when_idle(bool enabled);
  [[nodiscard]] records::UpdateBusy busy() const;

  /// Checks for a release and downloads it; returns once the phase has settled. Does nothing for
  /// a manual copy, while another check runs, or while an update is ready or installing.
  void check_and_download(std::stop_token stop = {});
  /// Installs the ready update; on success the restart has been requested. The error is the
  /// text the user reads.
  std::expected<void, std::string> install(bool hidden);
  /// The tray's "restart to update": asks the page first when work is running.
  void install_from_tray();
  /// Shows the ready notification once per version.
  void notify_ready(const std::string& version);
  [[nodiscard]] bool can_install_silently() const;
  /// Whether the program hid its main window in the tray (false without a window).
  [[nodiscard]] bool main_window_hidden() const;

  /// Starts the background task on a thread of its own; nothing for a manual copy.
  void start_background_task();
  /// The background task itself, on the calling thread, until `stop`.
  void run_background_task(std::stop_token stop);

 private:
  struct Pending {
    Release release;
    /// The verified package file, removed when the last copy goes.
    std::shared_ptr<const PackageFile> package;
  };

  void set_phase(records::UpdatePhase phase);
  void fail(const std::string& message);
  void ready_pass(const records::UpdateSettings& settings, unsigned& idle_passes);

  std::filesystem::path data_dir_;
  std::string current_version_;
  TargetFacts facts_;
  EnvLookup env_;
  std::shared_ptr<UpdaterComponent> component_;
  UpdateHost host_;
  std::shared_ptr<UpdateClock> clock_;
  std::optional<std::string> target_;
  std::optional<records::ManualUpdateReason> manual_;
  std::atomic<bool> checking_{false};

  mutable std::mutex mutex_;
  std::optional<std::int64_t> last_checked_;
  std::optional<Pending> pending_;
  records::UpdatePhase phase_ = records::UpdateIdle{};
  std::optional<records::Installed> installed_;
  std::optional<std::string> notified_version_;
  records::UpdateSettings settings_;
  bool install_when_idle_ = false;
  bool install_failed_ = false;

  std::jthread task_;
};

/// The update commands' bodies.
records::UpdateStatus update_status(const std::shared_ptr<Updates>& state);
records::UpdateStatus update_save_settings(const records::UpdateSettings& settings,
                                           const std::shared_ptr<Updates>& state);
records::UpdateStatus update_dismiss_installed(const std::shared_ptr<Updates>& state);
records::UpdateStatus update_install_when_idle(bool enabled, const std::shared_ptr<Updates>& state);
records::UpdateBusy update_busy(const std::shared_ptr<Updates>& state);
/// Checks and downloads (when a release is found, answers after the download), then the status.
records::UpdateStatus update_check(const std::shared_ptr<Updates>& state);
/// Installs with the window's hidden state; throws the error text as a `PlainError`.
void update_install(const std::shared_ptr<Updates>& state);

}  // namespace quelt::update

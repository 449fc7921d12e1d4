#pragma once
// The program's tray: the icon "main" with its menu (open, backup plans, restart into a ready
// update, quit) and its tooltip, which shows the transfer queue's progress once a second and
// tells in a notification when the queue went idle while the window was away. Texts come from
// the native-text table and follow the interface language.
//
// What the tray does to the rest of the program goes through `TrayHooks`, so this folder needs
// neither the window nor the transfer queue.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "desktop/tray_icon.hpp"

namespace quelt::desktop {

/// The tooltip at rest (not translated).
inline constexpr std::string_view kTrayTooltip = "Quelt Secure Data";
/// The title of the "transfers finished" notification (not translated).
inline constexpr std::string_view kTrayNotificationTitle = "Quelt Secure Data";
/// The menu's ids; a plan's item is the prefix followed by the plan id.
inline constexpr std::string_view kTrayOpenId = "tray-open";
inline constexpr std::string_view kTrayQuitId = "tray-quit";
inline constexpr std::string_view kTraySyncId = "tray-sync";
inline constexpr std::string_view kTraySyncRunPrefix = "tray-sync-run:";
inline constexpr std::string_view kTrayUpdateId = "tray-update";
/// At most this many plans in the submenu, each name cut to this many characters.
inline constexpr std::size_t kTrayMaxPlans = 30;
inline constexpr std::size_t kTrayMaxPlanNameChars = 60;

struct TrayPlanEntry {
  std::string id;
  std::string name;
  friend bool operator==(const TrayPlanEntry&, const TrayPlanEntry&) = default;
};

/// What the status task reads of one transfer job.
struct TrayJob {
  enum class State { Active, Completed, Failed, Other };
  std::string id;
  State state = State::Other;
  std::uint64_t total_bytes = 0;
  std::uint64_t processed_bytes = 0;
  double bytes_per_second = 0.0;
};

/// The menu for these plans and this ready update, texts in the current language.
std::vector<TrayMenuEntry> build_tray_menu(const std::vector<TrayPlanEntry>& plans,
                                           const std::optional<std::string>& update_version);

/// "1.0 MB/s" from 1 MiB/s up (one decimal), else whole "KB/s".
std::string format_transfer_rate(double bytes_per_second);

/// The queued-files notification body ("{count} file(s) queued.").
std::string files_queued_text(std::uint32_t count);

/// The status task's memory between two ticks: which jobs it saw active since the queue was
/// last idle, and whether the tooltip shows progress.
class TrayProgress {
 public:
  struct Tick {
    /// The tooltip to set, when it changes now.
    std::optional<std::string> tooltip;
    /// The body of the "transfers finished" notification to show.
    std::optional<std::string> notification;
  };
  /// One cycle over a snapshot of all jobs; `window_active`: the main window is shown and has
  /// the focus (then nothing is notified, but the finished jobs are forgotten all the same).
  Tick tick(const std::vector<TrayJob>& jobs, bool window_active);

 private:
  std::unordered_set<std::string> tracked_;
  bool progress_shown_ = false;
};

/// What the tray does to the program. Each may be left empty; all may be called from the tray's
/// own threads.
struct TrayHooks {
  std::function<void()> show_main_window;
  /// Quit: the program ends with exit code 0.
  std::function<void()> quit;
  std::function<void()> restart_to_update;
  std::function<void(std::string plan_id)> run_plan;
  std::function<bool()> main_window_active;
  /// A snapshot of every transfer job.
  std::function<std::vector<TrayJob>()> list_jobs;
  /// Shows a notification; never fails to the caller.
  std::function<void(const std::string& title, const std::string& body)> notify;
};

class Tray {
 public:
  /// Creates the icon with an empty plan list and no update, and starts the status task (first
  /// tick after `tick_interval`). Fails with the reason when the desktop has no tray.
  static std::expected<std::shared_ptr<Tray>, std::string> setup(
      TrayHooks hooks, std::chrono::milliseconds tick_interval = std::chrono::seconds(1));
  ~Tray();

  /// Replaces the plan list and rebuilds the menu (even when the list did not change).
  void set_backup_plans(std::vector<TrayPlanEntry> plans);
  /// The version of a ready update, or none; the menu is rebuilt only when it changed.
  void set_update_version(std::optional<std::string> version);
  /// Rebuilds the menu from the stored plans, update and the current language.
  void refresh_menu();
  /// A menu click, by the entry's id.
  void handle_menu_event(std::string_view id);
  /// Ends the status task and takes the icon off the desktop; nothing is called afterwards.
  void stop();

  /// The bus name of the icon (for the tests).
  [[nodiscard]] std::string bus_name() const;

 private:
  explicit Tray(TrayHooks hooks) : hooks_(std::move(hooks)) {}
  void status_task(std::stop_token stop, std::chrono::milliseconds interval);

  TrayHooks hooks_;
  std::mutex plans_mutex_;
  std::vector<TrayPlanEntry> plans_;
  std::mutex update_mutex_;
  std::optional<std::string> update_version_;
  std::mutex icon_mutex_;
  std::unique_ptr<TrayIcon> icon_;
  std::jthread status_;
};

}  // namespace quelt::desktop

#pragma once
// The desktop parts of the running program that reach across services: the tray with its
// hooks, notifications, the interface-language commands, and what the tray reads of the backup
// service.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.hpp"
#include "app/main_window.hpp"
#include "desktop/tray.hpp"
#include "shell/desktop_ui.hpp"

namespace quelt::app {

/// The window layer and the tray flags as services see them (registered by the set-up step;
/// `ui` is null while the program runs headless). Both outlive every task.
struct DesktopAccess {
  shell::DesktopUi* ui = nullptr;
  TrayFlags* flags = nullptr;
};

/// The backup plans the tray offers, as (id, name) in store order, and the number of backup
/// runs in progress. Both read the backup service; until it exists, an empty list and 0.
std::vector<desktop::TrayPlanEntry> backup_plans_for_tray(AppHandle& app);
std::size_t active_backup_runs(AppHandle& app);
/// A plan run chosen in the tray; until the backup service exists it is only logged.
void spawn_tray_plan_run(AppHandle& app, const std::string& plan_id);

/// Shows a desktop notification; a failure is logged as a warning and goes no further.
void show_notification(std::string_view title, std::string_view body);
/// "Uploading" / "{count} file(s) queued." unless the main window is active.
void notify_files_queued(shell::DesktopUi* ui, std::uint32_t count);

/// What the tray needs of the program: the window, the queue's jobs, notifications, quitting.
desktop::TrayHooks tray_hooks(AppHandle& app, shell::DesktopUi* ui, TrayFlags& flags, std::function<void()> exit_app);
/// Rebuilds the tray menu when there is a tray.
void refresh_tray_menu(AppHandle& app);
/// For the backup service after each "sync-changed": the plans the tray offers.
void set_tray_backup_plans(AppHandle& app, std::vector<desktop::TrayPlanEntry> plans);
/// For the update service on each published state: the version while an update is ready, else none.
void set_tray_update_version(AppHandle& app, std::optional<std::string> version);

/// The command `get_system_language`: "en" or "vi" from the locale environment.
std::string get_system_language();
/// The command `set_ui_language`: switches the native texts to "en" or "vi", keeps the choice,
/// and relabels the tray and the Help menu. Any other text fails with "Unknown language: ...".
void set_ui_language(const std::string& language, AppHandle& app);

}  // namespace quelt::app

/*
 * Connects the tray, the notifications and the interface language to services found by type at the
 * moment of each call. A service that is not registered yet therefore leads to an empty list, a
 * zero, a logged warning or no effect, and the same call works once it exists. Data reaches the
 * tray two ways: it pulls the transfer jobs through the hooks built here, while plans and the
 * update version are pushed into it. A language change goes through the same lookups to reach the
 * tray menu, the Help menu and the file manager's entries.
 */
#include "app/desktop_shell.hpp"

#include "app/app_menu.hpp"
#include "base/app_error.hpp"
#include "base/app_info.hpp"
#include "base/environment.hpp"
#include "base/log.hpp"
#include "desktop/desktop_integration.hpp"
#include "desktop/language.hpp"
#include "desktop/notifications.hpp"
#include "syncjobs/scheduler.hpp"
#include "syncjobs/service.hpp"
#include "transfer/manager.hpp"
#include "update/updates.hpp"

namespace quelt::app {
namespace {


// Waiting and running jobs both map to Active: a Pending job with 0 of 500 bytes done arrives as
// Active with those same numbers.
desktop::TrayJob tray_job(const records::TransferJob& job) {
  using Kind = records::TransferStatus::Kind;
  desktop::TrayJob out;
  out.id = job.id;
  switch (job.status.kind) {
    case Kind::Pending:
    case Kind::InProgress: out.state = desktop::TrayJob::State::Active; break;
    case Kind::Completed: out.state = desktop::TrayJob::State::Completed; break;
    case Kind::Failed: out.state = desktop::TrayJob::State::Failed; break;
    // Any kind not named above ends here, so a newly added kind compiles without a warning and
    // shows as Other until it gets its own case.
    default: out.state = desktop::TrayJob::State::Other;
  }
  out.total_bytes = job.total_bytes;
  out.processed_bytes = job.processed_bytes;
  out.bytes_per_second = job.bytes_per_second;
  return out;
}

}  // namespace

std::vector<desktop::TrayPlanEntry> backup_plans_for_tray(AppHandle& app) {
  std::vector<desktop::TrayPlanEntry> plans;
  auto service = app.services().find<syncjobs::SyncService>();
  if (!service) return plans;
  // Declared after `service`, so it is destroyed first; the service stays alive for as long as its
  // store is in use.
  auto store = service->lock_sync_store();
  for (const auto& plan : store->data().jobs) plans.push_back({plan.id, plan.spec.name});
  return plans;
}

std::size_t active_backup_runs(AppHandle& app) {
  auto service = app.services().find<syncjobs::SyncService>();
  return service ? service->active_run_count() : 0;
}

void spawn_tray_plan_run(AppHandle& app, const std::string& plan_id) {
  auto service = app.services().find<syncjobs::SyncService>();
  if (!service) {
    log::get(log::targets::kTray)->warn("Backup plan {} was chosen in the tray, but backups are not available", plan_id);
    return;
  }
  syncjobs::spawn_tray_plan_run(service, plan_id);
}

void show_notification(std::string_view title, std::string_view body) {
  if (auto shown = desktop::send_desktop_notification(kProductName, title, body); !shown) {
    log::get(log::targets::kTray)->warn("Could not show a notification: {}", shown.error());
  }
}

void notify_files_queued(shell::DesktopUi* ui, std::uint32_t count) {
  // Without a window nothing counts as active, so a headless run still notifies.
  if (ui && main_window_active(*ui)) return;
  show_notification(desktop::translate_native_text("Uploading"), desktop::files_queued_text(count));
}

// The hooks keep `app` and `flags` by reference and `ui` as a bare pointer, so all three must
// outlive the tray that holds them. A null `ui` is allowed: showing does nothing and the window
// counts as inactive.
desktop::TrayHooks tray_hooks(AppHandle& app, shell::DesktopUi* ui, TrayFlags& flags, std::function<void()> exit_app) {
  desktop::TrayHooks hooks;
  hooks.show_main_window = [ui, &flags] {
    if (ui) show_main_window(*ui, flags);
  };
  hooks.quit = [&flags, exit_app = std::move(exit_app)] {
    // Set before the exit starts, so that a close request arriving on the way out closes the main
    // window instead of hiding it to the tray.
    flags.quit_requested = true;
    if (exit_app) exit_app();
  };
  hooks.restart_to_update = [&app] {
    if (auto updates = app.services().find<update::Updates>()) {
      updates->install_from_tray();
    } else {
      log::get(log::targets::kTray)->warn("Restart to update was chosen, but no update service runs");
    }
  };
  hooks.run_plan = [&app](std::string plan_id) { spawn_tray_plan_run(app, plan_id); };
  hooks.main_window_active = [ui] { return ui && main_window_active(*ui); };
  hooks.list_jobs = [&app] {
    std::vector<desktop::TrayJob> jobs;
    if (auto transfers = app.services().find<transfer::TransferManager>()) {
      for (const auto& job : transfers->list_transfer_jobs()) jobs.push_back(tray_job(job.record));
    }
    return jobs;
  };
  hooks.notify = [](const std::string& title, const std::string& body) { show_notification(title, body); };
  return hooks;
}

void refresh_tray_menu(AppHandle& app) {
  if (auto tray = app.services().find<desktop::Tray>()) tray->refresh_menu();
}

void set_tray_backup_plans(AppHandle& app, std::vector<desktop::TrayPlanEntry> plans) {
  if (auto tray = app.services().find<desktop::Tray>()) tray->set_backup_plans(std::move(plans));
}

void set_tray_update_version(AppHandle& app, std::optional<std::string> version) {
  if (auto tray = app.services().find<desktop::Tray>()) tray->set_update_version(std::move(version));
}

std::string get_system_language() {
  return std::string(desktop::system_language_from(desktop::preferred_language_name(process_env)));
}

void set_ui_language(const std::string& language, AppHandle& app) {
  const auto changed = desktop::change_ui_language(language);
  // Three outcomes are told apart: an error becomes the command's failure, false means the
  // language did not change and nothing needs relabelling, and true goes on to the refreshes
  // below.
  if (!changed) throw PlainError(changed.error());
  if (!*changed) return;
  refresh_tray_menu(app);
  // The access record can be registered while its `ui` is null, as in a headless run, so both are
  // checked.
  if (auto access = app.services().find<DesktopAccess>(); access && access->ui) relabel_help_menu(*access->ui);
  // The file manager's entries carry the menu's texts too.
  if (auto desktop = app.services().find<desktop::Desktop>()) desktop->refresh_shell_integration_logged();
}

}  // namespace quelt::app

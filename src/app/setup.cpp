#include "app/setup.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/app_config.hpp"
#include "base/app_error.hpp"
#include "base/app_info.hpp"
#include "base/atomic_file.hpp"
#include "base/data_dir.hpp"
#include "base/environment.hpp"
#include "base/log.hpp"
#include "base/panic.hpp"
#include "base/private_dir.hpp"
#include "base/shutdown.hpp"
#include "app/app_menu.hpp"
#include "app/desktop_shell.hpp"
#include "app/sync_host.hpp"
#include "app/update_busy.hpp"
#include "syncjobs/scheduler.hpp"
#include "syncjobs/service.hpp"
#include "credentials/endpoints.hpp"
#include "desktop/language.hpp"
#include "desktop/tray.hpp"
#include "credentials/profile_manager.hpp"
#include "desktop/desktop_integration.hpp"
#include "desktop/legacy_migration.hpp"
#include "s3/client_manager.hpp"
#include "base/task_runtime.hpp"
#include "transfer/manager.hpp"
#include "transfer/folder_sync.hpp"
#include "transfer/quick_upload.hpp"
#include "net/curl_transport.hpp"
#include "update/update_source.hpp"
#include "update/updates.hpp"

namespace quelt::app {
namespace {


// The platform names of the start-up line.
#if defined(_WIN32)
constexpr std::string_view kOs = "windows";
#elif defined(__APPLE__)
constexpr std::string_view kOs = "macos";
#else
constexpr std::string_view kOs = "linux";
#endif
#if defined(__x86_64__) || defined(_M_X64)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#else
constexpr std::string_view kArch = "unknown";
#endif

// Logs what `tighten_private_folder` changed in `dir`, when it changed anything.
void log_tightened(const std::filesystem::path& dir, const std::expected<TightenReport, std::error_code>& report) {
  if (!report) {
    log::get(log::targets::kProgram)->warn("Could not make \"{}\" private to its owner: {}", dir.string(), report.error().message());
  } else if (report->changed()) {
    log::get(log::targets::kProgram)->info("Made \"{}\" and {} file(s) in it accessible to their owner only", dir.string(),
                            report->files_changed);
  }
}

void start_log(SetupContext& ctx) {
  log::LogSettings settings;
  std::optional<std::expected<TightenReport, std::error_code>> tightened;
  const auto log_dir = ctx.app.app_log_dir();
  if (log_dir) {
    tightened = prepare_private_folder(*log_dir);
    settings.file = log::log_file_path(*log_dir);
  }
  log::start_logging(settings);
  if (tightened) log_tightened(*log_dir, *tightened);
}

void install_panic_log(SetupContext& ctx) {
  const auto dir = ctx.app.app_data_dir();
  install_panic_hook(dir ? std::optional(*dir) : std::nullopt);
}

void log_start_up(SetupContext&) {
  log::get(log::targets::kProgram)->info("{} starting up: version={}, platform={}-{}", kProductName, kVersion, kOs, kArch);
}

void log_file_path(SetupContext& ctx) {
  if (const auto log_dir = ctx.app.app_log_dir()) {
    log::get(log::targets::kProgram)->info("Log file path: {}", log::log_file_path(*log_dir).string());
  }
}

void report_legacy_folders(SetupContext& ctx) { desktop::report_legacy_migration(ctx.legacy_migration); }

// The data folder, made private; before anything writes into it, the temporary files of saves
// that a crash interrupted are removed. The per-user folder of panic.log, when portable mode
// puts the data elsewhere, is made private too if it exists.
void data_folder(SetupContext& ctx) {
  ctx.data_dir = resolve_data_folder(ctx.app);
  log_tightened(*ctx.data_dir, tighten_private_folder(*ctx.data_dir));
  if (const auto removed = remove_stale_temp_files(*ctx.data_dir); !removed.empty()) {
    log::get(log::targets::kProgram)->info("Removed {} temporary file(s) left by interrupted saves in \"{}\": {}", removed.size(),
                            ctx.data_dir->string(), fmt::join(removed, ", "));
  }
  if (const auto panic_dir = ctx.app.app_data_dir(); panic_dir && *panic_dir != *ctx.data_dir) {
    std::error_code ec;
    if (std::filesystem::is_directory(*panic_dir, ec)) log_tightened(*panic_dir, tighten_private_folder(*panic_dir));
  }
}

// The one S3 client service, with the profile store's endpoint rules.
void register_s3_clients(SetupContext& ctx) {
  ctx.app.services().manage(std::make_shared<s3::S3ClientManager>(credentials::validate_profile_endpoint));
}

// The profile store over the data folder; in portable mode its secrets stay in the folder's file.
void init_profile_manager(SetupContext& ctx) {
  if (!ctx.data_dir) ctx.data_dir = resolve_data_folder(ctx.app);
  const bool portable = is_portable_mode();
  auto manager = credentials::ProfileManager::open(*ctx.data_dir, portable);
  if (!manager) throw std::move(manager.error());
  ctx.app.services().manage(std::move(*manager));
  log::get("quelt_data_lib::credentials")
      ->info("Credentials manager initialized{}", portable ? " in portable mode" : "");
}

// The one transfer queue; jobs reach it only through commands and the recovery below.
void register_transfer_queue(SetupContext& ctx) {
  ctx.app.services().manage(std::make_shared<transfer::TransferManager>());
  ctx.app.services().manage(std::make_shared<transfer::SyncPlans>());
}

// The journal read back, then the interrupted multipart uploads it queued started again. A failed
// restore is logged and the start goes on; uploads it queued all the same are still resumed.
void recover_transfers(SetupContext& ctx) {
  auto transfers = ctx.app.services().find<transfer::TransferManager>();
  auto clients = ctx.app.services().find<s3::S3ClientManager>();
  auto profiles = ctx.app.services().find<credentials::ProfileManager>();
  if (!transfers || !clients || !profiles || !ctx.data_dir) return;
  transfers->attach_services(clients, profiles);
  if (auto restored = transfers->restore_transfer_journal(*ctx.data_dir / records::kTransferJournalFile); !restored) {
    log::get(log::targets::kProgram)->error("Transfer recovery is unavailable: {}", restored.error().display());
  }
  if (transfers->has_queued_transfers()) {
    transfer::resume_transfer_queue(*transfers, transfer::EventChannel(ctx.app), clients, profiles);
  }
}

// The quick-upload service with the pins of the data folder.
void register_quick_upload(SetupContext& ctx) {
  if (!ctx.data_dir) return;
  auto quick = std::make_shared<transfer::QuickUpload>(*ctx.data_dir);
  quick->attach(quick_upload_host(ctx.app, ctx.ui, ctx.tray, ctx.runtime),
                ctx.app.services().find<credentials::ProfileManager>(), ctx.app.services().find<s3::S3ClientManager>(),
                ctx.app.services().find<transfer::TransferManager>());
  ctx.app.services().manage(std::move(quick));
}

// What the update service needs of the running program.
update::UpdateHost update_host(SetupContext& ctx) {
  update::UpdateHost host;
  AppHandle& app = ctx.app;
  host.emit = [&app](std::string_view event, const nlohmann::json& payload) { app.emit(event, payload); };
  host.busy = [&app] {
    return busy_counts(app.services().find<transfer::TransferManager>().get(),
                       app.services().find<syncjobs::SyncService>().get());
  };
  host.request_restart = ctx.request_restart;
  if (shell::DesktopUi* ui = ctx.ui) {
    TrayFlags& tray = ctx.tray;
    host.main_window_hidden = [ui, &tray] { return main_window_hidden(*ui, tray); };
    host.show_main_window = [ui, &tray] { show_main_window(*ui, tray); };
    host.show_notification = [ui](const std::string& title, const std::string& body) {
      if (auto shown = ui->notify(title, body); !shown) {
        log::get(log::targets::kProgram)->warn("Could not show a notification: {}", shown.error());
      }
    };
  }
  return host;
}

// The update service: the settings and the installed note of the data folder, the update target
// of this installation, and the release manifest of the embedded configuration.
void register_updates(SetupContext& ctx) {
  if (!ctx.data_dir) return;
  const auto source = update::program_update_source({{std::string(kUpdaterEndpoint)}, std::string(kUpdaterPubkey)});
  const auto executable = current_executable_path();
  update::HttpUpdaterOptions updater{
      .config = source.config,
      .current_version = std::string(kVersion),
      .kind = source.package_kind,
      .transport = net::make_curl_transport({.ca_file = source.ca_file, .pinned = {}, .stop = shutdown_token()}),
      .executable = executable,
      .env = process_env,
      .deb_installer = {},
  };
  ctx.app.services().manage(std::make_shared<update::Updates>(update::UpdatesOptions{
      .data_dir = *ctx.data_dir,
      .current_version = std::string(kVersion),
      .facts = {.portable = is_portable_mode(), .kind = source.package_kind, .executable = executable},
      .component = std::make_shared<update::HttpUpdater>(std::move(updater)),
      .host = update_host(ctx),
      .clock = update::system_update_clock(),
  }));
}

// The marker an installed update left for this start, read and deleted.
void restart_marker(SetupContext& ctx) {
  if (!ctx.data_dir) return;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  if (const auto hidden = update::read_restart_marker(*ctx.data_dir, kVersion, now.count())) {
    ctx.restart = RestartRequest{*hidden};
  }
}

void start_update_task(SetupContext& ctx) {
  if (auto updates = ctx.app.services().find<update::Updates>()) updates->start_background_task();
}

// The window layer and the tray flags, for the commands and tasks that reach them.
void register_desktop_access(SetupContext& ctx) {
  ctx.app.services().manage(std::make_shared<DesktopAccess>(DesktopAccess{ctx.ui, &ctx.tray}));
}

// The native texts' language: the stored choice, else the system's.
void interface_language(SetupContext& ctx) {
  if (ctx.data_dir) desktop::load_ui_language(*ctx.data_dir, get_system_language());
}

void help_menu(SetupContext& ctx) {
  if (ctx.ui) relabel_help_menu(*ctx.ui);
}

// The tray icon; without one the program goes on, and closing the window then ends it.
void tray_icon(SetupContext& ctx) {
  auto tray = desktop::Tray::setup(tray_hooks(ctx.app, ctx.ui, ctx.tray, ctx.exit_app));
  if (!tray) {
    log::get(log::targets::kProgram)->warn("System tray unavailable; closing the window will quit: {}", tray.error());
    return;
  }
  ctx.app.services().manage(*tray);
  ctx.tray.tray_ready = true;
  if (auto updates = ctx.app.services().find<update::Updates>()) {
    std::weak_ptr<desktop::Tray> weak = *tray;
    updates->attach_tray([weak](const std::optional<std::string>& version) {
      if (auto icon = weak.lock()) icon->set_update_version(version);
    });
  }
  (*tray)->set_backup_plans(backup_plans_for_tray(ctx.app));
}

// The desktop-integration settings, applied to the desktop's own entries through XDG autostart
// and the file managers' folders; the file manager's items come from the pins and profiles.
void register_desktop(SetupContext& ctx) {
  if (!ctx.data_dir) return;
  const auto logs = ctx.app.app_log_dir();
  const auto record_dir = logs ? logs->parent_path() : *ctx.data_dir;
  auto service = std::make_shared<desktop::Desktop>(*ctx.data_dir, desktop::xdg_desktop_platform(record_dir));
  service->attach(ctx.app.services().find<transfer::QuickUpload>(), ctx.app.services().find<credentials::ProfileManager>());
  ctx.app.services().manage(std::move(service));
}

// The start-up task of the desktop integration, on the runtime; nobody waits for it. The
// first start's defaults are stored first, here, so that nothing writes into the data folder
// behind the program's first answer.
void start_desktop_integration(SetupContext& ctx) {
  auto service = ctx.app.services().find<desktop::Desktop>();
  if (!service) return;
  service->store_first_run_defaults();
  if (ctx.runtime) {
    ctx.runtime->spawn([service] { service->run_startup_task(); });
  } else {
    service->run_startup_task();
  }
}

// The backup service over the data folder: the plan store opened (an unreadable one leaves the
// service in its error state), registered, announced, and its scheduler started. The
// resource folder is the program's own folder, where "db-tools" and "collector" lie.
void start_sync_service(SetupContext& ctx) {
  if (!ctx.data_dir) return;
  std::optional<std::filesystem::path> db_tools;
  if (const auto executable = current_executable_path()) db_tools = executable->parent_path() / syncjobs::kDbToolsFolder;
  auto service = std::make_shared<syncjobs::SyncService>(syncjobs::SyncServiceOptions{
      .data_dir = *ctx.data_dir,
      .db_tools_dir = std::move(db_tools),
      .portable = is_portable_mode(),
      .host = sync_host(ctx.app, ctx.runtime),
      .timing = program_sync_timing(),
      .keychain = nullptr,
  });
  ctx.app.services().manage(service);
  service->emit_sync_changed();
  syncjobs::start_scheduler(service);
}

// A quick upload named on the command line; after an update's restart the arguments are not read.
void command_line_request(SetupContext& ctx) {
  if (ctx.restart) return;
  auto options = shell::parse_start_options(ctx.args, ctx.working_dir);
  if (options && options->wants_upload()) ctx.upload_request = std::move(*options);
}

void hand_over_upload(SetupContext& ctx) {
  if (ctx.upload_request) hand_to_quick_upload(ctx.app, *ctx.upload_request);
}

void main_window(SetupContext& ctx) {
  if (!ctx.ui) return;
  const auto destination = ctx.upload_request ? ctx.upload_request->destination : std::nullopt;
  if (ctx.tray.tray_ready && !ctx.tray.quit_requested && started_hidden(ctx.restart, ctx.args, destination)) {
    hide_main_window(*ctx.ui, ctx.tray);
    return;
  }
  if (auto window = ctx.ui->find_window(kMainWindowLabel)) {
    window->show();
    window->maximize();
  }
}

}  // namespace

bool started_hidden(const std::optional<RestartRequest>& marker, const std::vector<std::string>& args,
                    const std::optional<std::string>& upload_destination) {
  if (marker) return marker->hidden;
  if (std::ranges::find(args, "--hidden") != args.end()) return true;
  return upload_destination.has_value();
}

std::filesystem::path resolve_data_folder(const AppHandle& app) {
  std::filesystem::path dir;
  if (auto portable = portable_data_dir()) {
    dir = std::move(*portable);
  } else {
    auto per_user = app.app_data_dir();
    if (!per_user) throw AppError::config(per_user.error());
    dir = std::move(*per_user);
  }
  if (const auto error = create_private_directories(dir)) throw AppError::from_io(error);
  return dir;
}

transfer::QuickUploadHost quick_upload_host(AppHandle& app, shell::DesktopUi* ui, TrayFlags& tray,
                                            TaskRuntime* runtime) {
  transfer::QuickUploadHost host;
  if (runtime) host.spawn = [runtime](std::function<void()> work) { runtime->spawn(std::move(work)); };
  host.events = transfer::EventChannel(app);
  if (ui) host.show_main_window = [ui, &tray] { show_main_window(*ui, tray); };
  host.show_notification = [](const std::string& title, const std::string& body) {
    show_notification(desktop::translate_native_text(title), body);
  };
  host.notify_files_queued = [ui](std::uint32_t count) { notify_files_queued(ui, count); };
  host.coalesce_wait = transfer::program_quick_upload_coalesce_wait;
  return host;
}

bool hand_to_quick_upload(AppHandle& app, const shell::StartOptions& options) {
  auto quick = app.services().find<transfer::QuickUpload>();
  if (!quick) {
    log::get(log::targets::kProgram)->warn("Quick upload is unavailable; {} file(s) were not handed over", options.files.size());
    return false;
  }
  quick->spawn_quick_upload({options.files, options.destination});
  return true;
}

std::vector<SetupStep> setup_steps() {
  // The menu bar (first of all) comes with the window itself: its options carry it.
  return {
      {"logging", true, start_log},
      {"panic log", false, install_panic_log},
      {"start-up line", false, log_start_up},
      {"log file path", false, log_file_path},
      {"legacy migration report", false, report_legacy_folders},
      {"data folder", true, data_folder},
      {"S3 clients", true, register_s3_clients},
      {"transfer queue", true, register_transfer_queue},
      {"profiles", true, init_profile_manager},
      {"transfer recovery", false, recover_transfers},
      {"quick upload", false, register_quick_upload},
      {"desktop", false, register_desktop},
      {"updates", false, register_updates},
      {"window access", false, register_desktop_access},
      {"interface language", false, interface_language},
      {"help menu", false, help_menu},
      {"tray", false, tray_icon},
      {"desktop integration", false, start_desktop_integration},
      {"backup plans", false, start_sync_service},
      {"restart marker", false, restart_marker},
      {"command line", false, command_line_request},
      {"main window", false, main_window},
      {"quick-upload hand-over", false, hand_over_upload},
      {"update task", false, start_update_task},
  };
}

void run_setup(std::span<const SetupStep> steps, SetupContext& context) {
  for (const auto& step : steps) {
    if (step.fatal) {
      step.run(context);
      continue;
    }
    try {
      step.run(context);
    } catch (const AppError& e) {
      log::get(log::targets::kProgram)->error("Set-up step {} failed: {}", step.name, e.display());
    } catch (const std::exception& e) {
      log::get(log::targets::kProgram)->error("Set-up step {} failed: {}", step.name, e.what());
    }
  }
}

}  // namespace quelt::app

#include "app/run.hpp"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/app_handle.hpp"
#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "app/app_config.hpp"
#include "app/main_window.hpp"
#include "app/setup.hpp"
#include "desktop/tray.hpp"
#include "base/app_error.hpp"
#include "base/app_info.hpp"
#include "base/data_dir.hpp"
#include "base/environment.hpp"
#include "base/log.hpp"
#include "base/panic.hpp"
#include "base/shutdown.hpp"
#include "base/task_runtime.hpp"
#include "desktop/desktop_integration.hpp"
#include "desktop/legacy_migration.hpp"
#include "platform/known_folders.hpp"
#include "shell/channel_server.hpp"
#include "shell/command_line.hpp"
#include "shell/headless.hpp"
#include "shell/io_thread.hpp"
#include "shell/deferred_desktop_ui.hpp"
#include "shell/desktop_ui.hpp"
#include "shell/page_handler.hpp"
#include "shell/shell_services.hpp"
#include "shell/web_files.hpp"
#include "shell/single_instance.hpp"
#include "transfer/manager.hpp"
#include "update/restart.hpp"

namespace quelt::app {
namespace {

/// The exit code of a command line the program cannot read.
constexpr int kUsageExitCode = 2;

// The signals that end the program; blocked in every thread and taken by `sigtimedwait`.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Set by the stop signals' handler: libraries of the window start threads of their own, and a
// signal that reaches one of those must not end the process without a clean shutdown.
std::atomic<bool> g_stop_signalled{false};

extern "C" void note_stop_signal(int /*signal*/) { g_stop_signalled.store(true); }

void install_stop_signal_handler() {
  struct sigaction action {};
  action.sa_handler = note_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// Waits for SIGINT or SIGTERM; answers false when `stop` was asked first.
bool wait_for_stop_signal(const sigset_t& signals, const std::stop_token& stop) {
  constexpr timespec kPoll{0, 200'000'000};
  while (!stop.stop_requested()) {
    if (sigtimedwait(&signals, nullptr, &kPoll) >= 0 || g_stop_signalled.load()) return true;
  }
  return false;
}

// The web view's own storage and cache, beside the log folder in the per-user local folder.
std::expected<std::filesystem::path, std::string> web_view_folder(const AppHandle& app) {
  auto logs = app.app_log_dir();
  if (!logs) return std::unexpected(logs.error());
  return logs->parent_path() / "webview";
}

// What the window would do; none while the program runs without one.
struct WindowHooks {
  std::function<void()> show;
};

// A later start of the program handed its command line to this one: files to upload go to
// quick upload (the window is not shown for them), anything else shows the window.
void on_second_start(AppHandle& app, const shell::SecondStart& start, const WindowHooks& window) {
  const auto logger = log::get(log::targets::kProgram);
  logger->info("Second start with arguments: {} (working folder {})", fmt::join(start.args, " "),
               start.working_dir.string());
  const auto options = shell::parse_start_options(start.args, start.working_dir);
  if (options && options->wants_upload()) {
    std::vector<std::string> files;
    for (const auto& file : options->files) files.push_back(file.string());
    logger->info("Second start asks to upload {} file(s){}: {}", files.size(),
                 options->destination ? fmt::format(" to destination {}", *options->destination) : std::string(),
                 fmt::join(files, ", "));
    if (hand_to_quick_upload(app, *options)) return;
  }
  if (!options) logger->warn("Second start with an unreadable command line: {}", options.error());
  if (window.show) {
    window.show();
  } else {
    logger->info("Second start: there is no window to show");
  }
}

// Takes the single-instance socket. Returns true when this start handed over and must end;
// otherwise `primary` holds the socket, or `problem` says why single instance is off.
bool claim_instance(const shell::SecondStart& self, std::unique_ptr<shell::PrimaryInstance>& primary,
                    std::string& problem) {
  const auto dir = shell::instance_socket_dir(process_env, ::geteuid());
  if (!dir) {
    problem = dir.error();
    return false;
  }
  auto claim = shell::claim_single_instance(*dir, self);
  if (!claim) {
    problem = claim.error();
    return false;
  }
  if (std::holds_alternative<shell::HandedOver>(*claim)) return true;
  primary = std::move(std::get<std::unique_ptr<shell::PrimaryInstance>>(*claim));
  return false;
}

// The file manager's entries name the pins: every change of the pins rebuilds them, on the runtime.
void refresh_on_pin_change(AppHandle& app, TaskRuntime& runtime, std::string_view event) {
  if (event != "pinned-destinations-changed") return;
  if (auto service = app.services().find<desktop::Desktop>()) {
    runtime.spawn([service] { service->refresh_shell_integration_logged(); });
  }
}

void report_start_failure(std::string_view text) {
  const std::string line = fmt::format("error while running the application: {}", text);
  log::get(log::targets::kProgram)->error(line);
  std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

int run(int argc, char** argv) {
  // Block the stop signals before any thread starts, so that only the wait below receives them.
  const sigset_t signals = stop_signals();
  install_stop_signal_handler();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const std::vector<std::string> args(argv, argv + argc);
  std::error_code cwd_error;
  const std::filesystem::path working_dir = std::filesystem::current_path(cwd_error);
  const auto options = shell::parse_start_options(args, working_dir);
  if (!options) {
    std::fprintf(stderr, "%s\n", options.error().c_str());
    return kUsageExitCode;
  }

  // A second start hands its command line over before it starts anything of its own.
  std::unique_ptr<shell::PrimaryInstance> primary;
  std::string instance_problem;
  if (claim_instance(shell::SecondStart{args, working_dir}, primary, instance_problem)) return 0;

  // First of all: the earlier edition's folders copied (never in portable mode); the set-up
  // step logs the outcome once the log runs.
  const auto known_folders = std::make_shared<platform::XdgKnownFolders>();
  auto legacy_migration = desktop::migrate_legacy_folders(*known_folders, is_portable_mode());

  AppHandle app(known_folders);
  const auto logger = log::get(log::targets::kProgram);

  // The io thread outlives the runtime: answers of tasks still running at shutdown are posted to it.
  shell::IoThread io;
  TaskRuntime runtime;
  Dispatcher dispatcher(command_table(), app, runtime);
  shell::ChannelOptions channel_options;
  channel_options.port = options->port.value_or(0);
  // The shell's own services (file dialogs) beside the program's commands; they reach the
  // window layer once it exists.
  std::atomic<shell::DesktopUi*> page_ui{nullptr};
  const auto answer = [&dispatcher, &page_ui](shell::InvokeRequest&& request) {
    if (!shell::is_shell_service(request.command)) return dispatcher.dispatch(std::move(request));
    shell::serve_shell_service(std::move(request), main_window_permissions(), kMainWindowLabel, page_ui.load());
    return true;
  };
  shell::ChannelServer server(
      io.context(), answer,
      std::make_shared<shell::WebFiles>(shell::embedded_web_files(), std::string(kContentSecurityPolicy),
                                        page_api_script()),
      std::move(channel_options));
  try {
    server.start();
  } catch (const AppError& e) {
    report_start_failure(e.display());
    return 1;
  }
  app.set_event_sink([&server, &app, &runtime](std::string_view event, const nlohmann::json& payload) {
    server.emit_to_pages(event, payload);
    refresh_on_pin_change(app, runtime, event);
  });

  // The window, where there is a display and a window module; headless otherwise. The module
  // (GTK and WebKit) is loaded when a window is first shown, so a start hidden in the tray holds
  // none of it. What happened at start is logged once logging has started, in the set-up step;
  // a module that cannot be started later is logged then, and the program goes on as headless
  // does: the address line and channel.json say where its channel is.
  TrayFlags tray;
  std::optional<shell::ChannelFile> channel_file;
  // The data folder, once the set-up step has it.
  const std::optional<std::filesystem::path>* data_dir = nullptr;
  std::unique_ptr<shell::DesktopUi> ui;
  std::optional<std::string> window_problem;
  const auto announce_channel = [&] {
    if (data_dir && *data_dir && !channel_file) {
      try {
        channel_file.emplace(**data_dir, server.origin() + "/", server.token());
      } catch (const AppError& e) {
        logger->warn("Cannot write {}: {}", shell::kChannelFileName, e.display());
      }
    }
    shell::print_listening_line(server.launch_url());
  };
  if (!options->headless && shell::display_available(process_env)) {
    const auto web_data = web_view_folder(app);
    auto created = web_data ? shell::start_deferred_desktop_ui(
                                  {{std::string(kProductName), *web_data}, shell::window_module_path(),
                                   [&logger, &announce_channel, &page_ui](const std::string& reason) {
                                     // Pages then come from a browser, which the desktop's dialogs cannot serve.
                                     page_ui = nullptr;
                                     logger->warn("The window is unavailable, running headless: {}", reason);
                                     announce_channel();
                                   }})
                            : std::expected<std::unique_ptr<shell::DesktopUi>, std::string>(
                                  std::unexpected(web_data.error()));
    if (created) {
      ui = std::move(*created);
    } else {
      window_problem = created.error();
    }
  }
  page_ui = ui.get();
  WindowHooks window;
  if (ui) window.show = [&ui, &tray] { show_main_window(*ui, tray); };
  // The main window is created hidden; the set-up step decides whether it is shown.
  if (ui) {
    const auto open_guide = [&ui, &tray, &app] {
      show_main_window(*ui, tray);
      app.emit("open-guide", nullptr);
    };
    ui->create_window(main_window_options(server.launch_url()), main_window_handlers(*ui, tray, open_guide));
  }

  // The tray's Quit and an installed update end the program alike: the event loop ends, or the
  // headless wait below.
  std::mutex restart_mutex;
  std::optional<std::filesystem::path> restart_program;
  std::stop_source headless_stop;
  const auto exit_app = [&ui, &headless_stop] {
    if (ui) {
      ui->quit(0);
    } else {
      headless_stop.request_stop();
    }
  };
  // An installed update also names the program to start instead.
  const auto request_restart = [&](const std::filesystem::path& program) {
    {
      std::scoped_lock lock(restart_mutex);
      restart_program = program;
    }
    exit_app();
  };
  SetupContext setup{.app = app, .ui = ui.get(), .tray = tray, .runtime = &runtime, .args = args, .working_dir = working_dir,
                     .request_restart = request_restart, .exit_app = exit_app,
                     .legacy_migration = std::move(legacy_migration), .data_dir = {}, .restart = {},
                     .upload_request = {}};
  data_dir = &setup.data_dir;
  try {
    run_setup(setup_steps(), setup);
  } catch (const AppError& e) {
    report_start_failure("error encountered during setup hook: " + e.display());
    server.stop();
    return 1;
  }
  if (window_problem) logger->warn("The window is unavailable, running headless: {}", *window_problem);
  // Second starts are taken once quick upload exists; one that comes earlier waits in the
  // socket's queue meanwhile.
  if (primary) {
    primary->listen(io.context(),
                    [&app, &window](shell::SecondStart start) { on_second_start(app, start, window); });
  }
  if (!instance_problem.empty()) logger->warn("Running without single instance: {}", instance_problem);

  int exit_code = 0;
  if (ui) {
    // SIGINT and SIGTERM end the event loop as the window's Exit does.
    std::jthread signal_watch([&ui, &signals](std::stop_token stop) {
      if (!wait_for_stop_signal(signals, stop)) return;
      // Requests in flight end now, while the window winds down.
      request_shutdown();
      ui->quit(0);
    });
    exit_code = ui->run_event_loop();
  } else {
    announce_channel();
    wait_for_stop_signal(signals, headless_stop.get_token());
  }
  logger->info("{} shutting down", kProductName);
  // The tray first: its task and its clicks reach the window, which ends with this function.
  if (auto tray_icon = app.services().find<desktop::Tray>()) tray_icon->stop();

  // First of all: every request in flight ends within 100 ms, so the tasks that wait on them
  // end and `runtime.join()` below returns at once, however many hang on a silent server.
  request_shutdown();
  app.set_event_sink({});
  primary.reset();
  server.stop();
  runtime.join();
  io.stop();
  std::optional<std::filesystem::path> restart;
  {
    std::scoped_lock lock(restart_mutex);
    restart = restart_program;
  }
  if (restart) {
    channel_file.reset();
    // The new program replaces this process without any destructor running: the queue's
    // coalesced journal changes go to disk first.
    if (auto transfers = app.services().find<transfer::TransferManager>()) transfers->flush_journal();
    logger->info("Starting {} again", restart->string());
    const auto failure = update::exec_restart(*restart, args);
    std::fprintf(stderr, "Could not start %s again: %s\n", restart->c_str(), failure.c_str());
    return 1;
  }
  return exit_code;
}

}  // namespace quelt::app

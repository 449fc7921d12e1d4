#pragma once
// The set-up step: what the program does, in a fixed order, once its window exists and before the
// event loop runs. Each step is one entry of an ordered list; a fatal step's failure ends the
// start, any other is logged and the set-up goes on. Steps whose services are not built yet are
// not in the list; each joins it at its place when its service exists.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.hpp"
#include "app/main_window.hpp"
#include "app/window_events.hpp"
#include "shell/command_line.hpp"
#include "shell/desktop_ui.hpp"
#include "transfer/quick_upload.hpp"

namespace quelt {
class TaskRuntime;
}

namespace quelt::app {

/// What an update's restart marker asks of the new start: none when there is no marker that counts.
struct RestartRequest {
  bool hidden = false;
};

/// Whether the main window stays hidden at start (only ever acted on while a tray exists):
/// a restart marker decides by its flag; otherwise any argument (the program path included) that
/// is exactly "--hidden", or a command-line upload to a named pinned destination, keeps it hidden.
bool started_hidden(const std::optional<RestartRequest>& marker, const std::vector<std::string>& args,
                    const std::optional<std::string>& upload_destination);

/// What the steps read and what they hand on to later steps.
struct SetupContext {
  AppHandle& app;
  /// The window layer; null when the program runs headless.
  shell::DesktopUi* ui = nullptr;
  TrayFlags& tray;
  /// The runtime the quick-upload hand-overs run on; null: threads of their own.
  TaskRuntime* runtime = nullptr;
  /// The process's arguments, the program path first, and its working folder (empty when it
  /// could not be read).
  std::vector<std::string> args;
  std::filesystem::path working_dir;
  /// Ends the program and starts `program` in its place (an installed update); none: the
  /// update never restarts.
  std::function<void(const std::filesystem::path& program)> request_restart;
  /// Ends the program with exit code 0 (the tray's Quit); empty: nothing to end.
  std::function<void()> exit_app;
  /// Set by the steps.
  std::optional<std::filesystem::path> data_dir;
  std::optional<RestartRequest> restart;
  std::optional<shell::StartOptions> upload_request;
};

struct SetupStep {
  std::string_view name;
  /// A fatal step's failure ends the set-up and so the start.
  bool fatal = false;
  std::function<void(SetupContext&)> run;
};

/// The steps of the program, in their order.
std::vector<SetupStep> setup_steps();

/// What quick upload needs of the running program: tasks on `runtime`, events through `app`,
/// and, with a window, showing it and the desktop's notifications.
transfer::QuickUploadHost quick_upload_host(AppHandle& app, shell::DesktopUi* ui, TrayFlags& tray,
                                            TaskRuntime* runtime);

/// Hands a command line's quick upload to the registered service; false when there is none.
bool hand_to_quick_upload(AppHandle& app, const shell::StartOptions& options);

/// Runs `steps` in order. A fatal step's `AppError` propagates; a failure of any other step is
/// logged at error level ("Set-up step {name} failed: {error}") and the set-up goes on.
void run_setup(std::span<const SetupStep> steps, SetupContext& context);

/// The data folder: `data` beside the executable in portable mode, else the per-user
/// application-data folder; created with its parents, each new level owner-only (0700).
/// `ConfigError` when the per-user folder cannot be named, `IoError` when the folder cannot be
/// created.
std::filesystem::path resolve_data_folder(const AppHandle& app);

}  // namespace quelt::app

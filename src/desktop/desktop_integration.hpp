#pragma once
// `Desktop`: the user's desktop-integration choices (the file manager's upload entries, start at
// login), kept in `desktop-integration.json` of the data folder and applied to the desktop through
// the platform layers: at every start (the start-up task), whenever the page changes them, and,
// for the file manager's entries, whenever the pins or the interface language change
// (`refresh_shell_integration`).
//
// Locks: the settings mutex is held only to copy the settings in or out; the refresh mutex runs
// refreshes one after the other (each deletes and rewrites the entries). Neither is held while
// the other is taken by the same call, and no other service's lock is held across file work.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/environment.hpp"
#include "platform/autostart.hpp"
#include "platform/file_manager.hpp"
#include "records/transfer_progress.hpp"
#include "records/update_settings.hpp"

namespace quelt::credentials {
class ProfileManager;
}
namespace quelt::transfer {
class QuickUpload;
}

namespace quelt::desktop {

/// The platform this build answers in `DesktopIntegration`.
inline constexpr std::string_view kDesktopPlatform = "linux";
/// The argument start at login passes; the set-up step keeps the window hidden on it.
inline constexpr std::string_view kHiddenArgument = "--hidden";
/// The names under which earlier editions registered start at login, removed at every start.
inline constexpr std::string_view kOldStartAtLoginNames[] = {"Quelt S3 Client", "Quelt Data"};
/// The record of the file manager's entries, in the per-user local folder.
inline constexpr std::string_view kFileManagerRecordFile = "file-manager-entries.json";

/// What the service works through; the program's are the XDG layers over the user's folders.
struct DesktopPlatform {
  std::shared_ptr<platform::StartAtLogin> start_at_login;
  std::shared_ptr<platform::FileManagerEntries> file_manager;
  /// Looks up `APPIMAGE`.
  EnvLookup env = process_env;
  std::function<std::optional<std::filesystem::path>()> executable = current_executable_path;
  std::function<bool()> portable;
};

/// The program's layers: XDG autostart and the file managers' folders of the real environment,
/// the record in `record_dir` (the per-user local folder: the entries are the user's, also in
/// portable mode), portable mode as the data-folder rule says.
DesktopPlatform xdg_desktop_platform(const std::filesystem::path& record_dir);

/// One entry of the file manager's submenu.
struct ShellMenuItem {
  std::string label;
  /// The pinned destination's id; none for "Choose destination…".
  std::optional<std::string> destination;
  friend bool operator==(const ShellMenuItem&, const ShellMenuItem&) = default;
};

/// The label of a pin: the trimmed profile name, the bucket and each segment of the prefix,
/// empty parts dropped, in each part `"*/:<>?\|` and control characters (U+0000-U+001F,
/// U+007F-U+009F) as "_", joined with " › ".
std::string join_display_path(std::string_view profile_name, const records::PinnedDestination& pin);

/// One item per kept (profile name, pin) in order, then "Choose destination…" in the interface
/// language.
std::vector<ShellMenuItem> shell_menu_items(
    const std::vector<std::pair<std::string, records::PinnedDestination>>& pins);

class Desktop {
 public:
  /// `load_desktop_settings`: the settings of `desktop-integration.json` in `data_dir`; a file
  /// that is missing or does not read gives the defaults (true, true, false). Never fails.
  Desktop(const std::filesystem::path& data_dir, DesktopPlatform platform);

  /// The pins and the profiles the file manager's entries are built from; called once by the
  /// set-up step. Without them a refresh writes only "Choose destination…".
  void attach(std::shared_ptr<transfer::QuickUpload> quick, std::shared_ptr<credentials::ProfileManager> profiles);

  [[nodiscard]] records::DesktopSettings settings() const;
  /// Writes the file (pretty, atomic), then replaces the settings in memory. `AppError`.
  void save_desktop_settings(const records::DesktopSettings& settings);

  /// Turns the program's own entry (with "--hidden") on or off when it is not already so;
  /// failures are logged ("Could not change start at login: ...").
  void apply_start_at_login(bool enabled);
  /// Disables the entries of the older names that are enabled; failures are logged.
  void remove_old_start_at_login_entries();
  /// Rebuilds the file manager's entries from the settings, pins, profiles and language, or
  /// removes them when `context_menu` is off. `AppError` IoError on failure.
  void refresh_shell_integration();
  /// The same, with a failure logged ("Could not update the file manager menu: ...").
  void refresh_shell_integration_logged();
  /// Stores the settings with `configured` true when they never were; a failure is logged
  /// ("Could not save desktop integration defaults: ..."). The set-up step calls it before the
  /// start-up task, so the first start's file exists once the program answers.
  void store_first_run_defaults();
  /// The start-up task: first-run defaults stored (when not yet), older entries removed, start at login
  /// applied (never in portable mode), the file manager's entries rebuilt.
  void run_startup_task();

  /// `APPIMAGE` when set and not empty, else the running executable. IoError when neither.
  [[nodiscard]] std::filesystem::path shell_integration_exe_path() const;
  [[nodiscard]] bool portable() const;
  [[nodiscard]] bool is_translocated() const;
  /// The answer of the commands for `settings`.
  [[nodiscard]] records::DesktopIntegration integration(const records::DesktopSettings& settings) const;

 private:
  [[nodiscard]] std::vector<std::pair<std::string, records::PinnedDestination>> usable_pins() const;

  std::filesystem::path file_;
  DesktopPlatform platform_;
  mutable std::mutex settings_mutex_;
  records::DesktopSettings settings_;
  mutable std::mutex services_mutex_;
  std::shared_ptr<transfer::QuickUpload> quick_;
  std::shared_ptr<credentials::ProfileManager> profiles_;
  std::mutex refresh_mutex_;
};

/// `get_desktop_integration`: the settings in memory (the file is not read).
records::DesktopIntegration get_desktop_integration(const std::shared_ptr<Desktop>& state);
/// `set_desktop_integration`: saved first (a failure ends the call), start at login applied
/// (off in portable mode; only logged), the file manager's entries rebuilt (a failure ends the
/// call, the settings stay saved).
records::DesktopIntegration set_desktop_integration(bool context_menu, bool start_at_login,
                                                    const std::shared_ptr<Desktop>& state);

}  // namespace quelt::desktop

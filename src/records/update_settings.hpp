#pragma once
// Records of the self-update and of the desktop integration: the settings files `updates.json`
// and `desktop-integration.json` (pretty), the marker files `update-restart.json` and
// `update-installed.json` (compact), the update view of the update commands and event, the busy
// count and the desktop-integration answer. Times are i64 Unix seconds. A file that is missing
// or does not read counts as absent; the caller applies the fallback (the defaults below).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "records/record.hpp"

namespace quelt::records {

inline constexpr std::string_view kUpdateSettingsFile = "updates.json";
inline constexpr std::string_view kUpdateInstalledFile = "update-installed.json";
inline constexpr std::string_view kUpdateRestartFile = "update-restart.json";
inline constexpr std::string_view kDesktopSettingsFile = "desktop-integration.json";

/// `updates.json` and the `settings` argument of `update_save_settings`; absent keys are true.
struct UpdateSettings {
  bool automatic = true;
  bool install_in_background = true;
  friend bool operator==(const UpdateSettings&, const UpdateSettings&) = default;
};
constexpr auto record_layout(std::type_identity<UpdateSettings>) {
  return record<UpdateSettings>("UpdateSettings", field<&UpdateSettings::automatic>("automatic").defaulted(),
                                field<&UpdateSettings::install_in_background>("install_in_background").defaulted());
}

// The phases of the update service; `UpdatePhase` is tagged by "state".
struct UpdateIdle {
  friend bool operator==(const UpdateIdle&, const UpdateIdle&) = default;
};
struct UpdateChecking {
  friend bool operator==(const UpdateChecking&, const UpdateChecking&) = default;
};
struct UpdateUpToDate {
  friend bool operator==(const UpdateUpToDate&, const UpdateUpToDate&) = default;
};
struct UpdateDownloading {
  std::string version;
  std::uint64_t downloaded = 0;
  /// Size announced by the server; none when unknown.
  std::optional<std::uint64_t> total;
  friend bool operator==(const UpdateDownloading&, const UpdateDownloading&) = default;
};
struct UpdateReady {
  std::string version;
  /// Release notes; none when the release has none or only white space.
  std::optional<std::string> notes;
  friend bool operator==(const UpdateReady&, const UpdateReady&) = default;
};
struct UpdateInstalling {
  std::string version;
  friend bool operator==(const UpdateInstalling&, const UpdateInstalling&) = default;
};
struct UpdateFailed {
  std::string message;
  friend bool operator==(const UpdateFailed&, const UpdateFailed&) = default;
};
constexpr auto record_layout(std::type_identity<UpdateDownloading>) {
  using D = UpdateDownloading;
  return variant_record<D>("UpdatePhase::Downloading", field<&D::version>("version"),
                           field<&D::downloaded>("downloaded"), field<&D::total>("total"));
}
constexpr auto record_layout(std::type_identity<UpdateReady>) {
  return variant_record<UpdateReady>("UpdatePhase::Ready", field<&UpdateReady::version>("version"),
                                     field<&UpdateReady::notes>("notes"));
}
constexpr auto record_layout(std::type_identity<UpdateInstalling>) {
  return variant_record<UpdateInstalling>("UpdatePhase::Installing", field<&UpdateInstalling::version>("version"));
}
constexpr auto record_layout(std::type_identity<UpdateFailed>) {
  return variant_record<UpdateFailed>("UpdatePhase::Failed", field<&UpdateFailed::message>("message"));
}

using UpdatePhase = std::variant<UpdateIdle, UpdateChecking, UpdateUpToDate, UpdateDownloading, UpdateReady,
                                 UpdateInstalling, UpdateFailed>;
constexpr auto tagged_layout(std::type_identity<UpdatePhase>) {
  return tagged<UpdatePhase>("UpdatePhase", "state",
                             {"idle", "checking", "up_to_date", "downloading", "ready", "installing", "failed"});
}

/// Why this copy cannot update itself.
enum class ManualUpdateReason : std::uint8_t { Portable, Package, Translocated, Development };
constexpr auto enum_names(std::type_identity<ManualUpdateReason>) {
  return std::to_array<std::string_view>({"portable", "package", "translocated", "development"});
}

/// `update-installed.json`: the note of an installed update not yet dismissed.
struct Installed {
  std::string version;
  std::optional<std::string> notes;
  friend bool operator==(const Installed&, const Installed&) = default;
};
constexpr auto record_layout(std::type_identity<Installed>) {
  return record<Installed>("Installed", field<&Installed::version>("version"), field<&Installed::notes>("notes"));
}

/// The update view: result of the update commands and payload of "update://changed".
struct UpdateStatus {
  std::string current_version;
  UpdatePhase phase;
  std::optional<ManualUpdateReason> manual;
  std::optional<std::int64_t> last_checked;
  UpdateSettings settings;
  bool install_when_idle = false;
  std::optional<Installed> installed;
  friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};
constexpr auto record_layout(std::type_identity<UpdateStatus>) {
  using S = UpdateStatus;
  return record<S>("UpdateStatus", field<&S::current_version>("current_version"), field<&S::phase>("phase"),
                   field<&S::manual>("manual"), field<&S::last_checked>("last_checked"),
                   field<&S::settings>("settings"), field<&S::install_when_idle>("install_when_idle"),
                   field<&S::installed>("installed"));
}

/// Result of `update_busy`: backup runs and transfer jobs (pending or in progress) under way.
struct UpdateBusy {
  std::uint64_t backups = 0;
  std::uint64_t transfers = 0;
  friend bool operator==(const UpdateBusy&, const UpdateBusy&) = default;
};
constexpr auto record_layout(std::type_identity<UpdateBusy>) {
  return record<UpdateBusy>("UpdateBusy", field<&UpdateBusy::backups>("backups"),
                            field<&UpdateBusy::transfers>("transfers"));
}

/// `update-restart.json`: written before an installation restarts the program.
struct Restart {
  std::int64_t at = 0;
  std::string version;
  /// The window was hidden in the tray when the installation started.
  bool hidden = false;
  friend bool operator==(const Restart&, const Restart&) = default;
};
constexpr auto record_layout(std::type_identity<Restart>) {
  return record<Restart>("Restart", field<&Restart::at>("at"), field<&Restart::version>("version"),
                         field<&Restart::hidden>("hidden"));
}

/// `desktop-integration.json`; absent keys read as the defaults here.
struct DesktopSettings {
  bool context_menu = true;
  bool start_at_login = true;
  bool configured = false;
  friend bool operator==(const DesktopSettings&, const DesktopSettings&) = default;
};
constexpr auto record_layout(std::type_identity<DesktopSettings>) {
  using D = DesktopSettings;
  return record<D>("DesktopSettings", field<&D::context_menu>("context_menu").defaulted(),
                   field<&D::start_at_login>("start_at_login").defaulted(),
                   field<&D::configured>("configured").defaulted());
}

/// Result of `get_desktop_integration` / `set_desktop_integration`: the settings' keys at the top
/// level, then the platform and whether this copy runs translocated. Written only.
struct DesktopIntegration {
  DesktopSettings settings;
  std::string platform;
  bool translocated = false;
  friend bool operator==(const DesktopIntegration&, const DesktopIntegration&) = default;
};
constexpr auto record_layout(std::type_identity<DesktopIntegration>) {
  using D = DesktopIntegration;
  return record<D>("DesktopIntegration", flatten<&D::settings>(), field<&D::platform>("platform"),
                   field<&D::translocated>("translocated"));
}

}  // namespace quelt::records

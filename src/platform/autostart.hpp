#pragma once
// Start at login. Windows keeps a per-user start-up entry; the Linux desktop reads XDG autostart
// entries: a Desktop Entry file in $XDG_CONFIG_HOME/autostart (default ~/.config/autostart),
// started by the session when the user logs in. An entry is described by an application name,
// the executable and its arguments; it counts as enabled while its file exists.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "base/environment.hpp"

namespace quelt::platform {

/// One start-at-login entry.
struct AutostartEntry {
  /// The application name; names the entry's file.
  std::string app_name;
  std::filesystem::path executable;
  std::vector<std::string> args;
};

/// The start-at-login component: whether an entry is enabled, and enabling or disabling it.
/// Failures are texts for the log.
class StartAtLogin {
 public:
  virtual ~StartAtLogin() = default;
  [[nodiscard]] virtual std::expected<bool, std::string> is_enabled(const AutostartEntry& entry) const = 0;
  virtual std::expected<void, std::string> enable(const AutostartEntry& entry) = 0;
  virtual std::expected<void, std::string> disable(const AutostartEntry& entry) = 0;
};

/// The autostart folder: $XDG_CONFIG_HOME/autostart when the variable is an absolute path, else
/// $HOME/.config/autostart; fails when neither can be named.
std::expected<std::filesystem::path, std::string> xdg_autostart_dir(const EnvLookup& env);

/// The file name of an entry: the application name in lower case, every character but ASCII
/// letters and digits written as "-", then ".desktop" ("Quelt Secure Data" gives
/// "quelt-secure-data.desktop").
std::string autostart_file_name(std::string_view app_name);

/// The entry's file content.
std::expected<std::string, std::string> autostart_file_text(const AutostartEntry& entry);

/// XDG autostart entries in the folder that `env` names (looked up on every call).
class XdgStartAtLogin final : public StartAtLogin {
 public:
  explicit XdgStartAtLogin(EnvLookup env = process_env);

  [[nodiscard]] std::expected<bool, std::string> is_enabled(const AutostartEntry& entry) const override;
  /// Writes the file (replacing one of that name) through the atomic writer.
  std::expected<void, std::string> enable(const AutostartEntry& entry) override;
  /// Removes the file; an entry that does not exist is already disabled.
  std::expected<void, std::string> disable(const AutostartEntry& entry) override;

 private:
  [[nodiscard]] std::expected<std::filesystem::path, std::string> file_of(const AutostartEntry& entry) const;
  EnvLookup env_;
};

}  // namespace quelt::platform

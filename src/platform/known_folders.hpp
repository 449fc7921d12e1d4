#pragma once
// The per-user folders that Windows names as known folders (FOLDERID_RoamingAppData and
// FOLDERID_LocalAppData), behind an interface so that the rest of the program never asks the
// system directly and tests can name folders of their own.

#include <expected>
#include <filesystem>
#include <string>

#include "base/environment.hpp"

namespace quelt::platform {

/// A folder, or the text saying why it cannot be named.
using FolderResult = std::expected<std::filesystem::path, std::string>;

/// The per-user base folders, before the application identifier is joined.
class KnownFolders {
 public:
  virtual ~KnownFolders() = default;
  /// The base of data that follows the user (Windows: Roaming application data). Absolute.
  [[nodiscard]] virtual FolderResult roaming_app_data() const = 0;
  /// The base of data that stays on this machine (Windows: Local application data). Absolute.
  [[nodiscard]] virtual FolderResult local_app_data() const = 0;
};

/// The XDG base directories: roaming is $XDG_DATA_HOME, local is $XDG_STATE_HOME; a variable
/// that is unset, empty or not an absolute path is ignored in favour of $HOME/.local/share and
/// $HOME/.local/state. Fails when $HOME is unset, empty or not absolute. The environment is
/// read on every call.
class XdgKnownFolders final : public KnownFolders {
 public:
  /// Reads the process's own environment.
  XdgKnownFolders();
  /// Reads the environment through `env`.
  explicit XdgKnownFolders(EnvLookup env);

  [[nodiscard]] FolderResult roaming_app_data() const override;
  [[nodiscard]] FolderResult local_app_data() const override;

 private:
  [[nodiscard]] FolderResult resolve(std::string_view variable, const std::filesystem::path& home_relative) const;

  EnvLookup env_;
};

}  // namespace quelt::platform

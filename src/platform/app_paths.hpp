#pragma once
// The program's own per-user folders: the known folders joined with the application identifier.

#include <filesystem>
#include <string>

#include "base/app_info.hpp"
#include "platform/known_folders.hpp"

namespace quelt::platform {

/// Names the program's folders from a set of known folders; creates nothing. Keeps a reference:
/// `folders` must outlive it.
class AppPaths {
 public:
  explicit AppPaths(const KnownFolders& folders, std::string identifier = std::string(kAppIdentifier));

  /// The per-user application-data folder: roaming / identifier. It is the data folder when
  /// the program is not portable, and always the folder of panic.log.
  [[nodiscard]] FolderResult app_data_dir() const;
  /// The log folder: local / identifier / "logs".
  [[nodiscard]] FolderResult log_dir() const;

 private:
  const KnownFolders& folders_;
  std::string identifier_;
};

}  // namespace quelt::platform

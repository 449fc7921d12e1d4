/*
 * Joins the application identifier to the roaming folder for data and to the local one for logs; a
 * failed folder lookup is returned to the caller unchanged.
 */
#include "platform/app_paths.hpp"

#include <utility>

namespace quelt::platform {

AppPaths::AppPaths(const KnownFolders& folders, std::string identifier)
    : folders_(folders), identifier_(std::move(identifier)) {}

FolderResult AppPaths::app_data_dir() const {
  auto base = folders_.roaming_app_data();
  if (!base) return base;
  return *base / identifier_;
}

FolderResult AppPaths::log_dir() const {
  auto base = folders_.local_app_data();
  if (!base) return base;
  return *base / identifier_ / "logs";
}

}  // namespace quelt::platform

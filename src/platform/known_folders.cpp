#include "platform/known_folders.hpp"

#include <utility>

#include <fmt/format.h>

namespace quelt::platform {

XdgKnownFolders::XdgKnownFolders() : XdgKnownFolders(process_env) {}

XdgKnownFolders::XdgKnownFolders(EnvLookup env) : env_(std::move(env)) {}

FolderResult XdgKnownFolders::roaming_app_data() const { return resolve("XDG_DATA_HOME", ".local/share"); }

FolderResult XdgKnownFolders::local_app_data() const { return resolve("XDG_STATE_HOME", ".local/state"); }

FolderResult XdgKnownFolders::resolve(std::string_view variable, const std::filesystem::path& home_relative) const {
  // The XDG rules say a relative value is invalid and must be ignored.
  if (auto value = env_(variable); value && !value->empty()) {
    std::filesystem::path path(*value);
    if (path.is_absolute()) return path;
  }
  const auto home = env_("HOME");
  if (!home || home->empty()) {
    return std::unexpected(
        fmt::format("Cannot name the per-user folder: HOME is not set and {} gives no absolute path", variable));
  }
  std::filesystem::path home_path(*home);
  // A relative home would make the data folder move with the working folder.
  if (!home_path.is_absolute()) {
    return std::unexpected(fmt::format("Cannot name the per-user folder: HOME is not an absolute path ({})", *home));
  }
  return home_path / home_relative;
}

}  // namespace quelt::platform

#pragma once
// Known folders that point into a test's own folder.

#include <filesystem>
#include <memory>

#include "platform/known_folders.hpp"

namespace quelt::testing {

class FixedKnownFolders final : public platform::KnownFolders {
 public:
  explicit FixedKnownFolders(std::filesystem::path base) : base_(std::move(base)) {}
  platform::FolderResult roaming_app_data() const override { return base_ / "roaming"; }
  platform::FolderResult local_app_data() const override { return base_ / "local"; }

 private:
  std::filesystem::path base_;
};

/// Known folders that cannot be named, as on a machine without a home folder.
class MissingKnownFolders final : public platform::KnownFolders {
 public:
  platform::FolderResult roaming_app_data() const override { return std::unexpected("no home folder"); }
  platform::FolderResult local_app_data() const override { return std::unexpected("no home folder"); }
};

}  // namespace quelt::testing

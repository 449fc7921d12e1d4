#pragma once
// Folders that only their owner may enter: the data folder and the log folder. Their profile
// names, endpoints, access key ids, tokens and log lines are nobody else's business, so the
// folders are 0700 and every file in them 0600 (owner-only), both as they are created and, at
// start, when an earlier version or a copy left them wider.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <system_error>

namespace quelt {

/// Permissions of a private folder: the owner may read, write and enter it.
inline constexpr auto kPrivateFolderMode = std::filesystem::perms::owner_all;

/// What `tighten_private_folder` changed.
struct TightenReport {
  /// Whether the folder itself lost permissions of its group or of others.
  bool folder_changed = false;
  /// How many files directly inside it did.
  std::size_t files_changed = 0;
  [[nodiscard]] bool changed() const noexcept { return folder_changed || files_changed > 0; }
};

/// Creates `dir` and its missing ancestors, each new folder 0700. Existing folders are left as
/// they are. The system's error when a level cannot be created.
std::error_code create_private_directories(const std::filesystem::path& dir);

/// Takes the group's and others' permissions from `dir` (when this user owns it) and from every
/// regular file directly inside it that this user owns; links, subfolders and other users' files
/// are left alone. The system's error when the folder itself cannot be opened; a file that
/// cannot be changed is skipped.
std::expected<TightenReport, std::error_code> tighten_private_folder(const std::filesystem::path& dir);

/// `create_private_directories`, then `tighten_private_folder`.
std::expected<TightenReport, std::error_code> prepare_private_folder(const std::filesystem::path& dir);

}  // namespace quelt

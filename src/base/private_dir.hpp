#pragma once
// Folders that only their owner may enter: the data folder and the log folder. Their profile
// names, endpoints, access key ids, tokens and log lines are nobody else's business, so the
// folders are 0700 and every file in them 0600 (owner-only), both as they are created and, at
// start, when an earlier version or a copy left them wider. The working folders below the data
// folder ("sync-run", "staging", the helpers' caches) are the program's own at every level:
// `prepare_work_folder` makes them through descriptors, replaces a symbolic link found in their
// place and refuses a folder of another user, so that nothing the program writes there is ever
// written through a link into someone else's folder.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <system_error>

#include "base/app_error.hpp"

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

/// Makes the working folder `root` / `relative`: `root` as `create_private_directories` does
/// (the user may keep the data folder anywhere, also behind a link), then each level of
/// `relative` in turn, opened without following links below its parent's descriptor. A missing
/// level is made 0700; a symbolic link in a level's place is removed and the folder made; a
/// folder of this user is narrowed to 0700. A level that belongs to another user, or that is
/// neither a folder nor a link, is refused with an `IoError` naming it ("..." in `relative` too).
std::expected<void, AppError> prepare_work_folder(const std::filesystem::path& root,
                                                  const std::filesystem::path& relative);

/// `prepare_work_folder` of the last level of `folder` below its parent.
std::expected<void, AppError> prepare_work_folder(const std::filesystem::path& folder);

}  // namespace quelt

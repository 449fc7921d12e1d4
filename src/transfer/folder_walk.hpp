#pragma once
// Walking a local folder without ever leaving it. Every folder is opened relative to the
// descriptor of the folder above it, never through a symbolic link (`O_NOFOLLOW`), and checked
// to be the very entry that was listed, so a link, or a folder swapped for one while the walk
// runs, can never lead the walk somewhere else. Entries are reported, links included, and the
// caller decides what each kind means; files are not opened here.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"
#include "base/unique_fd.hpp"

namespace quelt::transfer {

using quelt::UniqueFd;

enum class EntryKind : std::uint8_t { Folder, Regular, Link, Other };

/// One entry met by `walk_folder`.
struct WalkEntry {
  /// The open folder that holds the entry.
  int folder_fd = -1;
  /// Its name in that folder.
  std::string_view name;
  /// The names from the walked folder down to the entry, the entry's own last.
  const std::vector<std::string>& relative;
  EntryKind kind = EntryKind::Other;
  /// The size as the folder reports it (files only).
  std::uint64_t size = 0;
};

/// What the visitor decides for an entry; an error ends the walk with it.
using WalkVisitor = std::function<std::expected<void, AppError>(const WalkEntry&)>;
/// Turns the system's text of a failed read into the walk's error.
using WalkFailure = std::function<AppError(const std::string& what)>;

/// Opens `path` as a folder, refusing a link at its last component: the errno on failure.
std::expected<UniqueFd, int> open_folder_nofollow(const std::filesystem::path& path);
/// Opens `name` (one plain name) below `folder` as a folder, never through a link.
std::expected<UniqueFd, int> open_subfolder(int folder, const std::string& name);

/// Walks the open folder depth first: each folder's entries in the order the file system lists
/// them ("." and ".." left out), a subfolder's contents right after the subfolder itself. Every
/// entry goes to `visit` first; the walk descends into a folder only after `visit` accepted it,
/// and never through a link. A folder that cannot be read ends the walk with `failure` of the
/// system's text.
std::expected<void, AppError> walk_folder(int root, const WalkVisitor& visit, const WalkFailure& failure);

/// The path as text for a message: what is not UTF-8 becomes U+FFFD.
std::string path_text(const std::filesystem::path& path);

/// `path` without trailing separators ("/" stays "/").
std::filesystem::path without_trailing_separators(const std::filesystem::path& path);

}  // namespace quelt::transfer

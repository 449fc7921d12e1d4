#pragma once
// The per-user folders of the earlier edition's application identifier, copied once to the
// current identifier's folders. It runs first of all at start, before the log exists; the set-up
// step logs the outcome. The old folders are only read. A copy is built in a staging folder
// (".migrating-" and 6 random letters or digits, beside the new folder) and renamed into place
// whole, so an interrupted copy never looks like a finished one: its staging folder stays, and
// the next start copies again under a fresh name. A new folder that exists, even empty, means
// there is nothing to do.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "platform/known_folders.hpp"

namespace quelt::desktop {

/// The earlier edition's application identifier.
inline constexpr std::string_view kLegacyAppIdentifier = "vn.quelt.s3client";
/// The prefix of a staging folder.
inline constexpr std::string_view kStagingPrefix = ".migrating-";

struct MigrationCopied {};
struct MigrationNotNeeded {};
/// What stopped the copy.
struct MigrationFailed {
  std::string error;
};
using MigrationOutcome = std::variant<MigrationCopied, MigrationNotNeeded, MigrationFailed>;

struct LegacyFolderMigration {
  std::filesystem::path old_folder;
  std::filesystem::path new_folder;
  MigrationOutcome outcome;
};

/// (base / old identifier, base / new identifier) for each base folder, in order.
std::vector<std::pair<std::filesystem::path, std::filesystem::path>> legacy_data_pairs(
    const std::vector<std::filesystem::path>& bases, std::string_view old_identifier, std::string_view new_identifier);

/// Copies `old_folder` to `new_folder` through a staging folder; not needed when `old_folder`
/// is not a folder (links followed) or anything exists under `new_folder`.
MigrationOutcome migrate_folder(const std::filesystem::path& old_folder, const std::filesystem::path& new_folder);

/// Copies the tree of `source` into `target` (created with its missing parents, each new folder
/// owner-only): links, folders whose name ends in "Cache" (case-sensitive) and entries that are
/// neither files nor folders (sockets, pipes, devices) are left out; files replace files of the
/// same name. The first failure ends the copy.
std::error_code copy_folder_tree(const std::filesystem::path& source, const std::filesystem::path& target);

/// The roaming and then the local base folder of `folders` (one the system cannot name is left
/// out), each migrated; the empty list in portable mode.
std::vector<LegacyFolderMigration> migrate_legacy_folders(const platform::KnownFolders& folders, bool portable,
                                                          std::string_view old_identifier = kLegacyAppIdentifier);

/// One log line per record (target `quelt_data_lib::legacy_data`): a warning for a failure, an
/// information line for a copy, nothing when none was needed.
void report_legacy_migration(const std::vector<LegacyFolderMigration>& results);

}  // namespace quelt::desktop

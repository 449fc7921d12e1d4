#pragma once
// The names of database dumps: file-name-safe database names (and distinct ones when two would
// be the same), the compact UTC stamp of a dump file, dump file names and the stamps read back
// from them, the dumps a destination no longer keeps, folders on a database server, and the
// local dump folders (emptied before a dump, removed after it).
//
// Locks and threads: none; all pure but `recreate_folder`, `recreate_shared_folder` and
// `remove_dump_folder`, which change the file system of the calling thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"

#include "base/text.hpp"  // safe_file_name, compact_utc_stamp

namespace quelt::engines {

/// File-name-safe texts and compact stamps are base's (base/text.hpp), named here too for the
/// dump files' callers.
using ::quelt::compact_utc_stamp;
using ::quelt::safe_file_name;
/// The length of a compact UTC stamp ("2024-05-01T020304Z").
inline constexpr std::size_t kCompactStampLength = 18;

/// "quelt-data-" and the safe name of the path's last component ("database" without one).
std::string quelt_file_stem(const std::filesystem::path& path);
/// The folder without trailing "/" and "\", then "/" when it begins with "/" (else "\"), then
/// `name`: a folder on a database server that may run Linux or Windows.
std::string join_server_folder(std::string_view folder, std::string_view name);
/// "{name}-{stamp}.{extension}" of a dump whose safe name is `safe_name`.
std::string dump_file_name(std::string_view safe_name, std::int64_t unix_seconds, std::string_view extension);
/// The time of a dump file of the database whose safe name is `safe_name`: the file name must
/// be "{safe name}-", an 18-character stamp ending in "Z", then "."; none for any other name.
std::optional<std::int64_t> dump_file_stamp(std::string_view safe_name, std::string_view file_name);
/// The dumps of `safe_name` among `file_names` beyond the newest `keep`, oldest first (ordered by
/// stamp, then name). Names that are no dumps of that database are never among them.
std::vector<std::string> expired_dumps(const std::vector<std::string>& file_names, std::string_view safe_name,
                                       std::uint32_t keep);

/// Distinct safe names for `databases` in their order: the safe name, or, when an earlier one
/// took it (compared ignoring ASCII case, as Windows and SMB destinations do), "{safe}-2",
/// "{safe}-3", ... so that no dump replaces another.
std::vector<std::string> distinct_safe_names(const std::vector<std::string>& databases);

/// Removes what is at `folder` with its content, then creates it (owner-only, with its missing
/// parents). The file system's error as an `IoError`.
std::expected<void, AppError> recreate_folder(const std::filesystem::path& folder);
/// `recreate_folder` for the folder that a database server writes its backups into (SQL Server's
/// shared folder): its missing parents owner-only, then the folder itself with the group of the
/// folder it lies in and that folder's group rights (and setgid bit), so that a server account let
/// in by that group may write into it; others get nothing.
std::expected<void, AppError> recreate_shared_folder(const std::filesystem::path& folder);
/// Removes `folder` with its content; an empty path does nothing, a missing folder is no error,
/// any other failure is logged "Could not remove the dumps in {path}: {error}".
void remove_dump_folder(const std::filesystem::path& folder);

}  // namespace quelt::engines

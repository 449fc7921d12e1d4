#pragma once
// Whether a plan's place can be used before the plan is stored (`check_place_ready`): a folder on
// this computer exists and is a folder; a connection is stored, and a cloud drive signed in for
// reading only is no destination and no cloud drive takes encrypted backups; a storage place's
// profile exists with a valid endpoint. Used by the plan save for its source and its
// destinations (and by the connection commands). Beside it the checks of a plan's places that look
// at this computer's file system: the source and each destination apart as the file system has
// them (`check_places_apart`, at save and before every run), with the place rules again before a
// run (`check_run_places`), since a plan stored earlier, or a link changed since, may fail them.
//
// Threads: the caller's; the store mutex is taken only for the connection lookup.

#include <expected>
#include <string_view>

#include "base/app_error.hpp"
#include "records/backup/places.hpp"
#include "records/backup/plan.hpp"

namespace quelt::syncjobs {

class SyncService;

inline constexpr std::string_view kReadOnlyDestination =
    "This connection was signed in with read-only access, so it can only be a source. Sign in again with write "
    "access to copy into it.";
inline constexpr std::string_view kCloudDriveEncrypted =
    "Encrypted backups go to a server (SFTP, SMB, WebDAV, FTPS), a folder or object storage, not to OneDrive or "
    "Google Drive.";

/// Nothing, or the `Sync` message of the first rule the place fails; `destination`: the place
/// is written to; `encrypted`: an encrypted backup goes there.
std::expected<void, AppError> check_place_ready(SyncService& service, const records::Place& place, bool destination,
                                                bool encrypted);

/// Whether each destination of the plan lies apart from its source folder as this computer's
/// file system has them (`records::places_overlap_resolved`: "..", "//", links and bind mounts
/// worked out); else "Destination {n} is the source folder, or inside it. Choose another folder."
/// for the first that does not.
std::expected<void, AppError> check_places_apart(const records::PlanSpec& plan);

/// What a run of the plan's `target` checks before it starts: the place rules of the source ("to
/// back up") and of the destination ("for destination {n}", `records::check_place`), then the two
/// apart as in `check_places_apart`. The failure is the `Sync` message the run ends with.
std::expected<void, AppError> check_run_places(const records::PlanSpec& plan, const records::Target& target);

}  // namespace quelt::syncjobs

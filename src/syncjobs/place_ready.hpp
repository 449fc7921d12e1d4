#pragma once
// Whether a plan's place can be used before the plan is stored (`check_place_ready`): a folder on
// this computer exists and is a folder; a connection is stored, and a cloud drive signed in for
// reading only is no destination and no cloud drive takes encrypted backups; a storage place's
// profile exists with a valid endpoint. Used by the plan save for its source and its
// destinations (and by the connection commands).
//
// Threads: the caller's; the store mutex is taken only for the connection lookup.

#include <expected>
#include <string_view>

#include "base/app_error.hpp"
#include "records/backup/places.hpp"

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

}  // namespace quelt::syncjobs

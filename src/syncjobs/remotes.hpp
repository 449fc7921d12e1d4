#pragma once
// The places of the backup side as the sync engine reaches them: `ResolvedRemote` (the engine
// path, the remote's settings, the token sink of a cloud drive and whether hashes compare) for a
// plan run, a dump copy, a restore or an image copy; the folder listing of a connection (for the
// connection test and the folder picker); the emptiness of a place; the saving of a cloud-drive
// sign-in that the engine refreshed.
//
// Locks: the store mutex only to find and copy a connection; the credential store, the engine
// and the servers are waited for after it is released. Threads: the calling task's.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"
#include "engines/rclone/run_engine.hpp"
#include "records/backup/connections.hpp"
#include "records/backup/places.hpp"
#include "syncjobs/place_ready.hpp"

namespace quelt::s3 {
class S3ClientManager;
}

namespace quelt::syncjobs {

class SyncService;

/// The engine's limits of a folder listing: the connection time-out and the whole run.
inline constexpr std::string_view kListingConnectTimeout = "20s";
inline constexpr std::chrono::seconds kFolderListingTimeLimit{90};

/// A place as the engine reaches it.
struct ResolvedRemote {
  /// The engine path ("{remote}:{path}", or a local folder).
  std::string path;
  engines::RemoteSettings section;
  /// For a cloud-drive connection: where a refreshed sign-in goes.
  std::optional<engines::TokenSink> token_sink;
  /// False for SMB and FTPS connections, whose copies compare sizes only.
  bool compares_hashes = true;
};

/// Whether `kind` is OneDrive or Google Drive.
bool is_cloud_drive(const records::ConnectionKind& kind);
/// Whether a cloud-drive connection was signed in read-only (false for other kinds).
bool is_read_only_drive(const records::ConnectionKind& kind);

/// Stores a sign-in the engine refreshed as the secret of connection `connection_id`; a failure
/// is logged as a warning ("Could not save the refreshed sign-in: ...") and otherwise ignored.
void save_refreshed_sign_in(SyncService& service, std::string_view connection_id, const std::string& token);

/// The token sink of a cloud-drive remote whose refreshed sign-in is saved for `connection_id`.
engines::TokenSink connection_token_sink(SyncService& service, std::string remote, std::string connection_id,
                                         std::string token);

/// The engine form of `place` under `remote`: a local folder as it is; a connection found in the
/// store with its stored secret (a read-only cloud drive refused as a destination); a storage
/// place with its profile's S3 settings. The failure is the message to show.
std::expected<ResolvedRemote, AppError> resolve_destination_remote(SyncService& service,
                                                                   const engines::SyncEngine& engine,
                                                                   std::string_view remote, const records::Place& place,
                                                                   bool destination);

/// The plain first sentences put before a connection's "Opening {place} failed: ..." when the
/// engine's error lines show the cause.
inline constexpr std::string_view kSignInRefusedText =
    "The server refused the sign-in: check the user name and the password or key.";
inline constexpr std::string_view kHostKeyChangedText =
    "The server's host key is not the one recorded when the connection was saved, so no password or key was sent "
    "to it. If the server was reinstalled, edit the connection and save it again.";
inline constexpr std::string_view kServerUnreachableText =
    "The server could not be reached: check its name and port, and the network.";

/// Which of the three causes above the engine's error lines of a failed connection show (looked
/// for in that order, in the lines' lower case): a host key that does not match the recorded
/// one, a refused sign-in, a server that was not reached; none when they show none of them.
std::optional<std::string_view> connection_failure_cause(const std::vector<std::string>& recent_errors);

/// How often the engine tries to reach the server of a folder listing: with its own retries (the
/// folder picker of a saved connection), or once, so that a refused sign-in is answered as soon
/// as the server refuses it (the engine's SFTP remote otherwise dials ten times, pausing up to
/// 2 s between, whatever the error).
enum class ListingAttempts { kEngineRetries, kOnce };

/// The folder names under `path` of a connection (its remote "dst"; "lsf --dirs-only", 20 s to
/// connect, 90 s in all), sorted by their lower-case form, the archive folder left out. A
/// refreshed sign-in goes to `sink_save` when given (a connection that is not stored), else to
/// the connection's secret. The failure is "Opening {place} failed...", after the plain sentence
/// of `connection_failure_cause` when there is one.
std::expected<std::vector<std::string>, AppError> list_connection_folders(
    SyncService& service, const records::Connection& connection, const std::optional<std::string>& secret,
    std::string_view path, std::function<void(const std::string&)> sink_save = {},
    ListingAttempts attempts = ListingAttempts::kEngineRetries);

/// The folder names of an "lsf --dirs-only" output: UTF-8 (bad bytes replaced), one per line,
/// trailing "/" removed, empty lines and the archive folder dropped, sorted by their lower-case
/// form (ties keep the engine's order).
std::vector<std::string> folder_names(std::string_view output);

/// Whether nothing is at `place` yet: a local folder that is missing or has no entry; a
/// connection path whose recursive listing holds no file (a missing folder counts as empty); a
/// storage prefix under which the bucket holds no object ("Could not open {bucket}/{prefix}:
/// {error}" when it cannot be asked).
std::expected<bool, AppError> place_is_empty(SyncService& service, s3::S3ClientManager& clients,
                                             const records::Place& place);

}  // namespace quelt::syncjobs

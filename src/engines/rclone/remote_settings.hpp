#pragma once
// The engine's remotes: a saved connection or a storage profile turned into the definition of
// one named remote for a run (`RemoteSettings`: environment entries "RCLONE_CONFIG_{REMOTE}_{KEY}",
// configuration text for the cloud drives whose tokens the engine rewrites, and the temporary
// files that must live until the run ends), engine paths of places, the configuration text's
// reader and writer, and the read-back of a token the engine refreshed. The runs made with these
// settings are run_engine.hpp's.
//
// Place containment and completeness are the backup records' (`records::place_contains`,
// `records::check_place` in records/backup/places.hpp); the sync service's remote resolution
// (syncjobs/remotes.hpp) builds on this file.
//
// Locks: none. Threads: `connection_remote_section` blocks the calling thread for the engine
// runs it makes.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/app_error.hpp"
#include "engines/rclone/engine.hpp"
#include "records/backup/connections.hpp"
#include "records/backup/places.hpp"
#include "records/profile.hpp"

namespace quelt::engines {

/// The scopes of a OneDrive remote and sign-in, with write access and read-only.
inline constexpr std::string_view kOnedriveScopes =
    "Files.Read Files.ReadWrite Files.Read.All Files.ReadWrite.All Sites.Read.All offline_access";
inline constexpr std::string_view kOnedriveReadOnlyScopes = "Files.Read Files.Read.All Sites.Read.All offline_access";
/// The scope of a Google Drive remote and sign-in.
inline constexpr std::string_view kGoogleDriveScope = "drive";
inline constexpr std::string_view kGoogleDriveReadOnlyScope = "drive.readonly";

inline constexpr std::string_view kMissingPasswordText = records::kPasswordMissingText;
inline constexpr std::string_view kMissingOnedriveSignInText =
    "Sign in to OneDrive again: the saved sign-in is missing.";
inline constexpr std::string_view kMissingGoogleSignInText =
    "Sign in to Google Drive again: the saved sign-in is missing.";
/// An SFTP connection whose host keys were never recorded is not given a password or key.
inline constexpr std::string_view kMissingHostKeysText = records::kHostKeysNotRecordedText;

/// The definition of one or more remotes for one engine run. Move-only (it owns the files).
struct RemoteSettings {
  std::vector<std::pair<std::string, std::string>> env;
  std::string config;
  /// Removed when the settings are dropped (the SFTP known-hosts file).
  std::vector<TempFile> keep;
};

/// `into` with `other`'s entries appended, its configuration text and "\n" when it has one, and
/// its files.
RemoteSettings merge_remote_settings(RemoteSettings into, RemoteSettings other);

/// The remote `remote` of a connection of `kind` with its saved secret (password, key passphrase
/// or sign-in token; none or empty: no secret). Passwords are obscured by the engine first (its
/// failure is the result); an SFTP connection's host keys become a known-hosts file in the run
/// folder, and one without recorded host keys is refused (`kMissingHostKeysText`).
std::expected<RemoteSettings, AppError> connection_remote_section(std::string_view remote, const SyncEngine& engine,
                                                                  const records::ConnectionKind& kind,
                                                                  const std::optional<std::string>& secret);

/// The S3 remote `remote` of a storage profile, as environment entries only.
std::expected<RemoteSettings, AppError> storage_remote_env(std::string_view remote, const records::Profile& profile);

/// The engine path of `place` on `remote`: a local folder as saved; "{remote}:{path}" without the
/// path's leading "/"; "{remote}:{bucket}/{prefix}" with the prefix stripped of "/" at both ends,
/// or "{remote}:{bucket}".
std::string place_remote_path(std::string_view remote, const records::Place& place);
/// `base` and `name` joined: directly after a trailing "/", ":" or "\", else with "/".
std::string join_remote_path(std::string_view base, std::string_view name);

/// The value of the first `key` of section `[section]`, or none.
std::optional<std::string> config_value(std::string_view text, std::string_view section, std::string_view key);
/// `text` with every `key` of `[section]` set to `value` (lines joined by "\n"); a key that is not
/// there is not added.
std::string set_config_value(std::string_view text, std::string_view section, std::string_view key,
                             std::string_view value);
/// The "token" of `[section]` in `config_after` when it begins with "{" and differs from
/// `starting_token` (trimmed); otherwise none.
std::optional<std::string> refreshed_token(std::string_view config_after, std::string_view section,
                                           std::string_view starting_token);

}  // namespace quelt::engines

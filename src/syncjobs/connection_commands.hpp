#pragma once
// The saved connections (remote file servers and cloud drives) and their commands: listing,
// saving, testing, listing folders, deleting; the preparation that saving and testing share, the
// host-key scan of SFTP connections (ssh-keyscan) with the keys' fingerprints, and why a server
// without scanned keys is not reached (its name, its port). (The check of a
// plan's places before the plan is stored is place_ready.hpp.)
//
// Locks: the store mutex only to look up and to change the store (the list reads the credential
// store under it); the pending sign-ins under their own mutex, only to take or read one. Neither
// is held while ssh-keyscan, the sync engine or a server is waited for.
// Threads: the command's task.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"
#include "records/backup/connections.hpp"
#include "records/backup/places.hpp"

namespace quelt::syncjobs {

class SyncService;

inline constexpr std::size_t kMaxConnectionNameChars = 120;
inline constexpr std::string_view kConnectionNameText = "Use a connection name of 1 to 120 characters.";
inline constexpr std::string_view kSignInExpiredText = "The sign-in expired. Sign in again.";
inline constexpr std::string_view kSignInOtherServiceText = "The sign-in is for a different service.";
inline constexpr std::string_view kSignInBeforeSavingText = "Sign in before saving this connection.";
inline constexpr std::string_view kSignInFirstText = "Sign in first.";
/// The id a connection test of an unsaved connection runs under.
inline constexpr std::string_view kProbeConnectionId = "probe";
/// ssh-keyscan's limits: its own connection time-out and the whole scan.
inline constexpr int kKeyscanConnectSeconds = 8;
inline constexpr std::chrono::seconds kKeyscanTimeLimit{20};

/// Why a server whose host keys could not be scanned is not reached, for the test of a
/// connection: "The server name {host} does not resolve to an address. Check the name.", or "The
/// server {host} did not answer on port {port}. Check the name and the port, and that the server
/// is running." when no address of it takes a connection within 8 s; none when one does (or the
/// name cannot be looked up now, which says nothing of the name).
std::optional<std::string> unreachable_server_text(std::string_view host, std::uint16_t port);

/// The known-host lines of a scan's output: UTF-8 only, blank and "#" lines dropped, each ending
/// in "\n"; none when nothing is left.
std::optional<std::string> known_host_lines(std::string_view output);
/// The host keys `ssh-keyscan -T 8 -p {port} {host}` finds within 20 s; none when it finds none,
/// cannot start or runs out of time (never an error).
std::optional<std::string> scan_host_keys(std::string_view host, std::uint16_t port);
/// "{key type} SHA256:{unpadded base64 of the key's SHA-256}" of each known-host line, in order
/// (lines that do not read are skipped).
std::vector<std::string> host_key_fingerprints(std::string_view host_keys);
/// The fingerprints of an SFTP connection's host keys; empty for other kinds.
std::vector<std::string> connection_fingerprints(const records::Connection& connection);

/// A connection ready to store or test, with the secret to write (none: keep the stored one).
struct PreparedConnection {
  records::Connection connection;
  std::optional<std::string> secret;
};

/// Checks and completes an input against the stored connection with its id (or none): the
/// trimmed name, the kind's validation, the secret, a cloud drive's pending sign-in (taken out of
/// the service), an SFTP connection's host keys (kept while host and port stay, else scanned),
/// id and times.
std::expected<PreparedConnection, AppError> prepare_connection(SyncService& service,
                                                               const records::ConnectionInput& input,
                                                               const std::optional<records::Connection>& stored);

std::vector<records::ConnectionSummary> sync_list_connections(SyncService& service);
records::SavedConnection sync_save_connection(const records::ConnectionInput& input, SyncService& service);
std::vector<std::string> sync_test_connection(const records::ConnectionInput& input, SyncService& service);
std::vector<std::string> sync_list_folders(const std::string& connection_id, const std::string& path,
                                           SyncService& service);
void sync_delete_connection(const std::string& id, SyncService& service);

}  // namespace quelt::syncjobs

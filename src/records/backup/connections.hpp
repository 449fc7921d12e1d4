#pragma once
// Saved remote servers and cloud drives (`Connection`, its `ConnectionKind` tagged by "type"),
// the argument of the connection commands (`ConnectionInput`) and the answers of the connection
// list, the cloud-drive sign-in and the database check. No key holds a secret: a connection's
// password, key passphrase or sign-in token lives in the credential store under
// "sync-connection-" and the id, and only `ConnectionInput` carries a new one in. Beside them the
// check of an SFTP private key file (`private_key_file_problem`), made when a connection is saved
// or tested and again before every use of the key (the sync engine, SSH sessions); it looks at
// the file system, nothing else here does.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "records/record.hpp"

namespace quelt::records {

/// The refusal of an SFTP connection whose host keys were never recorded: neither the sync
/// engine nor an SSH session sends it a password or key.
inline constexpr std::string_view kHostKeysNotRecordedText =
    "The server's host keys were not recorded, so no password or key is sent to it. Make sure the server is "
    "reachable, then edit the connection and save it again.";
/// A connection that signs in with a password whose password is not stored.
inline constexpr std::string_view kPasswordMissingText =
    "The connection's password is missing. Edit the connection and enter it.";

/// The largest private key file taken: a private key is a few kilobytes.
inline constexpr std::uint64_t kMaxPrivateKeyFileBytes = 64 * 1024;

/// Why the file at `path` cannot be a private key, as a clause ("it is not a regular file", "it is
/// empty", "it is larger than 64 KiB, which no private key is", or the system's text when it
/// cannot be looked at or opened for reading); none when it is a regular file (links followed) of
/// 1 byte to `kMaxPrivateKeyFileBytes` that this program can open. Never opens anything but a
/// regular file, and never waits on one (a pipe, a device or an endless file is never read).
std::optional<std::string> private_key_file_problem(const std::string& path);
/// "The private key file {path} cannot be used: {problem}. Choose the private key file.", or none.
std::optional<std::string> private_key_file_refusal(const std::string& path);

/// An SSH file-transfer server.
struct SftpConnection {
  std::string host;
  std::uint16_t port = 0;
  std::string user;
  /// Absolute path of a private key; none means password sign-in.
  std::optional<std::string> key_file;
  /// Known-hosts lines recorded at saving, each ending in "\n"; none when none could be.
  std::optional<std::string> host_keys;
  friend bool operator==(const SftpConnection&, const SftpConnection&) = default;
};
/// A Windows or NAS file share; "user" and "domain" may be empty.
struct SmbConnection {
  std::string host;
  std::uint16_t port = 0;
  std::string user;
  std::string domain;
  friend bool operator==(const SmbConnection&, const SmbConnection&) = default;
};
struct WebdavConnection {
  std::string url;
  std::string vendor;
  std::string user;
  friend bool operator==(const WebdavConnection&, const WebdavConnection&) = default;
};
/// FTP over TLS: implicit (encrypted from the first byte) or explicit.
struct FtpsConnection {
  std::string host;
  std::uint16_t port = 0;
  std::string user;
  bool implicit_tls = false;
  friend bool operator==(const FtpsConnection&, const FtpsConnection&) = default;
};
/// A OneDrive drive or SharePoint library; account and access come from the sign-in.
struct OnedriveConnection {
  std::string account;
  std::string drive_id;
  std::string drive_type;
  std::string drive_name;
  bool read_only = false;
  friend bool operator==(const OnedriveConnection&, const OnedriveConnection&) = default;
};
/// A Google Drive; no shared drive means "My Drive".
struct GoogleDriveConnection {
  std::string account;
  std::optional<std::string> shared_drive_id;
  std::optional<std::string> shared_drive_name;
  bool read_only = false;
  friend bool operator==(const GoogleDriveConnection&, const GoogleDriveConnection&) = default;
};
constexpr auto record_layout(std::type_identity<SftpConnection>) {
  using S = SftpConnection;
  return variant_record<S>("ConnectionKind::Sftp", field<&S::host>("host"), field<&S::port>("port"),
                           field<&S::user>("user"), field<&S::key_file>("key_file").defaulted(),
                           field<&S::host_keys>("host_keys").defaulted());
}
constexpr auto record_layout(std::type_identity<SmbConnection>) {
  using S = SmbConnection;
  return variant_record<S>("ConnectionKind::Smb", field<&S::host>("host"), field<&S::port>("port"),
                           field<&S::user>("user"), field<&S::domain>("domain").defaulted());
}
constexpr auto record_layout(std::type_identity<WebdavConnection>) {
  using W = WebdavConnection;
  return variant_record<W>("ConnectionKind::Webdav", field<&W::url>("url"), field<&W::vendor>("vendor"),
                           field<&W::user>("user"));
}
constexpr auto record_layout(std::type_identity<FtpsConnection>) {
  using F = FtpsConnection;
  return variant_record<F>("ConnectionKind::Ftps", field<&F::host>("host"), field<&F::port>("port"),
                           field<&F::user>("user"), field<&F::implicit_tls>("implicit_tls").defaulted());
}
constexpr auto record_layout(std::type_identity<OnedriveConnection>) {
  using O = OnedriveConnection;
  return variant_record<O>("ConnectionKind::Onedrive", field<&O::account>("account"),
                           field<&O::drive_id>("drive_id"), field<&O::drive_type>("drive_type"),
                           field<&O::drive_name>("drive_name"), field<&O::read_only>("read_only"));
}
constexpr auto record_layout(std::type_identity<GoogleDriveConnection>) {
  using G = GoogleDriveConnection;
  return variant_record<G>("ConnectionKind::GoogleDrive", field<&G::account>("account"),
                           field<&G::shared_drive_id>("shared_drive_id").defaulted(),
                           field<&G::shared_drive_name>("shared_drive_name").defaulted(),
                           field<&G::read_only>("read_only"));
}

/// Tagged by "type": "sftp", "smb", "webdav", "ftps", "onedrive", "google_drive".
using ConnectionKind = std::variant<SftpConnection, SmbConnection, WebdavConnection, FtpsConnection,
                                    OnedriveConnection, GoogleDriveConnection>;
constexpr auto tagged_layout(std::type_identity<ConnectionKind>) {
  return tagged<ConnectionKind>("ConnectionKind", "type",
                                {"sftp", "smb", "webdav", "ftps", "onedrive", "google_drive"});
}

/// The label of a connection kind, as names and reports show it: "SFTP", "SMB", "WebDAV", "FTPS",
/// "OneDrive", "Google Drive".
inline std::string_view connection_kind_label(const ConnectionKind& kind) {
  static constexpr std::string_view kLabels[] = {"SFTP", "SMB", "WebDAV", "FTPS", "OneDrive", "Google Drive"};
  return kLabels[kind.index()];
}

/// The plan store holds at most this many connections.
inline constexpr std::size_t kMaxConnections = 100;

/// One saved connection; every key required.
struct Connection {
  std::string id;
  std::string name;
  ConnectionKind kind;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  friend bool operator==(const Connection&, const Connection&) = default;
};
constexpr auto record_layout(std::type_identity<Connection>) {
  using C = Connection;
  return record<C>("Connection", field<&C::id>("id"), field<&C::name>("name"), field<&C::kind>("kind"),
                   field<&C::created_at>("created_at"), field<&C::updated_at>("updated_at"));
}

/// The argument `input` of saving or testing a connection. "id" none creates a new one; an
/// empty "secret" counts as none (the stored secret stays).
struct ConnectionInput {
  std::optional<std::string> id;
  std::string name;
  ConnectionKind kind;
  std::optional<std::string> secret;
  std::optional<std::string> sign_in_id;
  friend bool operator==(const ConnectionInput&, const ConnectionInput&) = default;
};
constexpr auto record_layout(std::type_identity<ConnectionInput>) {
  using I = ConnectionInput;
  return record<I>("ConnectionInput", field<&I::id>("id"), field<&I::name>("name"), field<&I::kind>("kind"),
                   field<&I::secret>("secret").defaulted(), field<&I::sign_in_id>("sign_in_id").defaulted());
}

/// One item of the connection list: the connection's keys, then whether its secret is stored and
/// the SHA-256 fingerprints of an SFTP connection's recorded host keys ("{key type}
/// SHA256:{unpadded base64}", as ssh-keygen -l shows them; empty for other kinds), so that the
/// page can show which server the connection trusts.
struct ConnectionSummary {
  Connection connection;
  bool has_secret = false;
  std::vector<std::string> host_key_fingerprints;
  friend bool operator==(const ConnectionSummary&, const ConnectionSummary&) = default;
};
constexpr auto record_layout(std::type_identity<ConnectionSummary>) {
  using S = ConnectionSummary;
  return record<S>("ConnectionSummary", flatten<&S::connection>(), field<&S::has_secret>("has_secret"),
                   field<&S::host_key_fingerprints>("host_key_fingerprints").defaulted());
}

/// The answer of saving a connection: the stored connection's keys, then its host keys'
/// fingerprints (as in `ConnectionSummary`).
struct SavedConnection {
  Connection connection;
  std::vector<std::string> host_key_fingerprints;
  friend bool operator==(const SavedConnection&, const SavedConnection&) = default;
};
constexpr auto record_layout(std::type_identity<SavedConnection>) {
  using S = SavedConnection;
  return record<S>("SavedConnection", flatten<&S::connection>(),
                   field<&S::host_key_fingerprints>("host_key_fingerprints").defaulted());
}

/// The cloud-drive service of a sign-in.
enum class Provider : std::uint8_t { Onedrive, GoogleDrive };
constexpr auto enum_names(std::type_identity<Provider>) {
  return std::to_array<std::string_view>({"onedrive", "google_drive"});
}

/// A drive the signed-in account reaches; "id" is "" for the Google "My Drive".
struct DriveEntry {
  std::string id;
  std::string name;
  std::string drive_type;
  friend bool operator==(const DriveEntry&, const DriveEntry&) = default;
};
constexpr auto record_layout(std::type_identity<DriveEntry>) {
  using D = DriveEntry;
  return record<D>("DriveEntry", field<&D::id>("id"), field<&D::name>("name"), field<&D::drive_type>("drive_type"));
}

/// A pending sign-in kept in memory, with the account and its drives (own drive first).
struct SignInResult {
  std::string sign_in_id;
  Provider provider = Provider::Onedrive;
  std::string account;
  bool read_only = false;
  std::vector<DriveEntry> drives;
  friend bool operator==(const SignInResult&, const SignInResult&) = default;
};
constexpr auto record_layout(std::type_identity<SignInResult>) {
  using S = SignInResult;
  return record<S>("SignInResult", field<&S::sign_in_id>("sign_in_id"), field<&S::provider>("provider"),
                   field<&S::account>("account"), field<&S::read_only>("read_only"), field<&S::drives>("drives"));
}

/// The answer of the database check.
struct DatabaseCheck {
  std::string version;
  std::vector<std::string> databases;
  std::string tool;
  friend bool operator==(const DatabaseCheck&, const DatabaseCheck&) = default;
};
constexpr auto record_layout(std::type_identity<DatabaseCheck>) {
  using D = DatabaseCheck;
  return record<D>("DatabaseCheck", field<&D::version>("version"), field<&D::databases>("databases"),
                   field<&D::tool>("tool"));
}

}  // namespace quelt::records

#pragma once
// SQL Server as the backups reach it: the client settings of a `DatabaseSource` (host, named
// instance or port, "master", the application name, a SQL Server login), the connection
// attempts of each TLS mode ("prefer" tries encryption, then none when the failure was one of
// TLS), queries under their limit, the statement that has the server write a backup itself, the
// version label and the texts of the client's errors. The protocol is our own (tds.hpp).
//
// Windows authentication of the current user has no counterpart here: such a source is refused
// with `kWindowsAuthUnsupported` before any connection.
//
// Locks: none. Threads: every call blocks the calling thread for at most its limit.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"
#include "engines/sqlserver/tds.hpp"
#include "records/backup/sources.hpp"

namespace quelt::engines {

inline constexpr std::string_view kMissingSqlServerHost = "Enter the address of the SQL Server.";
inline constexpr std::string_view kWindowsAuthUnsupported =
    "Windows authentication is not supported on this computer. Use a SQL Server login instead.";
inline constexpr std::string_view kSqlServerVersionQuery =
    "SELECT CAST(SERVERPROPERTY('ProductVersion') AS nvarchar(128)), CAST(SERVERPROPERTY('Edition') AS "
    "nvarchar(128)), CAST(SERVERPROPERTY('ProductMajorVersion') AS nvarchar(16))";
inline constexpr std::string_view kSqlServerDatabasesQuery =
    "SELECT name FROM sys.databases WHERE database_id > 4 AND state = 0 ORDER BY name";
/// The server's error number of an edition that cannot compress backups.
inline constexpr std::int32_t kNoBackupCompression = 1844;

/// The limits of the client's calls.
struct SqlServerLimits {
  std::chrono::seconds attempt{30};
  std::chrono::seconds query{60};
};

/// The encryption attempts of a TLS mode, in order, and whether their certificate is checked:
/// off: not supported; prefer: on, then not supported; require and verify: required.
std::vector<TdsEncryption> sql_server_attempts(records::TlsMode mode);

/// The client settings of one attempt: "tcp:" prefixes removed, "host\instance" split (a named
/// instance on port 0 or 1433 is looked up through the Browser), "master", "Quelt Secure Data",
/// the trimmed user and the password. `Sync` "Enter the address of the SQL Server." for an empty
/// host; `kWindowsAuthUnsupported` for Windows authentication.
std::expected<TdsConfig, AppError> sql_server_config(const records::DatabaseSource& source,
                                                     const std::optional<std::string>& password,
                                                     TdsEncryption encryption);

/// Whether a failure is one of TLS (or an I/O failure whose text names "tls").
bool is_tls_failure(const TdsError& error);
/// The text of a client failure: "TLS: {text}" for TLS, the server's or system's text otherwise.
std::string sql_server_error_text(const TdsError& error);

/// The connection of a source by the attempts of its TLS mode, each within `limits.attempt`: the
/// signed-in client, or `Sync` "Connecting to SQL Server failed: {last error}" ("no answer within
/// 30 seconds" after a time-out, which ends the attempts). `browser_port` is the SQL Server
/// Browser's UDP port.
std::expected<TdsClient, AppError> connect_sql_server(const records::DatabaseSource& source,
                                                      const std::optional<std::string>& password,
                                                      const SqlServerLimits& limits = {},
                                                      std::uint16_t browser_port = kSqlBrowserPort,
                                                      std::string* connection_used = nullptr);

/// The rows of `statement` within `limits.query`: `Sync` "SQL Server did not answer in time." or
/// "SQL Server: {error}".
std::expected<TdsRows, AppError> query_sql_server(TdsClient& client, std::string_view statement,
                                                  const SqlServerLimits& limits = {});

/// "BACKUP DATABASE [{database}] TO DISK = N'{path}' WITH COPY_ONLY, [COMPRESSION, ]CHECKSUM,
/// INIT, FORMAT", every "]" of the name and "'" of the path doubled.
std::string backup_database_statement(std::string_view database, std::string_view server_file, bool compression);

/// "SQL Server {year}" by the major version (10 to 17), else "SQL Server"; then the edition
/// without " (64-bit)" and the version in brackets, as far as they are given.
std::string sql_server_version_label(std::string_view product_version, std::string_view edition,
                                     std::string_view major_version);

}  // namespace quelt::engines

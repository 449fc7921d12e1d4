#pragma once
// The MySQL and MariaDB server as this program asks it directly (libmariadb): the connection
// check with its attempts per TLS mode ("prefer" tries TLS without checks, then no TLS), the
// server version and the list of databases, and the version label shown to the user. Dumps are
// made by the vendor's tool (engines/dbtools), not here.
//
// Locks: none of its own; libmariadb's library start runs once, under its own once-flag.
// Threads: every call blocks the calling thread for at most the limits below per attempt; a
// connection is used by one thread and closed when it goes out of scope.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"
#include "records/backup/sources.hpp"

namespace quelt::engines {

/// The limit of one connection attempt and of the version and database queries.
inline constexpr std::chrono::seconds kMysqlLimit{30};
/// The schemas of the server itself, never backed up unless named.
inline constexpr std::string_view kMysqlSystemSchemas[] = {"information_schema", "performance_schema", "mysql",
                                                           "sys"};

/// Why a "require" connection was refused.
inline constexpr std::string_view kMysqlTlsNotOffered = "TLS is required, but the server does not offer it";

/// TLS of one attempt: certificate and host name checked (`verify`) or accepted as they are.
struct MysqlTls {
  bool verify = false;
  /// The trusted roots of a checked certificate.
  std::filesystem::path ca_file;
  /// A connection without TLS is refused (`kMysqlTlsNotOffered`) rather than used.
  bool required = false;
  friend bool operator==(const MysqlTls&, const MysqlTls&) = default;
};

/// None for "off"; TLS without checks for "prefer" (a server without TLS is then used without)
/// and "require" (such a server is refused); full checks for "verify".
std::optional<MysqlTls> mysql_tls_options(records::TlsMode mode);

/// What one attempt connects with.
struct MysqlConnectOptions {
  std::string host;
  std::uint16_t port = 3306;
  std::string user;
  /// Only when the plan's password is not empty.
  std::optional<std::string> password;
  std::optional<MysqlTls> tls;
  friend bool operator==(const MysqlConnectOptions&, const MysqlConnectOptions&) = default;
};

/// Host and user trimmed, the port or 3306, the password when not empty, the TLS of the attempt.
MysqlConnectOptions mysql_connect_options(const records::DatabaseSource& source,
                                          const std::optional<std::string>& password, std::optional<MysqlTls> tls);

/// The attempts of a TLS mode, in order: its TLS options, then none for "prefer".
std::vector<std::optional<MysqlTls>> mysql_attempts(records::TlsMode mode);

/// "MariaDB" or "MySQL" (by "mariadb" in the lower-cased text), a blank, and the version up to its
/// first "-", trimmed.
std::string mysql_version_label(std::string_view version);

/// What the check learns of a server.
struct MysqlOverview {
  std::string version;
  /// In the server's order, without the system schemas.
  std::vector<std::string> databases;
  /// How the attempt that connected reached the server (`tool_connection_text`).
  std::string connection;
};

/// What one connection by the attempts of a source's TLS mode found, made and closed at once
/// before a dump, so that the run's log says how the dump tool (with the same settings) reaches
/// the server, and "require" never ends in a dump without TLS.
struct MysqlConnectionProbe {
  /// How the connection reached the server (`tool_connection_text`); none when it failed.
  std::optional<std::string> connection;
  /// "Connecting to MySQL failed: {error}" when it failed.
  std::string failure;
  /// It failed because the server offers no TLS that the mode requires.
  bool tls_not_offered = false;
};
MysqlConnectionProbe probe_mysql_connection(const records::DatabaseSource& source,
                                            const std::optional<std::string>& password);

/// Connects by the attempts of the source's TLS mode (a server's refusal ends them; any other
/// failure goes on with the next), asks "SELECT VERSION()" and "SHOW DATABASES", and disconnects.
/// `Sync` "Connecting to MySQL failed: {last error}" ("no answer within 30 seconds" after a
/// time-out), "MySQL did not answer in time.", "MySQL: {error}".
std::expected<MysqlOverview, AppError> check_mysql_server(const records::DatabaseSource& source,
                                                          const std::optional<std::string>& password);

}  // namespace quelt::engines

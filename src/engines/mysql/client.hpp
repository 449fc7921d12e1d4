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

/// TLS of one attempt: certificate and host name checked (`verify`) or accepted as they are.
struct MysqlTls {
  bool verify = false;
  /// The trusted roots of a checked certificate.
  std::filesystem::path ca_file;
  friend bool operator==(const MysqlTls&, const MysqlTls&) = default;
};

/// None for "off"; TLS without checks for "prefer" and "require"; full checks for "verify".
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
  /// How the attempt that connected reached the server ("TLS with a checked certificate", ...).
  std::string connection;
};

/// Connects by the attempts of the source's TLS mode (a server's refusal ends them; any other
/// failure goes on with the next), asks "SELECT VERSION()" and "SHOW DATABASES", and disconnects.
/// `Sync` "Connecting to MySQL failed: {last error}" ("no answer within 30 seconds" after a
/// time-out), "MySQL did not answer in time.", "MySQL: {error}".
std::expected<MysqlOverview, AppError> check_mysql_server(const records::DatabaseSource& source,
                                                          const std::optional<std::string>& password);

}  // namespace quelt::engines

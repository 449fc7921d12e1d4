#pragma once
// How a database tool reaches its server: the arguments, environment entries and private option
// files of one `DatabaseSource`. No password ever stands on a command line or in an environment:
// PostgreSQL's tools read a password file named by `PGPASSFILE`, MySQL's and MariaDB's an option
// file ("--defaults-file": that file alone, so that no option file of the computer or the user
// changes the server, TLS or the dump), mongodump a configuration file ("--config"); each is
// owner-only in the owner-only folder "sync-run", deleted when its `ToolConnection` is dropped
// and swept at start when a killed program left it. Texts that go into such files must not hold line breaks
// or other control characters (they would add lines of their own).
//
// "verify" checks the server's certificate against this computer's trusted roots: the file that
// `SSL_CERT_FILE` names, else the system's bundle.
//
// Locks: none. Threads: the caller's (`tool_connection_args` may ask the tool for its version).

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/app_error.hpp"
#include "engines/rclone/engine.hpp"
#include "records/backup/sources.hpp"

namespace quelt::engines {

/// Name prefixes of the private files of the database tools in "sync-run".
inline constexpr std::string_view kMysqlOptionPrefix = "mysql-";
inline constexpr std::string_view kMongoConfigPrefix = "mongo-";
inline constexpr std::string_view kPgPassPrefix = "pgpass-";
/// PostgreSQL's connection time-out, in seconds.
inline constexpr std::string_view kPgConnectTimeout = "20";
/// The application name PostgreSQL shows for our connections.
inline constexpr std::string_view kPgAppName = "quelt-data";

inline constexpr std::string_view kControlInPassword =
    "The database password cannot contain line breaks or other control characters. Enter it again.";
inline constexpr std::string_view kControlInSource =
    "The server address, user name and authentication database cannot contain line breaks or other control "
    "characters.";
inline constexpr std::string_view kDashDatabase =
    "A database name cannot begin with \"-\": the tool would read it as an option.";

/// What a tool needs to reach the server. Move-only (it owns the option file).
struct ToolConnection {
  /// Placed before the tool's own arguments.
  std::vector<std::string> args;
  /// Added to the tool's environment.
  std::vector<std::pair<std::string, std::string>> env;
  /// The option, configuration or password file named in `args` or `env`; deleted when dropped.
  std::optional<TempFile> option_file;
};

/// The text in double quotes, each backslash and each double quote preceded by a backslash.
std::string quote_option_value(std::string_view text);
/// The text as one field of a PostgreSQL password file: each "\" and ":" preceded by "\".
std::string pgpass_field(std::string_view text);

/// The file of trusted roots that "verify" checks certificates against: `SSL_CERT_FILE` when set,
/// else the system's bundle.
std::filesystem::path trusted_roots_file();

/// Refuses a secret or source field that holds a control character (`kControlInPassword`,
/// `kControlInSource`).
std::expected<void, AppError> check_tool_texts(const records::DatabaseSource& source,
                                               const std::optional<std::string>& password);

/// The connection of `tool` to `source` with `password` (none or empty: no password), its files
/// written into `folder`. PostgreSQL: "-h", "-p", "-U", "-w" with PGSSLMODE, PGCONNECT_TIMEOUT,
/// PGAPPNAME, PGSSLROOTCERT (verify) and PGPASSFILE; MySQL and MariaDB: "--defaults-file="
/// with the client section (the TLS lines of MariaDB when `tool_is_mariadb` says so); MongoDB:
/// "--host", "--port", the user and, with a password, "--config=". `IoError` when a file cannot
/// be written; the refusals of `check_tool_texts`.
std::expected<ToolConnection, AppError> tool_connection_args(const std::filesystem::path& tool,
                                                             const records::DatabaseSource& source,
                                                             const std::optional<std::string>& password,
                                                             const std::filesystem::path& folder);
/// The same with the MariaDB question already answered.
std::expected<ToolConnection, AppError> tool_connection_args(const records::DatabaseSource& source,
                                                             const std::optional<std::string>& password,
                                                             const std::filesystem::path& folder, bool mariadb);

/// How a connection reached its server, as the run's log says it: "without TLS", or "with TLS
/// ({details}), certificate not checked" / "... certificate and host name checked" (details: the
/// protocol and cipher, left out when empty).
std::string tool_connection_text(bool tls, std::string_view details, bool verified);

/// The port of a source, or the engine's default when it is 0.
std::uint16_t source_port(const records::DatabaseSource& source);

/// The "--dbname" argument of a PostgreSQL tool for `database`, as a connection string holding
/// only the name, so that no name is read as a connection string of its own.
std::string pg_dbname_argument(std::string_view database);

}  // namespace quelt::engines

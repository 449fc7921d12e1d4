#pragma once
// The database vendors' client programs (pg_dump and psql, mysqldump, mongodump): which tool an
// engine uses and how it is named in messages, where a tool is found (the folder named by
// `QUELT_DBTOOLS_DIR`, the tools folder installed with the program, PATH, the vendors' install
// folders), whether a bundled copy starts on this computer (probed once per process), the
// process command every tool run starts from (an environment without the vendors' variables),
// and the version a tool reports.
//
// On Linux a tool's file is its bare name (no ".exe"); the install folders are the ones Linux
// packages use (Debian's "/usr/lib/postgresql/{version}/bin" and the like), tried newest version
// first by the numbers in their names.
//
// Locks: the probe cache's mutex, held only to read or write one verdict, never during a probe.
// Threads: every call blocks the calling thread; a probe may take up to `kToolProbeLimit`.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"
#include "base/environment.hpp"
#include "engines/process/child_process.hpp"
#include "records/backup/sources.hpp"

namespace quelt::engines {

/// The variable that names a folder of database tools, searched before the bundled one.
inline constexpr std::string_view kDbToolsEnvVar = "QUELT_DBTOOLS_DIR";
/// How long a bundled tool has to answer "--version" before it counts as not starting.
inline constexpr std::chrono::seconds kToolProbeLimit{15};
/// The limit of the version question of `probe_tool_version` and `tool_is_mariadb`.
inline constexpr std::chrono::seconds kToolVersionLimit{60};
inline constexpr std::string_view kSqlServerNeedsNoTool = "SQL Server needs no tool.";

/// The user's name of an engine: "PostgreSQL", "MySQL / MariaDB", "SQL Server", "MongoDB".
std::string_view engine_label(records::DbEngine engine) noexcept;
/// The engine's folder name among tool folders ("postgresql", "mysql", "mongodb"; "" for SQL
/// Server).
std::string_view engine_folder_name(records::DbEngine engine) noexcept;
/// The engine's tool: "pg_dump" ("psql" when `query_tool`), "mysqldump", "mongodump"; "" for SQL
/// Server.
std::string_view engine_tool(records::DbEngine engine, bool query_tool) noexcept;
/// The file name of a tool on this platform.
std::string tool_file_name(std::string_view tool);

/// Whether the path exists and is a regular file (links followed).
bool is_file_here(const std::filesystem::path& path);

/// The three places a tool may lie in a tools folder, in order: {folder}/bin/{tool},
/// {folder}/{folder name}/bin/{tool}, {folder}/{folder name}/{tool}.
std::vector<std::filesystem::path> tool_candidates(const std::filesystem::path& folder, std::string_view folder_name,
                                                   std::string_view tool);

/// Where the vendors install their tools on this platform, as patterns with one "*" component.
std::vector<std::string> tool_install_patterns(std::string_view folder_name);

/// The folders a pattern with one "*" component matches, newest version first: compared
/// component by component, runs of digits by their number ("16" before "9.6").
std::vector<std::filesystem::path> matching_folders(std::string_view pattern);

/// What a tool search looks at besides the tools folder; the defaults are this process's.
struct ToolSearchPlaces {
  EnvLookup env = process_env;
  /// The install folders of a folder name (`tool_install_patterns` by default).
  std::function<std::vector<std::string>(std::string_view folder_name)> install_patterns = tool_install_patterns;
};

/// The first working tool of the tool folders (`QUELT_DBTOOLS_DIR`, then `tools_folder`): in
/// each, the first candidate that is a regular file is probed, and a failing one sends the search
/// to the next folder.
std::optional<std::filesystem::path> find_tool_in_tools_folders(const std::optional<std::filesystem::path>& tools_folder,
                                                               std::string_view folder_name, std::string_view tool,
                                                               const ToolSearchPlaces& places = {});

/// The tool on PATH, else in the install folders of `folder_name` (newest first); not probed.
std::optional<std::filesystem::path> search_tool_folders(std::string_view folder_name, std::string_view tool,
                                                         const ToolSearchPlaces& places = {});

/// The tool of `engine` ("psql" for PostgreSQL when `query_tool`): the tool folders, then PATH
/// and the install folders. `Sync` "SQL Server needs no tool.", "The {tool} that comes with Quelt
/// Secure Data cannot start on this computer. ..." when only a bundled copy exists and does not
/// start, else "{tool} ({label}) was not found. ...".
std::expected<std::filesystem::path, AppError> find_database_tool(records::DbEngine engine,
                                                                  const std::optional<std::filesystem::path>& tools_folder,
                                                                  bool query_tool, const ToolSearchPlaces& places = {});

/// Whether the tool starts here ("--version" exits 0 within `kToolProbeLimit`); each path is asked
/// once per process, and a failure is logged "{path} does not start on this computer".
bool tool_starts(const std::filesystem::path& tool);

/// The inherited variables no tool gets: every name beginning "PG", "MYSQL", "SQLCMD" or "MONGO"
/// in any letter case.
std::vector<EnvPrefixRule> database_tool_env_rules();

/// The process every tool run starts from: the program, no arguments yet, the cleaned
/// environment, standard input empty, both outputs piped.
ProcessSpec database_tool_command(const std::filesystem::path& program);

/// The version word of a tool's "--version" text: the first word that, without leading "v" or
/// "V", begins with a digit and holds a "."; trailing "," and ";" removed.
std::optional<std::string> version_word(std::string_view text);
/// "{stem} {version}" of the tool (its file name without extension), or the stem alone when it
/// cannot start, times out or names no version. Never fails.
std::string probe_tool_version(const std::filesystem::path& tool);
/// Whether "--version" of the tool names MariaDB on standard output; false on any failure.
bool tool_is_mariadb(const std::filesystem::path& tool);

}  // namespace quelt::engines

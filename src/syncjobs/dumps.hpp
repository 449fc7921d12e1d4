#pragma once
// The dump step of a database plan: every database of the source dumped into one file on this
// computer (pg_dump's custom format and mongodump's gzip archive, which the tools write into a
// file made owner-only for them first; mysqldump's output, which this program compresses with
// gzip on its way into the file), or, for SQL Server, written by the server itself into a folder
// that it and this computer share.
// The files are handed on as a `DumpSet` to the dump copy (dump_copy.hpp) or, for an encrypted
// target, as a folder to the encrypted step. Also the connection check behind
// `sync_check_database`, which lists a server's databases when a plan names none.
//
// Names: every database gets a distinct file-name-safe name (engines/dbtools/names.hpp), so that
// no dump replaces another; a name listed twice is dumped once. Database names reach the tools
// only as values ("--dbname=", after "--", "--db="), never where they could be read as options.
//
// TLS: before the dumps one probe connection with the dump tool's own settings learns how the tool
// reaches the server, and each dump's log line says it (PostgreSQL through `psql` and
// `pg_stat_ssl`, MySQL and MariaDB through `probe_mysql_connection`; MongoDB's names the requested
// mode, "not confirmed"). MariaDB's 10.11 tools have no option that refuses a plain connection
// short of verifying the certificate, so for "require" the probe's refusal ends the step before
// any tool runs; losing TLS between the probe and the tool's own connection would take an active
// attacker, who could as well show a certificate of their own, which "require" does not check.
// SQL Server's shared folder must let the server's account in by its group (for example `chgrp
// mssql` and `chmod 2770` on the folder it lies in); on an SMB mount the share's rights apply.
//
// Locks: none of its own; the store lock is not held by anything here. Threads: every call blocks
// the calling thread (the plan's run task or a command task) for the tools and servers it waits
// for, and the dump step asks the tool's version on a thread of its own beside the probe
// connection; the run's cancel signal ends a tool's process group or abandons a SQL Server backup.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"
#include "records/backup/connections.hpp"
#include "records/backup/sources.hpp"

namespace quelt::syncjobs {

inline constexpr std::string_view kNoDatabaseToBackUp = "The server has no database to back up.";

/// One dump file.
struct DumpFile {
  /// The database as listed ("all" for a MongoDB dump of every database).
  std::string database;
  /// The distinct file-name-safe name of the database: the local file's stem and the folder of
  /// its dumps at the destination.
  std::string name;
  std::filesystem::path path;
  /// "dump", "sql.gz", "archive.gz" or "bak".
  std::string kind;
  /// 0 when the size cannot be read.
  std::uint64_t size = 0;
};

/// The dumps of one run, in the order they were made.
struct DumpSet {
  std::filesystem::path folder;
  std::vector<DumpFile> files;
  /// The dump tool's version text; empty for SQL Server.
  std::string version;
  std::chrono::steady_clock::time_point started{};
};

/// Where the dump step and the check find and write things.
struct DumpPlaces {
  /// The tools folder "db-tools" of the sync service, when there is one.
  std::optional<std::filesystem::path> tools_folder;
  /// "sync-run": the option, configuration and password files.
  std::filesystem::path option_folder;
};

/// The connection check of `source` with `password`: the server's version label, its databases
/// (none for MongoDB) and the dump tool's version. The failure is the message to show.
std::expected<records::DatabaseCheck, AppError> probe_database_source(const DumpPlaces& places,
                                                                      const records::DatabaseSource& source,
                                                                      const std::optional<std::string>& password);

/// Dumps every database of `source` into `dump_folder` (SQL Server: into its shared folder),
/// calling `stage` with "Dumping {database}" before each. Ends at the first failure with its
/// message ("Dumping {database} was cancelled.", "Dumping {database} failed: {line}", ...).
std::expected<DumpSet, AppError> dump_databases(const DumpPlaces& places, const records::DatabaseSource& source,
                                                const std::optional<std::string>& password,
                                                const std::filesystem::path& dump_folder,
                                                const std::function<void(std::string_view)>& stage,
                                                std::stop_token cancel);

/// "Dumped {count} database(s) ({size}, {version}) in {duration}." with the duration in whole
/// seconds ("{n} s") under 120 seconds, else in whole minutes ("{n} min"); without a version
/// (SQL Server) the brackets hold the size alone.
std::string dump_summary_text(const DumpSet& set, std::chrono::steady_clock::time_point now);

class SyncService;

/// The command `sync_check_database`: `probe_database_source` with the given secret when it is
/// not empty (as given), else the saved secret of plan `job_id`, else none; the option folder
/// "sync-run" of the data folder and the service's tools folder.
records::DatabaseCheck sync_check_database(const records::DatabaseSource& source,
                                           const std::optional<std::string>& secret,
                                           const std::optional<std::string>& job_id, SyncService& service);

/// The dump places of the service: its tools folder and "sync-run" of its data folder.
DumpPlaces dump_places(const SyncService& service);

/// The databases a plan names: trimmed, empty ones left out, each name once, in order.
std::vector<std::string> named_databases(const records::DatabaseSource& source);

}  // namespace quelt::syncjobs

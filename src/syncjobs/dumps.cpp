/*
 * Checks a database server and dumps its databases into files for a later copy. A dump takes the
 * plan's names, or the server's own list when there are none (MongoDB is then dumped whole), and
 * pairs each database with a file name by index. From there an external tool writes into the given
 * folder, or SQL Server itself writes backups into a folder that this computer also reaches. Both
 * ways fill the `set` of one `DumpRun`, one database after the other, and the first failure ends
 * the run and removes the set's folder. The server check shares the tool lookup and doubles as the
 * source of the database list.
 */
#include "syncjobs/dumps.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <system_error>

#include "base/log.hpp"
#include "base/text.hpp"
#include "engines/dbtools/connection.hpp"
#include "engines/dbtools/names.hpp"
#include "engines/dbtools/tool_run.hpp"
#include "engines/dbtools/tools.hpp"
#include "engines/mysql/mysql_client.hpp"
#include "engines/rclone/engine.hpp"
#include "engines/sqlserver/sqlserver_client.hpp"
#include "syncjobs/model.hpp"
#include "syncjobs/service.hpp"

namespace quelt::syncjobs {
namespace {

namespace fs = std::filesystem;
using records::DatabaseSource;
using records::DbEngine;

// Bounds the short tool runs: the check's connection and the psql probe before the dumps. The
// dumps themselves run under `engines::kDumpTimeLimit`.
constexpr std::chrono::seconds kCheckToolLimit{60};
// Looked for in the lines of a failed pg_dump; finding it is what allows one more try with another
// pg_dump.
constexpr std::string_view kVersionMismatch = "server version mismatch";
// Takes the place of a database name when a MongoDB plan names none, so that the dump loop still
// has one entry to name its file and messages by.
constexpr std::string_view kMongoAll = "all";

// Words the mode the plan asks for, not what a connection ended up using; `unconfirmed` adds that
// difference to the text.
std::string_view tls_description(records::TlsMode mode) {
  switch (mode) {
    case records::TlsMode::Off:
      return "without TLS";
    case records::TlsMode::Prefer:
      return "with TLS when the server offers it";
    case records::TlsMode::Require:
      return "with TLS, certificate not checked";
    case records::TlsMode::Verify:
      return "with TLS, certificate and host name checked";
  }
  // Reached only by a value outside the enumerators, since every case above returns.
  return "";
}

// A name a server listed that the dump cannot take as it is: not UTF-8, or holding control
// characters (it would end up in messages, logs and file names).
bool unusable_listed_name(std::string_view name) {
  // The encoding is tested first, so a name that is not UTF-8 is refused without looking at its
  // code points.
  return !is_valid_utf8(name) || std::ranges::any_of(utf8_code_points(name), is_control_code_point);
}

// The name as a message may show it: every control character as "?".
std::string shown_name(std::string_view name) {
  // Works by code point, so names beyond ASCII stay readable: a name of "a", a line feed and "b"
  // is shown as "a?b".
  std::string out;
  for (const char32_t cp : utf8_code_points(name)) append_utf8(out, is_control_code_point(cp) ? U'?' : cp);
  return out;
}

// One unusable name refuses the whole list instead of being skipped, so no database is left out of
// a backup silently. Only names listed by the server come through here; names written in the plan
// do not.
std::expected<void, AppError> check_listed_names(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    if (unusable_listed_name(name)) {
      return std::unexpected(make_sync_error(fmt::format(
          "The server lists a database whose name cannot be backed up safely ({}). Name the databases to back up in "
          "the plan.",
          shown_name(name))));
    }
  }
  return {};
}

// A size that cannot be read counts as 0 and does not fail a dump whose tool reported success. The
// SQL Server path reads its sizes itself, because there an unreadable file is a failure.
std::uint64_t file_size_or_zero(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// ---- the check ---------------------------------------------------------------------------------

std::expected<records::DatabaseCheck, AppError> check_sql_server(const DatabaseSource& source,
                                                                 const std::optional<std::string>& password) {
  // One connection serves both queries, the version first and then the names; a failure of either
  // fails the check.
  auto client = engines::connect_sql_server(source, password);
  if (!client) return std::unexpected(std::move(client.error()));
  records::DatabaseCheck check;
  auto version = engines::query_sql_server(*client, engines::kSqlServerVersionQuery);
  if (!version) return std::unexpected(std::move(version.error()));
  if (version->empty()) {
    check.version = "SQL Server";
  } else {
    auto& row = version->front();
    // Makes indexes 0 to 2 valid whatever the row held: missing columns become empty texts and
    // extra ones are dropped.
    row.resize(3);
    check.version = engines::sql_server_version_label(row[0], row[1], row[2]);
  }
  auto names = engines::query_sql_server(*client, engines::kSqlServerDatabasesQuery);
  if (!names) return std::unexpected(std::move(names.error()));
  // A row without columns becomes an empty name, so that `front` is not called on an empty row.
  for (auto& row : *names) check.databases.push_back(row.empty() ? std::string() : std::move(row.front()));
  return check;
}

// Checks PostgreSQL and MongoDB by running a tool once with the same kind of connection arguments
// a dump gets. The `true` in the lookup asks for the tool that checks (psql for PostgreSQL), where
// the dumps pass `false`.
std::expected<records::DatabaseCheck, AppError> check_with_tool(const DumpPlaces& places, const DatabaseSource& source,
                                                                const std::optional<std::string>& password) {
  auto tool = engines::find_database_tool(source.engine, places.tools_folder, true);
  if (!tool) return std::unexpected(std::move(tool.error()));
  auto connection = engines::tool_connection_args(*tool, source, password, places.option_folder);
  if (!connection) return std::unexpected(std::move(connection.error()));
  engines::ProcessSpec command = engines::database_tool_command(*tool);
  command.args = connection->args;
  command.env.add = connection->env;
  const bool postgres = source.engine == DbEngine::Postgres;
  if (postgres) {
    // "-X" skips the user's psqlrc, and "-A" with "-t" prints bare values without headers or
    // padding, so the output is one value a line. The two commands run in order: the first line is
    // the version and the lines after it are the database names. Templates and databases that
    // accept no connections are left out.
    command.args.insert(command.args.end(),
                        {"-d", "postgres", "-X", "-A", "-t", "-c", "select version()", "-c",
                         "select datname from pg_database where datallowconn and not datistemplate order by 1"});
  } else {
    // Asks for a single collection of "admin", with the archive going to standard output instead
    // of a file. Only the success of the run counts, as the sign that the server could be reached
    // with these settings.
    command.args.insert(command.args.end(),
                        {"--db", "admin", "--collection", "quelt_data_connection_check", "--archive", "--quiet"});
  }
  auto run = engines::run_database_tool(command, kCheckToolLimit, std::nullopt, {});
  if (!run) return std::unexpected(std::move(run.error()));
  const std::string_view label = postgres ? "Connecting to PostgreSQL" : "Connecting to MongoDB";
  if (!run->success) return std::unexpected(make_sync_error(engines::dump_tool_failure_text(label, *run)));
  records::DatabaseCheck check;
  // The MongoDB run tells neither version nor names, so the check returns a fixed label and an
  // empty list. This is why `dump_databases` does not ask it for the databases.
  if (!postgres) {
    check.version = "MongoDB";
    return check;
  }
  auto lines = engines::nonempty_lines(run->output);
  if (!lines.empty()) {
    std::string_view version = lines.front();
    // "PostgreSQL X.Y (Debian X.Y-1) on x86_64..." becomes "PostgreSQL X.Y (Debian X.Y-1)" here
    // and "PostgreSQL X.Y" after the next cut. When a mark is missing, `find` gives `npos` and the
    // text stays whole.
    version = version.substr(0, version.find(" on "));
    version = version.substr(0, version.find(" ("));
    check.version = std::string(version);
    check.databases.assign(lines.begin() + 1, lines.end());
  }
  return check;
}

// ---- the dumps -----------------------------------------------------------------------------------

struct DumpRun {
  // The references point at the arguments of `dump_databases`, so a `DumpRun` must not outlive
  // that call.
  const DumpPlaces& places;
  const DatabaseSource& source;
  const std::optional<std::string>& password;
  const std::function<void(std::string_view)>& stage;
  std::stop_token cancel;
  // Filled as the run goes on. Its folder is also what gets removed after a failure, so it must
  // name the folder really written to.
  DumpSet set;
};

// Answers one row about the session that asks. `coalesce` turns the nulls of a session without TLS
// into empty texts, so there are three fields either way: "t|TLSv1.3|cipher" or "f||".
constexpr std::string_view kPgSslQuery =
    "select ssl, coalesce(version, ''), coalesce(cipher, '') from pg_stat_ssl where pid = pg_backend_pid()";

// For example "with TLS when the server offers it (not confirmed: psql gave no answer)".
std::string unconfirmed(records::TlsMode mode, std::string_view why) {
  return fmt::format("{} (not confirmed: {})", tls_description(mode), why);
}

// How the dump tool reaches the server, as one connection with the same settings finds it just
// before the dumps: psql with the tool's connection for PostgreSQL, our own client for MySQL and
// MariaDB. Fails only when the mode requires TLS that the server does not offer (PostgreSQL's tools
// refuse that themselves) or on a cancel; a probe that cannot be made otherwise leaves the dump
// tool to report the server's answer.
std::expected<std::string, AppError> probe_tool_connection(DumpRun& run, const engines::ToolConnection& connection,
                                                           const std::string& first_database) {
  const DatabaseSource& source = run.source;
  if (source.engine == DbEngine::Mysql) {
    // Three outcomes, tested in this order: a described connection is used as it is, a server
    // without the required TLS stops the dumps, and any other failure only marks the text as not
    // confirmed.
    auto probe = engines::probe_mysql_connection(source, run.password);
    if (probe.connection) return std::move(*probe.connection);
    if (probe.tls_not_offered) return std::unexpected(make_sync_error(probe.failure));
    return unconfirmed(source.tls, probe.failure);
  }
  if (source.engine != DbEngine::Postgres) return unconfirmed(source.tls, "mongodump does not say");
  auto psql = engines::find_database_tool(DbEngine::Postgres, run.places.tools_folder, true);
  if (!psql) return unconfirmed(source.tls, psql.error().text());
  engines::ProcessSpec command = engines::database_tool_command(*psql);
  command.args = connection.args;
  // Connects to the first database to be dumped and not to "postgres", so the probe needs no
  // access beyond what the dumps need.
  command.args.insert(command.args.end(), {"-X", "-A", "-t", "-q", engines::pg_dbname_argument(first_database), "-c",
                                           std::string(kPgSslQuery)});
  command.env.add = connection.env;
  auto ran = engines::run_database_tool(command, kCheckToolLimit, std::nullopt, run.cancel);
  if (!ran) return unconfirmed(source.tls, ran.error().text());
  // Must come before the success test: a cancelled run would otherwise count as a probe that
  // merely failed, and the dumps would start.
  if (ran->cancelled) return std::unexpected(make_sync_error(fmt::format("Dumping {} was cancelled.", first_database)));
  if (!ran->success) return unconfirmed(source.tls, engines::dump_tool_failure_text("psql", *ran));
  const auto lines = engines::nonempty_lines(ran->output);
  if (lines.empty()) return unconfirmed(source.tls, "psql gave no answer");
  std::vector<std::string_view> fields;
  // Splits the first line at each "|". The last field has no bar after it, so `substr` takes the
  // whole rest and the loop ends there. The fields are views into `lines`, which therefore has to
  // stay alive until they have been read.
  for (std::string_view rest = lines.front();;) {
    const auto bar = rest.find('|');
    fields.push_back(rest.substr(0, bar));
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  // A shorter answer is padded with empty fields, so the three reads below are in range.
  fields.resize(3);
  const bool tls = fields[0] == "t";
  std::string details(fields[1]);
  // Joins protocol and cipher as "TLSv1.3, cipher"; when only one of them is there, it stands
  // without a comma.
  if (!fields[2].empty()) details += details.empty() ? std::string(fields[2]) : fmt::format(", {}", fields[2]);
  // libpq connects with "verify-full" only after checking the certificate and the host name.
  return engines::tool_connection_text(tls, details, tls && source.tls == records::TlsMode::Verify);
}

// `databases` and `names` run in parallel and must be equally long, and `databases` must not be
// empty, since its first entry is used for the probe. `tool` is taken by value because a newer
// pg_dump can replace it between two databases.
std::expected<void, AppError> dump_with_tool(DumpRun& run, fs::path tool, const std::vector<std::string>& databases,
                                             const std::vector<std::string>& names) {
  const DatabaseSource& source = run.source;
  // Decides both the connection arguments and the dump options, as MariaDB's tool does not take
  // all of MySQL's.
  const bool mariadb = source.engine == DbEngine::Mysql && engines::tool_is_mariadb(tool);
  auto connection = engines::tool_connection_args(source, run.password, run.places.option_folder, mariadb);
  if (!connection) return std::unexpected(std::move(connection.error()));
  // The tool's "--version" runs beside the probe connection: each is a tool start of its own (for
  // PostgreSQL through Debian's pg_wrapper, a Perl script), and the version never fails the step.
  auto version = std::async(std::launch::async, [tool] { return engines::probe_tool_version(tool); });
  auto made = engines::recreate_folder(run.set.folder);
  // A folder that could not be made skips the probe and passes its error on as the probe's result.
  // One test after the version has been collected then covers both failures.
  auto used = made ? probe_tool_connection(run, *connection, databases.front())
                   : std::expected<std::string, AppError>(std::unexpect, std::move(made.error()));
  run.set.version = version.get();
  if (!used) return std::unexpected(std::move(used.error()));

  for (std::size_t i = 0; i < databases.size(); ++i) {
    const std::string& database = databases[i];
    const std::string& name = names[i];
    if (run.stage) run.stage(fmt::format("Dumping {}", database));
    // Kind and path are set by the engine's case below, and the size only once the dump has
    // succeeded.
    DumpFile file{database, name, {}, {}, 0};
    std::vector<std::string> args;
    std::optional<engines::ToolOutput> output;
    switch (source.engine) {
      case DbEngine::Postgres:
        file.kind = "dump";
        file.path = run.set.folder / fmt::format("{}.dump", name);
        // pg_dump compresses its custom format and writes the file itself: no pipe between it and
        // the file.
        args = {"-Fc", fmt::format("--file={}", file.path.string()), engines::pg_dbname_argument(database)};
        output = engines::ToolOutput{file.path, false, true};
        break;
      case DbEngine::Mysql:
        file.kind = "sql.gz";
        file.path = run.set.folder / fmt::format("{}.sql.gz", name);
        // "--single-transaction" reads transactional tables from one consistent snapshot without
        // locking them, "--quick" streams rows instead of holding whole tables in memory, and
        // "--no-tablespaces" avoids a query that needs the PROCESS privilege.
        args = {"--single-transaction", "--quick",         "--routines", "--triggers", "--events",
                "--hex-blob",           "--no-tablespaces"};
        // MariaDB's tool does not know these two options and would stop at them. For MySQL, the
        // first avoids a statistics query that older servers cannot answer, and the second leaves
        // the source's GTID state out of the dump.
        if (!mariadb) args.insert(args.end(), {"--column-statistics=0", "--set-gtid-purged=OFF"});
        // "--" ends the options, so that no name is read as one.
        args.insert(args.end(), {"--databases", "--", database});
        // The flags are the reverse of the other engines': the tool prints plain SQL to its
        // standard output and is given no file and no compression option, so storing it as ".gz"
        // is left to the run.
        output = engines::ToolOutput{file.path, true, false};
        break;
      case DbEngine::Mongodb:
        file.kind = "archive.gz";
        file.path = run.set.folder / fmt::format("{}.archive.gz", name);
        args = {fmt::format("--archive={}", file.path.string()), "--gzip", "--quiet"};
        output = engines::ToolOutput{file.path, false, true};
        // A plan that names a database "all" has a non-empty list and gets "--db=all". With an
        // empty list the option is left out, and mongodump then takes every database.
        if (database != kMongoAll || !source.databases.empty()) args.push_back(fmt::format("--db={}", database));
        break;
      // Not reached: `dump_databases` looks up no tool for SQL Server and sends it to
      // `dump_sql_server`.
      case DbEngine::Sqlserver:
        break;
    }
    // Builds the same command for either program, so a second try differs only in the tool. The
    // connection's arguments have to come first: after the "--" of the MySQL arguments they would
    // be read as database names.
    const auto command_with = [&](const fs::path& program) {
      engines::ProcessSpec command = engines::database_tool_command(program);
      command.args = connection->args;
      command.args.insert(command.args.end(), args.begin(), args.end());
      command.env.add = connection->env;
      return command;
    };
    log::get(log::targets::kDumps)->info("Dumping {} with {}, connected {}", database, tool.string(), *used);
    auto ran = engines::run_database_tool(command_with(tool), engines::kDumpTimeLimit, output, run.cancel);
    if (!ran) return std::unexpected(std::move(ran.error()));
    // pg_dump refuses a server of a newer major version than its own. Only that refusal is worth a
    // second tool; any other failure, or a cancel, goes straight to the error below.
    if (!ran->success && source.engine == DbEngine::Postgres && !ran->cancelled &&
        std::ranges::any_of(ran->lines,
                            [](const std::string& l) { return l.find(kVersionMismatch) != std::string::npos; })) {
      // A newer server needs a newer pg_dump: try the one PATH or the install folders offer.
      if (auto other = engines::search_tool_folders("postgresql", "pg_dump");
          other && other->lexically_normal() != tool.lexically_normal()) {
        // Writes to the same output as the first try, so the set still holds one file for this
        // database.
        auto again = engines::run_database_tool(command_with(*other), engines::kDumpTimeLimit, output, run.cancel);
        if (!again) return std::unexpected(std::move(again.error()));
        // Taken over even when it failed, so the error reported is that of the last tool tried.
        ran = std::move(again);
        if (ran->success) {
          // Kept for the remaining databases, which would otherwise each fail once with the old
          // tool first. The version is read again so that the summary names the tool that made the
          // dumps.
          tool = *other;
          run.set.version = engines::probe_tool_version(tool);
        }
      }
    }
    if (!ran->success) {
      return std::unexpected(
          make_sync_error(engines::dump_tool_failure_text(fmt::format("Dumping {}", database), *ran)));
    }
    file.size = file_size_or_zero(file.path);
    run.set.files.push_back(std::move(file));
  }
  return {};
}

// The server writes each backup and this computer reads it, so one folder is known by two paths.
// With the server folder "D:\Backup", the local folder "/mnt/backup" and the subfolder "s1", the
// database "shop" is written to "shop.bak" in "s1" under the first and found as
// "/mnt/backup/s1/shop.bak".
std::expected<void, AppError> dump_sql_server(DumpRun& run, const fs::path& dump_folder,
                                              const std::vector<std::string>& databases,
                                              const std::vector<std::string>& names) {
  const DatabaseSource& source = run.source;
  std::string_view local = trim_unicode_whitespace(source.local_folder);
  // Without a local folder, the server's path is taken to be valid on this computer too.
  if (local.empty()) local = trim_unicode_whitespace(source.server_folder);
  const std::string subfolder = engines::quelt_file_stem(dump_folder);
  // Replaces the staging folder set by the caller before anything is created, so that the removal
  // after a failure hits the shared folder.
  run.set.folder = fs::path(std::string(local)) / subfolder;
  if (auto made = engines::recreate_shared_folder(run.set.folder); !made) {
    return std::unexpected(make_sync_error(
        fmt::format("Could not prepare {}: {}. This computer needs write access to the SQL Server backup folder.",
                    run.set.folder.string(), made.error().text())));
  }
  const std::string server_side = engines::join_server_folder(trim_unicode_whitespace(source.server_folder), subfolder);
  for (std::size_t i = 0; i < databases.size(); ++i) {
    const std::string& database = databases[i];
    const std::string& name = names[i];
    if (run.stage) run.stage(fmt::format("Dumping {}", database));
    const std::string server_file = engines::join_server_folder(server_side, fmt::format("{}.bak", name));
    // Each database gets a connection of its own; a second try without compression goes over the
    // same one.
    auto client = engines::connect_sql_server(source, run.password);
    if (!client) return std::unexpected(std::move(client.error()));
    bool compression = true;
    // Runs at most twice for a database: `compression` only goes from true to false, and a refusal
    // after that falls through to the error. Each try gets the full time limit.
    for (;;) {
      const auto deadline = std::chrono::steady_clock::now() + engines::kDumpTimeLimit;
      auto done =
          client->run(engines::backup_database_statement(database, server_file, compression), deadline, run.cancel);
      if (done) break;
      const auto& error = done.error();
      if (error.kind == engines::TdsError::Kind::Cancelled) {
        return std::unexpected(make_sync_error(fmt::format("Backing up {} was cancelled.", database)));
      }
      if (error.kind == engines::TdsError::Kind::TimedOut) {
        return std::unexpected(make_sync_error(fmt::format("Backing up {} did not finish within {} hours.", database,
                                                           engines::kDumpTimeLimit.count() / 3600)));
      }
      // Recognised by the error number or by the word "COMPRESSION" in any of the server's
      // messages; the search is case-sensitive. Only errors sent by the server count, not a broken
      // connection.
      const bool refused_compression =
          error.kind == engines::TdsError::Kind::Server && std::ranges::any_of(error.errors, [](const auto& e) {
            return e.first == engines::kNoBackupCompression || e.second.find("COMPRESSION") != std::string::npos;
          });
      if (compression && refused_compression) {
        compression = false;
        continue;
      }
      return std::unexpected(
          make_sync_error(fmt::format("Backing up {} failed: {}", database, engines::sql_server_error_text(error))));
    }
    const fs::path local_file = run.set.folder / fmt::format("{}.bak", name);
    std::error_code ec;
    // Also the proof that both paths mean the same folder: the server has reported success, so a
    // file that cannot be read here ends the run instead of counting as size 0.
    const auto size = fs::file_size(local_file, ec);
    if (ec) {
      return std::unexpected(make_sync_error(fmt::format(
          "SQL Server wrote the backup of {}, but this computer cannot read {}. Check that both folders are the same.",
          database, local_file.string())));
    }
    run.set.files.push_back(DumpFile{database, name, local_file, "bak", size});
  }
  return {};
}

}  // namespace

// Trims the names, drops blank ones and keeps the first of equal ones in the plan's order: " shop
// ", "", "shop", "crm" gives "shop", "crm". Names that differ only in case both stay.
std::vector<std::string> named_databases(const DatabaseSource& source) {
  std::vector<std::string> names;
  for (const auto& raw : source.databases) {
    std::string name(trim_unicode_whitespace(raw));
    if (name.empty() || std::ranges::find(names, name) != names.end()) continue;
    names.push_back(std::move(name));
  }
  return names;
}

std::expected<records::DatabaseCheck, AppError> probe_database_source(const DumpPlaces& places,
                                                                      const DatabaseSource& source,
                                                                      const std::optional<std::string>& password) {
  if (source.engine == DbEngine::Sqlserver) return check_sql_server(source, password);
  // Looked up before the server is contacted, although the check itself does not dump with it: a
  // missing dump tool thus shows up in the check. SQL Server has returned by then, as it needs no
  // tool here.
  auto dump_tool = engines::find_database_tool(source.engine, places.tools_folder, false);
  if (!dump_tool) return std::unexpected(std::move(dump_tool.error()));
  records::DatabaseCheck check;
  if (source.engine == DbEngine::Mysql) {
    if (auto checked = engines::check_tool_texts(source, password); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    auto overview = engines::check_mysql_server(source, password);
    if (!overview) return std::unexpected(std::move(overview.error()));
    check.version = engines::mysql_version_label(overview->version);
    check.databases = std::move(overview->databases);
  } else {
    auto checked = check_with_tool(places, source, password);
    if (!checked) return std::unexpected(std::move(checked.error()));
    check = std::move(*checked);
  }
  check.tool = engines::probe_tool_version(*dump_tool);
  return check;
}

std::expected<DumpSet, AppError> dump_databases(const DumpPlaces& places, const DatabaseSource& source,
                                                const std::optional<std::string>& password, const fs::path& dump_folder,
                                                const std::function<void(std::string_view)>& stage,
                                                std::stop_token cancel) {
  DumpRun run{places, source, password, stage, std::move(cancel), {}};
  run.set.started = std::chrono::steady_clock::now();
  run.set.folder = dump_folder;
  // Stays empty for SQL Server only, and so decides further down which way the dump goes.
  std::optional<fs::path> tool;
  if (source.engine != DbEngine::Sqlserver) {
    auto found = engines::find_database_tool(source.engine, places.tools_folder, false);
    if (!found) return std::unexpected(std::move(found.error()));
    tool = std::move(*found);
  }
  std::vector<std::string> databases = named_databases(source);
  // Must come before the server is asked for its list, because the MongoDB check returns none.
  if (databases.empty() && source.engine == DbEngine::Mongodb) databases.emplace_back(kMongoAll);
  if (databases.empty()) {
    auto check = probe_database_source(places, source, password);
    if (!check) return std::unexpected(std::move(check.error()));
    // From here on there is at least one database, which `dump_with_tool` relies on for its probe.
    if (check->databases.empty()) return std::unexpected(make_sync_error(kNoDatabaseToBackUp));
    if (auto usable = check_listed_names(check->databases); !usable) return std::unexpected(std::move(usable.error()));
    databases = std::move(check->databases);
  }
  // Same order and length as `databases`: both dump functions pair the two by index.
  const std::vector<std::string> names = engines::distinct_safe_names(databases);
  auto dumped =
      tool ? dump_with_tool(run, *tool, databases, names) : dump_sql_server(run, dump_folder, databases, names);
  if (!dumped) {
    // A partial dump is never left behind, in the staging folder or in SQL Server's shared one.
    engines::remove_dump_folder(run.set.folder);
    return std::unexpected(std::move(dumped.error()));
  }
  // A member is not moved from implicitly on return, so without `std::move` the set would be
  // copied.
  return std::move(run.set);
}

DumpPlaces dump_places(const SyncService& service) {
  return DumpPlaces{service.db_tools_dir(), service.data_dir() / engines::kSyncRunFolder};
}

// A secret passed in wins over the job's stored one, so a changed password can be tried before it
// is saved; an empty one counts as not given. With neither a secret nor a job, the check runs
// without a password. Unlike the functions above, this one throws its error.
records::DatabaseCheck sync_check_database(const DatabaseSource& source, const std::optional<std::string>& secret,
                                           const std::optional<std::string>& job_id, SyncService& service) {
  std::optional<std::string> password;
  if (secret && !secret->empty()) {
    password = secret;
  } else if (job_id) {
    password = service.load_source_secret(*job_id);
  }
  auto check = probe_database_source(dump_places(service), source, password);
  if (!check) throw std::move(check.error());
  return std::move(*check);
}

std::string dump_summary_text(const DumpSet& set, std::chrono::steady_clock::time_point now) {
  std::uint64_t bytes = 0;
  for (const auto& file : set.files) bytes += file.size;
  // A set whose start was never stored gives 0 instead of the time since the clock's epoch, and a
  // `now` before the start is raised to 0.
  const std::int64_t seconds =
      set.started == std::chrono::steady_clock::time_point{}
          ? 0
          : std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now - set.started).count());
  // Minutes are rounded down: 119 gives "119 s", 120 gives "2 min" and 200 gives "3 min".
  const std::string duration = seconds < 120 ? fmt::format("{} s", seconds) : fmt::format("{} min", seconds / 60);
  // The version is empty for SQL Server, whose dumps use no tool; the size then stands alone
  // without a comma.
  const std::string details =
      set.version.empty() ? format_size(bytes) : fmt::format("{}, {}", format_size(bytes), set.version);
  return fmt::format("Dumped {} database(s) ({}) in {}.", set.files.size(), details, duration);
}

}  // namespace quelt::syncjobs

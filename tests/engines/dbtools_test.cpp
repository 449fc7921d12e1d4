/*
 * Exercises the database dump helpers in the order a dump needs them: naming, connection
 * arguments, finding a tool, running it. The connection tests build a DatabaseSource with
 * source_of, pass it to tool_connection_args and read back both the arguments and the option file
 * the result owns. The run tests wrap a /bin/sh script with tool_shell, so exit codes, output and
 * child processes are real while no database server is needed. Folders and files lie in a TempDir
 * made by the test itself, but one run test changes the environment of the whole process and has
 * to undo it.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <map>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "engines/dbtools/connection.hpp"
#include "engines/dbtools/names.hpp"
#include "engines/dbtools/tool_run.hpp"
#include "engines/dbtools/tools.hpp"
#include "engines/mysql/mysql_client.hpp"
#include "support/temp_dir.hpp"

namespace quelt::engines {
namespace {

namespace fs = std::filesystem;
using records::DatabaseSource;
using records::DbEngine;
using records::TlsMode;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Masks off the file type and keeps the permission bits together with setuid, setgid and sticky,
// so a result can be compared directly with 02770. Links are followed.
unsigned file_mode_of(const fs::path& p) {
  // Zeroed first, because the result of stat is not checked: a path that cannot be read then
  // compares as mode 0 instead of as whatever was on the stack.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// The values are chosen so that the connection tests also cover clean-up: the host has spaces
// around it that must be gone from the arguments, and port 0 must turn into the engine's own
// default (5432, 3306 or 27017).
DatabaseSource source_of(DbEngine engine, TlsMode tls = TlsMode::Prefer) {
  DatabaseSource source{};
  source.engine = engine;
  source.host = " db.example ";
  source.port = 0;
  source.user = "backup";
  source.tls = tls;
  return source;
}

// Unpacks block by block. gzread gives 0 at the end and a negative number on an error, and both
// end the loop, so a damaged stream yields a shorter text; the caller's comparison with
// run->written is what notices that.
std::string gunzip(const fs::path& path) {
  gzFile file = gzopen(path.c_str(), "rb");
  std::string text;
  char buffer[4096];
  int n = 0;
  while ((n = gzread(file, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  gzclose(file);
  return text;
}

// ---- names
// ----------------------------------------------------------------------------------------

TEST(DumpNames, SafeNamesAndDistinctNames) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Punctuation and spaces turn into '_', dots at either end are dropped, and a name with nothing
  // left becomes "database". Letters outside ASCII and a leading '-' stay as they are.
  for (const auto& c : std::vector<Case>{{"sales", "sales"},
                                         {"a:b*c", "a_b_c"},
                                         {"...", "database"},
                                         {".hidden.", "hidden"},
                                         {"Dữ liệu", "Dữ_liệu"},
                                         {"-x", "-x"}}) {
    EXPECT_EQ(safe_file_name(c.in), c.out) << c.in;
  }
  // Names that collide once made safe (or differ in case only) get distinct
  // names, in order.
  EXPECT_THAT(distinct_safe_names({"a:b", "a*b", "A_B", "other", "a_b-2"}),
              ElementsAre("a_b", "a_b-2", "A_B-3", "other", "a_b-2-2"));
}

// The stamp is written in UTC and without colons, which some file systems do not allow in names.
TEST(DumpNames, StampsFileNamesAndExpiry) {
  // 2025-03-01 04:15:00 UTC.
  EXPECT_EQ(dump_file_name("sales", 1740802500, "sql.gz"), "sales-2025-03-01T041500Z.sql.gz");
  // Reading a name back must give the very second it was made from.
  EXPECT_EQ(dump_file_stamp("sales", "sales-2025-03-01T041500Z.sql.gz"), 1740802500);
  // Each of these misses in one way: no stamp, a foreign name, no dot before the extension, a
  // longer database name with the same beginning, and month 13. The fourth keeps the dumps of
  // "sales2" from being read as those of "sales".
  for (const char* other : {"sales-latest.sql.gz", "notes.txt", "sales-2025-03-01T041500Zsql",
                            "sales2-2025-03-01T041500Z.dump", "sales-2025-13-01T041500Z.dump"}) {
    EXPECT_FALSE(dump_file_stamp("sales", other).has_value()) << other;
  }

  // Two names without a stamp, which must neither be counted nor be returned as expired.
  std::vector<std::string> files{"notes.txt", "sales-latest.sql.gz"};
  // Added newest first, while the result is expected oldest first, so the order cannot simply come
  // from the input.
  for (int day = 20; day >= 1; --day) {
    files.push_back(fmt::format("sales-2025-03-{:02}T041500Z.sql.gz", day));
  }
  // 20 stamped dumps less the 14 to keep leave 6, the ones of days 1 to 6.
  const auto expired = expired_dumps(files, "sales", 14);
  ASSERT_EQ(expired.size(), 6u);
  EXPECT_EQ(expired.front(), "sales-2025-03-01T041500Z.sql.gz");
  EXPECT_EQ(expired.back(), "sales-2025-03-06T041500Z.sql.gz");
  // The first 16 entries are the two unstamped names and the 14 dumps of days 20 down to 7. That
  // is exactly the number to keep; were the unstamped names counted, two dumps would wrongly
  // expire.
  EXPECT_TRUE(expired_dumps(std::vector<std::string>(files.begin(), files.begin() + 16), "sales", 14).empty());
}

TEST(DumpNames, ServerFolders) {
  // The server may run on another system, so the separator follows the style of the folder given,
  // not that of this computer. Separators at the end are dropped first, even a doubled one.
  EXPECT_EQ(join_server_folder("/var/opt/mssql/backup/", "x"), "/var/opt/mssql/backup/x");
  EXPECT_EQ(join_server_folder("D:\\Backups\\\\", "x"), "D:\\Backups\\x");
  // The last part of the path goes through the same replacement of spaces as a file name: "t 1"
  // ends up as "t_1".
  EXPECT_EQ(quelt_file_stem("/data/staging/t 1"), "quelt-data-t_1");
}

// The folder a database server writes its backups into takes the group rights of the shared
// folder it lies in (and its setgid bit), never others' rights; emptied when it is made again.
TEST(DumpNames, SharedFolderTakesTheShareGroupRights) {
  testing::TempDir dir;
  struct Case {
    unsigned share;
    unsigned folder;
  };
  // Worked through: 0755 gives 0750 and 0777 gives 0770, as the last digit is dropped and the
  // group digit kept, while 02770 passes unchanged with its setgid bit.
  for (const auto& c : std::vector<Case>{{0700, 0700}, {02770, 02770}, {0755, 0750}, {0777, 0770}}) {
    const fs::path share = dir / fmt::format("share-{:o}", c.share);
    fs::create_directories(share);
    // create_directories is subject to the umask, so the exact bits, setgid included, have to be
    // set afterwards.
    ASSERT_EQ(::chmod(share.c_str(), c.share), 0);
    const fs::path folder = share / "quelt-data-t";
    ASSERT_TRUE(recreate_shared_folder(folder).has_value());
    // A file left between the two calls shows that the second call empties an existing folder
    // instead of merely accepting it.
    testing::write_text(folder / "old.bak", "old");
    ASSERT_TRUE(recreate_shared_folder(folder).has_value());
    EXPECT_EQ(file_mode_of(folder), c.folder) << std::oct << c.share;
    EXPECT_TRUE(fs::is_empty(folder));
  }
}

// ---- connections
// ----------------------------------------------------------------------------------

TEST(ToolConnection, PostgresPasswordFileNeverInArgsOrEnv) {
  testing::TempDir dir;
  auto source = source_of(DbEngine::Postgres, TlsMode::Verify);
  // Holds both characters that have a meaning in a PostgreSQL password file: ':' separates the
  // fields and '\' escapes.
  const std::string password = "p:w\\d";
  auto conn = tool_connection_args(source, password, dir / "sync-run", false);
  ASSERT_TRUE(conn.has_value()) << conn.error().display();
  // With -w the client fails instead of asking for a password, so a run cannot hang on a prompt.
  EXPECT_THAT(conn->args, ElementsAre("-h", "db.example", "-p", "5432", "-U", "backup", "-w"));
  std::map<std::string, std::string> env(conn->env.begin(), conn->env.end());
  // verify-full checks the certificate chain and the host name, and for that libpq needs to be
  // told of a root certificate file.
  EXPECT_EQ(env["PGSSLMODE"], "verify-full");
  EXPECT_FALSE(env["PGSSLROOTCERT"].empty());
  ASSERT_TRUE(conn->option_file.has_value());
  const fs::path file = conn->option_file->path();
  EXPECT_EQ(env["PGPASSFILE"], file.string());
  // libpq ignores a password file that group or others can access, so 0600 is needed for signing
  // in at all, not only for secrecy.
  EXPECT_EQ(file_mode_of(file), 0600u);
  EXPECT_EQ(file_mode_of(dir / "sync-run"), 0700u);
  // Four wildcards stand for host, port, database and user, so the line matches whatever the tool
  // connects to. The password p:w\d is written as p\:w\\d.
  EXPECT_EQ(testing::read_text(file), "*:*:*:*:p\\:w\\\\d\n");
  for (const auto& [name, value] : conn->env) EXPECT_THAT(value, Not(HasSubstr(password))) << name;
  for (const auto& arg : conn->args) EXPECT_THAT(arg, Not(HasSubstr(password)));
  // Replacing the result destroys the owner of the option file, and the file must vanish with it.
  // The path was copied into a variable earlier because it cannot be asked for any more.
  conn.value() = {};
  EXPECT_FALSE(fs::exists(file));
}

// The last argument of tool_connection_args says whether the client is MariaDB's, since the two
// vendors spell their TLS options differently.
TEST(ToolConnection, MysqlOptionFileByVendorAndMode) {
  testing::TempDir dir;
  struct Case {
    TlsMode mode;
    bool mariadb;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // A client stops at an option it does not know, which is why the other vendor's spelling is
  // listed as absent. The line breaks around "\nssl\n" make it match the bare option only, not the
  // end of "skip-ssl" or the start of "ssl-ca=".
  const std::vector<Case> cases{
      {TlsMode::Off, true, {"skip-ssl"}, {"ssl-mode"}},
      {TlsMode::Prefer, true, {"\nssl\n"}, {"skip-ssl", "ssl-verify-server-cert", "ssl-mode"}},
      {TlsMode::Verify, true, {"\nssl\n", "ssl-verify-server-cert", "ssl-ca="}, {"ssl-mode"}},
      {TlsMode::Require, false, {"ssl-mode=REQUIRED"}, {"skip-ssl"}},
      {TlsMode::Verify, false, {"ssl-mode=VERIFY_IDENTITY", "ssl-ca="}, {"ssl-verify-server-cert"}},
  };
  for (const auto& c : cases) {
    auto source = source_of(DbEngine::Mysql, c.mode);
    auto conn = tool_connection_args(source, std::string("se\"cret"), dir.path(), c.mariadb);
    ASSERT_TRUE(conn.has_value());
    // Only the plan's own file: no option file of this computer or its user is read.
    ASSERT_THAT(conn->args, ElementsAre("--defaults-file=" + conn->option_file->path().string()));
    const std::string text = testing::read_text(conn->option_file->path());
    // protocol=TCP matters for a host called localhost, for which the client would otherwise pick
    // the local socket and ignore the port.
    EXPECT_THAT(text, HasSubstr("[client]\nhost=\"db.example\"\nport="
                                "3306\nprotocol=TCP\nuser=\"backup\"\n"));
    // Values are quoted, so a quote inside the password needs a backslash or it would end the
    // value early.
    EXPECT_THAT(text, HasSubstr("password=\"se\\\"cret\"\n"));
    for (const auto& p : c.present) EXPECT_THAT(text, HasSubstr(p)) << static_cast<int>(c.mode) << c.mariadb;
    for (const auto& a : c.absent) EXPECT_THAT(text, Not(HasSubstr(a))) << static_cast<int>(c.mode) << c.mariadb;
  }
}

// The check's and the dump probe's attempts per TLS mode: only "prefer" may end without TLS.
TEST(ToolConnection, MysqlClientAttemptsAndVersionLabels) {
  // An empty optional is an attempt without TLS. Off has nothing else and Prefer has it in second
  // place, after TLS was tried; Require and Verify lack it, so a failed handshake there ends in an
  // error and not in a plain connection.
  EXPECT_THAT(mysql_attempts(TlsMode::Off), ElementsAre(std::nullopt));
  EXPECT_THAT(mysql_attempts(TlsMode::Prefer), ElementsAre(MysqlTls{}, std::nullopt));
  EXPECT_THAT(mysql_attempts(TlsMode::Require), ElementsAre(MysqlTls{false, {}, true}));
  EXPECT_THAT(mysql_attempts(TlsMode::Verify), ElementsAre(MysqlTls{true, trusted_roots_file(), true}));
  EXPECT_EQ(mysql_version_label("8.0.36"), "MySQL 8.0.36");
  // The vendor is recognised from the server's version text, and what follows the number is left
  // out of the label.
  EXPECT_EQ(mysql_version_label("10.11.19-MariaDB-0+deb12u1"), "MariaDB 10.11.19");
  EXPECT_EQ(tool_connection_text(true, "TLSv1.3, TLS_AES_256_GCM_SHA384", false),
            "with TLS (TLSv1.3, TLS_AES_256_GCM_SHA384), certificate not checked");
  // Without protocol details the brackets are left out too; in the next case details are given but
  // ignored, because there is no TLS to describe.
  EXPECT_EQ(tool_connection_text(true, "", true), "with TLS, certificate and host name checked");
  EXPECT_EQ(tool_connection_text(false, "x", false), "without TLS");
}

TEST(ToolConnection, ControlCharactersAreRefusedBeforeAnyFile) {
  testing::TempDir dir;
  const fs::path folder = dir / "sync-run";
  auto source = source_of(DbEngine::Mysql);
  // The length is passed for the last value because a string built from the bare literal would end
  // at the NUL and hold nothing to refuse.
  for (const std::string& bad : std::vector<std::string>{"a\nb", "tab\there", std::string("nul\0x", 5)}) {
    auto conn = tool_connection_args(source, bad, folder, true);
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().text(), kControlInPassword);
  }
  // A line break in the user name would end its line in the option file, and the rest would be
  // read as a section of its own.
  source.user = "root\n[client]";
  auto conn = tool_connection_args(source, std::string("pw"), folder, true);
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().text(), kControlInSource);
  // Whether the folder is made before the refusal is left open; what counts is that no file is in
  // it.
  EXPECT_TRUE(!fs::exists(folder) || fs::is_empty(folder));
}

TEST(ToolConnection, MongoValuesStayValues) {
  testing::TempDir dir;
  auto source = source_of(DbEngine::Mongodb, TlsMode::Require);
  // Begins with a dash on purpose: written as a separate argument it would be taken for an option,
  // so name and value are joined by '='.
  source.user = "-admin";
  auto conn = tool_connection_args(source, std::string("pw"), dir.path(), false);
  ASSERT_TRUE(conn.has_value());
  // Require asks for encryption but not for a checked certificate, hence the two options that
  // allow an invalid certificate and host name. The password shows up in the configuration file
  // alone.
  EXPECT_THAT(conn->args, ElementsAre("--host=db.example", "--port=27017", "--username=-admin",
                                      "--authenticationDatabase=admin", ::testing::StartsWith("--config="), "--ssl",
                                      "--sslAllowInvalidCertificates", "--sslAllowInvalidHostnames"));
  // The file is YAML; the quotes keep a password from being read as a number or as other syntax.
  EXPECT_EQ(testing::read_text(conn->option_file->path()), "password: \"pw\"\n");
}

TEST(ToolConnection, PostgresDatabaseNameIsOnlyAName) {
  // libpq treats a database name containing '=' as a whole connection string. Wrapping it as
  // dbname='...' keeps host=evil a part of the name, and quotes and backslashes inside are escaped
  // so that they cannot end it.
  EXPECT_EQ(pg_dbname_argument("-sales"), "--dbname=dbname='-sales'");
  EXPECT_EQ(pg_dbname_argument("host=evil port=1"), "--dbname=dbname='host=evil port=1'");
  EXPECT_EQ(pg_dbname_argument("it's\\"), "--dbname=dbname='it\\'s\\\\'");
}

// ---- tools
// ----------------------------------------------------------------------------------------

TEST(DatabaseTools, FoldersNewestVersionFirst) {
  testing::TempDir dir;
  // Compared as text, 9.6 would come out as the newest; the expected order needs the parts
  // compared as numbers.
  for (const char* v : {"9.6", "16", "10", "15.2"}) fs::create_directories(dir / v / "bin");
  const auto found = matching_folders((dir.path().string() + "/*/bin"));
  std::vector<std::string> versions;
  // A match is the "bin" folder itself, so the version is the name of its parent.
  for (const auto& f : found) versions.push_back(f.parent_path().filename().string());
  EXPECT_THAT(versions, ElementsAre("16", "15.2", "10", "9.6"));
}

TEST(DatabaseTools, SearchOrderAndMessages) {
  testing::TempDir dir;
  const fs::path bundled = dir / "db-tools" / "postgresql" / "bin" / "pg_dump";
  // Exits with 3 whatever it is asked, so the file exists and can be run but fails the trial
  // start.
  testing::write_text(bundled, "#!/bin/sh\nexit 3\n");
  fs::permissions(bundled, fs::perms::owner_all);
  // Both lookups answer with nothing, which keeps tools installed on this computer from changing
  // the outcome.
  ToolSearchPlaces nowhere{[](std::string_view) { return std::optional<std::string>(); },
                           [](std::string_view) { return std::vector<std::string>{}; }};
  // A bundled copy that does not start is not used, and the message says so.
  auto found = find_database_tool(DbEngine::Postgres, dir / "db-tools", false, nowhere);
  ASSERT_FALSE(found.has_value());
  EXPECT_THAT(found.error().text(), HasSubstr("cannot start on this computer"));

  const fs::path other = dir / "other" / "pg_dump";
  testing::write_text(other, "#!/bin/sh\necho 'pg_dump (PostgreSQL) 15.4'\n");
  fs::permissions(other, fs::perms::owner_all);
  ToolSearchPlaces on_path = nowhere;
  // Answers for PATH alone; the folder lookup copied from nowhere stays empty, so a hit can only
  // come from PATH.
  on_path.env = [&](std::string_view name) {
    return name == "PATH" ? std::optional<std::string>((dir / "other").string()) : std::nullopt;
  };
  // The broken bundled copy is still in place: it must be passed over, not end the search with its
  // error.
  found = find_database_tool(DbEngine::Postgres, dir / "db-tools", false, on_path);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, other);
  EXPECT_EQ(probe_tool_version(other), "pg_dump 15.4");

  // With no bundled folder at all the message is "not found", in contrast to the "cannot start" of
  // the first search.
  found = find_database_tool(DbEngine::Mongodb, std::nullopt, false, nowhere);
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().text(),
            "mongodump (MongoDB) was not found. Reinstall Quelt Secure Data, "
            "or install the MongoDB client tools on "
            "this computer.");
}

TEST(DatabaseTools, VersionWordsAndCleanLines) {
  // The first version-like word wins, so the package version in the brackets is not taken. In the
  // next line the leading "v" is dropped.
  EXPECT_EQ(version_word("pg_dump (PostgreSQL) 15.18 (Debian 15.18-0+deb12u1)"), "15.18");
  EXPECT_EQ(version_word("mongodump version: v100.9.4"), "100.9.4");
  EXPECT_EQ(version_word("no version here"), std::nullopt);
  // The program name and the severity are cut off. Lines that give no reason for a failure, such
  // as warnings, blanks and the password file notice, yield nothing.
  EXPECT_EQ(clean_tool_line("pg_dump: error: connection failed"), "connection failed");
  EXPECT_EQ(clean_tool_line("mysqldump: [Warning] Using a password on the command line"), std::nullopt);
  EXPECT_EQ(clean_tool_line("   "), std::nullopt);
  EXPECT_EQ(clean_tool_line("password retrieved from file \"/home/u/sync-run/pgpass-x\""), std::nullopt);
}

// ---- tool runs
// ------------------------------------------------------------------------------------

ProcessSpec tool_shell(const std::string& script) {
  // Starts from database_tool_command instead of an empty spec, so what it sets up for a dump tool
  // holds for the script as well.
  ProcessSpec spec = database_tool_command("/bin/sh");
  spec.args = {"-c", script};
  return spec;
}

TEST(DatabaseToolRun, StreamsOutputThroughGzip) {
  testing::TempDir dir;
  const fs::path out = dir / "db.sql.gz";
  // About 3 MiB in many pieces, so that the stream crosses the read buffer
  // often.
  auto run = run_database_tool(tool_shell("i=0; while [ $i -lt 30000 ]; do echo \"INSERT INTO t VALUES ($i, "
                                     "'row row row row row row row row row row row row');\"; "
                                     "i=$((i+1)); done; echo done >&2"),
                               std::chrono::seconds(120), ToolOutput{out, true}, {});
  ASSERT_TRUE(run.has_value());
  EXPECT_TRUE(run->success);
  EXPECT_EQ(file_mode_of(out), 0600u);
  const std::string text = gunzip(out);
  // run->written counts the bytes before compression, so it must equal the size of the unpacked
  // text.
  EXPECT_EQ(text.size(), run->written);
  // The first and the last row together show that nothing is lost at either end, and that the
  // "done" sent to standard error did not get into the dump.
  EXPECT_THAT(text, ::testing::StartsWith("INSERT INTO t VALUES (0, "));
  EXPECT_THAT(text, ::testing::EndsWith("INSERT INTO t VALUES (29999, 'row row row "
                                        "row row row row row row row row row');\n"));
  // Such repetitive rows shrink far below a fifth; a file stored without compression would fail
  // here.
  EXPECT_LT(fs::file_size(out), run->written / 5);
}

// A tool that writes its dump file itself (pg_dump's "--file=", mongodump's "--archive=") finds it
// made owner-only and empty before it starts; a link in the file's place is refused before the
// tool runs, and what the link points at is left alone.
TEST(DatabaseToolRun, ToolWritesAFileMadeOwnerOnlyFirst) {
  struct Case {
    const char* name;
    // What lies at the dump's path before the run: nothing, a stale world-readable file of an
    // earlier try, or a link to another file.
    enum class Before { Nothing, StaleFile, Link } before;
    // Whether the script ran at all, seen by the marker file it touches before anything else.
    bool started;
  };
  for (const Case& c : {Case{"fresh", Case::Before::Nothing, true}, Case{"stale", Case::Before::StaleFile, true},
                        Case{"link", Case::Before::Link, false}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path out = dir / "db.dump";
    const fs::path other = dir / "other";
    const fs::path started = dir / "started";
    if (c.before == Case::Before::StaleFile) {
      testing::write_text(out, "old dump");
      fs::permissions(out, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                               fs::perms::others_read);
    } else if (c.before == Case::Before::Link) {
      testing::write_text(other, "someone else's");
      fs::create_symlink(other, out);
    }
    // The tool appends, so that a file not emptied for it shows.
    auto run = run_database_tool(
        tool_shell(fmt::format("touch '{0}'; m=$(stat -c %a '{1}'); s=$(stat -c %s '{1}'); "
                               "[ \"$m $s\" = '600 0' ] || {{ echo \"found $m $s\" >&2; exit 3; }}; "
                               "printf 'new dump' >> '{1}'",
                               started.string(), out.string())),
        std::chrono::seconds(60), ToolOutput{out, false, true}, {});
    // A refused output file is reported as a run without success, not as an error value, so this
    // holds for the link too.
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(fs::exists(started), c.started);
    if (c.started) {
      // On a wrong mode or size the script exits with 3 and names what it found, for example
      // "found 644 8" for an untouched stale file.
      EXPECT_TRUE(run->success) << dump_tool_failure_text("Dumping", *run);
      EXPECT_EQ(testing::read_text(out), "new dump");
      EXPECT_EQ(file_mode_of(out), 0600u);
      // Only bytes streamed through the runner are counted, and here the tool wrote its file on
      // its own.
      EXPECT_EQ(run->written, 0u);
      EXPECT_EQ(run->output, "");
    } else {
      EXPECT_FALSE(run->success);
      EXPECT_THAT(dump_tool_failure_text("Dumping sales", *run),
                  ::testing::StartsWith("Dumping sales failed: could not write the dump: "));
      EXPECT_EQ(testing::read_text(other), "someone else's");
    }
  }
}

TEST(DatabaseToolRun, FailureKeepsLastLineAndEnvironmentIsClean) {
  ::setenv("PGPASSWORD", "leaked", 1);
  ::setenv("MYSQL_PWD", "leaked", 1);
  // With no ToolOutput given, standard output is collected in run->output. The script counts
  // variables starting with PG or MYSQL, two of which were just set in this process.
  auto run = run_database_tool(tool_shell("env | grep -ci -e '^PG' -e '^MYSQL' ; echo "
                                     "'pg_dump: error: first' >&2; "
                                     "echo 'pg_dump: error: last words' >&2; exit 2"),
                               std::chrono::seconds(60), std::nullopt, {});
  ::unsetenv("PGPASSWORD");
  ::unsetenv("MYSQL_PWD");
  ASSERT_TRUE(run.has_value());
  EXPECT_FALSE(run->success);
  EXPECT_EQ(run->exit_code, 2);
  // grep -c prints its count even when nothing matches, so the single line "0" proves that neither
  // variable was passed on.
  EXPECT_EQ(nonempty_lines(run->output), std::vector<std::string>{"0"});
  // Of the two error lines the later one is reported, without its "pg_dump: error:" prefix.
  EXPECT_EQ(dump_tool_failure_text("Dumping sales", *run), "Dumping sales failed: last words");
}

TEST(DatabaseToolRun, CancelEndsTheWholeGroup) {
  testing::TempDir dir;
  const fs::path pid_file = dir / "child.pid";
  std::stop_source stop;
  // Declared after the path and the stop source it uses, so it is joined before they are
  // destroyed.
  std::jthread canceller([&] {
    // Waits up to 60 seconds (6000 times 10 ms) for the child to exist; a cancel before that would
    // not show whether children are ended too.
    for (int i = 0; i < 6000 && !fs::exists(pid_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop.request_stop();
  });
  // The child's id is renamed into place whole: the cancel may come at any moment after.
  auto run = run_database_tool(tool_shell("sleep 600 & echo $! > " + pid_file.string() + ".part; mv " + pid_file.string() +
                                     ".part " + pid_file.string() + "; wait"),
                               std::chrono::seconds(900), ToolOutput{dir / "x.sql.gz", true}, stop.get_token());
  ASSERT_TRUE(run.has_value());
  EXPECT_TRUE(run->cancelled);
  EXPECT_FALSE(run->success);
  EXPECT_EQ(dump_tool_failure_text("Dumping sales", *run), "Dumping sales was cancelled.");
  const int child = std::stoi(testing::read_text(pid_file));
  bool gone = false;
  // The child may take a moment to disappear, so it gets up to 10 seconds.
  for (int i = 0; i < 1000 && !gone; ++i) {
    // Signal 0 delivers nothing and only tells whether the process exists. A killed child that
    // nobody has collected yet still exists as a zombie, state Z in /proc, and counts as gone.
    gone = ::kill(child, 0) != 0 ||
           testing::read_text(fmt::format("/proc/{}/stat", child)).find(") Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "the tool's child survived the cancel";
}

}  // namespace
}  // namespace quelt::engines

// Database plans through the real program's channel against the PostgreSQL and
// MariaDB servers of scripts/servers.sh: the connection check in every TLS mode
// (the test CA trusted through SSL_CERT_FILE, a wrong host name refused), dumps
// of several databases (one named "-...", two whose safe names collide) to a
// folder and to the gateway, `keep`, and a cancel while pg_dump waits on a
// lock. Every dump is restored by the vendor's own tool into a new database and
// compared with its source by row count and a checksum of the rows; no password
// is seen in any process's command line or environment, nor in the program's
// logs.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "records/backup/plan_store.hpp"
#include "support/eventually.hpp"
#include "support/proc_stats.hpp"
#include "support/program.hpp"
#include "support/s3_env.hpp"
#include "support/temp_dir.hpp"

namespace quelt::testing {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace records;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kWait = 180s;

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

#define REQUIRE_DB_SERVER(variable)                                                            \
  if (env_text(variable).empty()) {                                                            \
    if (::quelt::testing::servers_required()) FAIL() << variable << " is not set";             \
    GTEST_SKIP() << variable << " is not set: scripts/servers.sh starts the database servers"; \
  }

std::string random_tag() {
  std::random_device rd;
  return fmt::format("{:06x}", rd() & 0xFFFFFF);
}

// Single quotes for a POSIX shell.
std::string sh_quote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

struct ShellResult {
  int status = -1;
  std::string output;
};

// Runs `command` under /bin/sh with standard error joined to the output.
ShellResult shell(const std::string& command) {
  ShellResult result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  result.status = ::pclose(pipe);
  return result;
}

// Watches the command lines and environments of a process and all its
// descendants (the program and the tools it runs) for `secret` while it lives.
class SecretWatch {
 public:
  SecretWatch(std::string secret, pid_t root) : secret_(std::move(secret)), root_(root) {
    thread_ = std::thread([this] {
      while (!stop_) {
        scan();
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  ~SecretWatch() { finish(); }
  // Where the secret was seen ("" when nowhere).
  std::string finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return seen_;
  }

 private:
  void scan() {
    for (const pid_t pid : process_tree(root_)) {
      for (const char* file : {"cmdline", "environ"}) {
        const std::string text = proc_text(pid, file);
        if (text.find(secret_) != std::string::npos) {
          std::lock_guard lock(mutex_);
          seen_ = fmt::format("/proc/{}/{}: {}", pid, file, text.substr(0, 120));
        }
      }
    }
  }
  std::string secret_;
  pid_t root_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::string seen_;
  std::thread thread_;
};

// The live pg_dump processes whose command line names `database`.
std::vector<pid_t> pg_dumps_of(const std::string& database) {
  std::vector<pid_t> out;
  for (const pid_t pid : processes_with_cmdline_containing(database)) {
    if (proc_text(pid, "comm") == "pg_dump\n") out.push_back(pid);
  }
  return out;
}

// The PostgreSQL server of the tests and its tools, with a private password
// file.
struct Postgres {
  std::string host = env_text("PG_HOST");
  std::string port = env_text("PG_PORT");
  std::string tls_host = env_text("PG_TLS_HOST");
  std::string user = env_text("PG_USER");
  std::string password = env_text("PG_PASSWORD");
  std::string ca_file = env_text("PG_CA_FILE");
  fs::path bin = env_text("PG_BIN");
  fs::path pgpass;

  explicit Postgres(const fs::path& folder) : pgpass(folder / "pgpass") {
    write_text(pgpass, fmt::format("*:*:*:{}:{}\n", user, password));
    fs::permissions(pgpass, fs::perms::owner_read | fs::perms::owner_write);
  }
  std::string prefix(const std::string& tool) const {
    return fmt::format("PGPASSFILE={} PGSSLMODE=disable {} -h {} -p {} -U {}", sh_quote(pgpass.string()),
                       sh_quote((bin / tool).string()), host, port, user);
  }
  static std::string dbname(const std::string& database) {
    std::string escaped;
    for (const char c : database) {
      if (c == '\'' || c == '\\') escaped += '\\';
      escaped += c;
    }
    return sh_quote(fmt::format("--dbname=dbname='{}'", escaped));
  }
  ShellResult sql(const std::string& database, const std::string& statements) const {
    return shell(fmt::format("printf '%s\\n' {} | {} -X -q -A -t -v ON_ERROR_STOP=1 {}", sh_quote(statements),
                             prefix("psql"), dbname(database)));
  }
  // Row count and checksum of table t.
  std::string digest(const std::string& database) const {
    return sql(database,
               "SELECT count(*) || ' ' || md5(coalesce(string_agg(id "
               "|| ':' || v, ',' ORDER BY id), '')) FROM t;")
        .output;
  }
  void create(const std::string& database, int rows) const {
    const auto made = sql("postgres", fmt::format("CREATE DATABASE \"{}\";", database));
    ASSERT_EQ(made.status, 0) << made.output;
    const auto filled = sql(database, fmt::format("CREATE TABLE t (id int PRIMARY KEY, v text); INSERT INTO t "
                                                  "SELECT i, md5('{}' || i) FROM generate_series(1, {}) i;",
                                                  database, rows));
    ASSERT_EQ(filled.status, 0) << filled.output;
  }
  void drop(const std::string& database) const {
    sql("postgres", fmt::format("DROP DATABASE IF EXISTS \"{}\" WITH (FORCE);", database));
  }
  // Restores a custom-format dump into a new database and answers its digest.
  std::string restored_digest(const fs::path& dump, const std::string& database) const {
    drop(database);
    sql("postgres", fmt::format("CREATE DATABASE \"{}\";", database));
    const auto restored = shell(fmt::format("{} --no-owner --exit-on-error {} {}", prefix("pg_restore"),
                                            dbname(database), sh_quote(dump.string())));
    EXPECT_EQ(restored.status, 0) << restored.output;
    std::string digest = this->digest(database);
    drop(database);
    return digest;
  }
};

// The MariaDB server of the tests and its client, with a private option file.
struct Mariadb {
  std::string host = env_text("MARIADB_HOST");
  std::string port = env_text("MARIADB_PORT");
  std::string tls_host = env_text("MARIADB_TLS_HOST");
  std::string user = env_text("MARIADB_USER");
  std::string password = env_text("MARIADB_PASSWORD");
  std::string ca_file = env_text("MARIADB_CA_FILE");
  fs::path options;

  explicit Mariadb(const fs::path& folder) : options(folder / "my.cnf") {
    write_text(options, fmt::format("[client]\nhost={}\nport={}\nprotocol="
                                    "TCP\nuser={}\npassword=\"{}\"\n",
                                    host, port, user, password));
    fs::permissions(options, fs::perms::owner_read | fs::perms::owner_write);
  }
  ShellResult run(const std::string& input, const std::string& database = "") const {
    return shell(fmt::format("printf '%s\\n' {} | mariadb --defaults-extra-file={} -N -B {}", sh_quote(input),
                             sh_quote(options.string()), database.empty() ? "" : "-D " + sh_quote(database)));
  }
  std::string digest(const std::string& database) const {
    return run("SELECT CONCAT(COUNT(*), ' ', MD5(COALESCE(GROUP_CONCAT(id, "
               "':', v ORDER BY id SEPARATOR ','), ''))) "
               "FROM t;",
               database)
        .output;
  }
  void create(const std::string& database, int rows) const {
    const auto made =
        run(fmt::format("SET SESSION group_concat_max_len = 100000000; CREATE "
                        "DATABASE `{0}`; USE `{0}`; CREATE TABLE t (id INT PRIMARY "
                        "KEY, v VARCHAR(64)); INSERT INTO t SELECT seq, "
                        "MD5(CONCAT('{0}', seq)) FROM seq_1_to_{1};",
                        database, rows));
    ASSERT_EQ(made.status, 0) << made.output;
  }
  void drop(const std::string& database) const { run(fmt::format("DROP DATABASE IF EXISTS `{}`;", database)); }
  // Restores a gzip SQL dump (it creates its own database) and answers its
  // digest.
  std::string restored_digest(const fs::path& dump, const std::string& database) const {
    drop(database);
    const auto restored = shell(fmt::format("gzip -dc {} | mariadb --defaults-extra-file={}", sh_quote(dump.string()),
                                            sh_quote(options.string())));
    EXPECT_EQ(restored.status, 0) << restored.output;
    return digest(database);
  }
};

Json spec_json(const PlanSpec& spec) { return Json::parse(write_compact(spec).value()); }

DatabaseSource source_of(DbEngine engine, const std::string& host, const std::string& port, const std::string& user,
                         TlsMode tls) {
  DatabaseSource source{};
  source.engine = engine;
  source.host = host;
  source.port = static_cast<std::uint16_t>(std::stoi(port));
  source.user = user;
  source.tls = tls;
  return source;
}

PlanSpec database_plan(const std::string& name, DatabaseSource source, Place destination, std::uint32_t keep) {
  PlanSpec spec;
  spec.name = name;
  spec.source = std::move(source);
  Target target;
  target.destination = std::move(destination);
  target.schedule = IntervalSchedule{600};
  target.keep = keep;
  spec.targets.push_back(target);
  return spec;
}

// The dump files of one database folder at a local destination, in name order.
std::vector<fs::path> dumps_in(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) files.push_back(entry.path());
  std::ranges::sort(files);
  return files;
}

// The files left in the program's staging folder (where dumps are made).
std::vector<fs::path> staged_files(const TestProgram& program) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(program.data_dir() / "staging", ec)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  return files;
}

// The private option and password files left in the program's "sync-run"
// folder.
std::vector<fs::path> option_files_left(const TestProgram& program) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(program.data_dir() / "sync-run", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("pgpass-") || name.starts_with("mysql-") || name.starts_with("mongo-")) {
      files.push_back(entry.path());
    }
  }
  return files;
}

// Every log file of the program's home.
std::string logs_text(const fs::path& home) {
  std::string text;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(home, ec)) {
    if (entry.is_regular_file() && entry.path().string().find("log") != std::string::npos)
      text += read_text(entry.path());
  }
  return text;
}

class DatabasePlans : public ::testing::Test {
 protected:
  TestProgram& start(std::map<std::string, std::string> env = {}) {
    env.emplace("QUELT_TEST_SYNC_FIRST_PASS_MS", "600000");
    env.emplace("QUELT_TEST_SYNC_PAUSE_MS", "200");
    program_ = std::make_unique<TestProgram>(QUELT_DATA_SYNCTEST_EXECUTABLE, std::move(env));
    program_->start();
    return *program_;
  }
  TestProgram& program() { return *program_; }

  CommandReply check(const DatabaseSource& source, const std::string& secret) {
    return program_->call(
        "sync_check_database",
        {{"source", Json::parse(write_compact(source).value())}, {"secret", secret}, {"jobId", nullptr}}, 60s);
  }
  std::string save(const PlanSpec& spec, const std::string& secret) {
    return program_->call_ok("sync_save_job",
                             {{"id", nullptr}, {"spec", spec_json(spec)}, {"sourceSecret", secret}})["id"];
  }
  Json run_and_wait(const std::string& id) {
    program_->call_ok("sync_run_job", {{"id", id}, {"targetId", nullptr}});
    Json last;
    eventually([&] {
      const Json runs = program_->call_ok("sync_list_history", {{"jobId", id}});
      if (runs.empty() || runs[0]["status"] == "running") return false;
      last = runs[0];
      return true;
    }, kWait);
    return last;
  }
  // Waits until the wall clock's second changes, so that two runs get distinct
  // stamps.
  static void next_second() {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    eventually([&] {
      return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()) >
             now;
    }, kWait);
  }

  TempDir dir_;
  std::unique_ptr<TestProgram> program_;
};

// ---- the connection check
// ---------------------------------------------------------------------------

TEST_F(DatabasePlans, PostgresCheckInEveryTlsMode) {
  REQUIRE_DB_SERVER("PG_HOST");
  Postgres pg(dir_.path());
  const std::string name = "qd_check_" + random_tag();
  pg.create(name, 3);
  start({{"SSL_CERT_FILE", pg.ca_file}});
  for (const TlsMode mode : {TlsMode::Off, TlsMode::Prefer, TlsMode::Require}) {
    const auto reply = check(source_of(DbEngine::Postgres, pg.host, pg.port, pg.user, mode), pg.password);
    ASSERT_TRUE(reply.ok()) << static_cast<int>(mode) << ": " << reply.error();
    EXPECT_THAT(reply.body["version"].get<std::string>(), HasSubstr("PostgreSQL 15"));
    EXPECT_THAT(reply.body["databases"], ::testing::Contains(name));
    EXPECT_THAT(reply.body["tool"].get<std::string>(), ::testing::StartsWith("pg_dump 15"));
  }
  // "verify": the test CA and the name in the certificate pass; the address
  // does not.
  EXPECT_TRUE(check(source_of(DbEngine::Postgres, pg.tls_host, pg.port, pg.user, TlsMode::Verify), pg.password).ok());
  const auto wrong_host = check(source_of(DbEngine::Postgres, pg.host, pg.port, pg.user, TlsMode::Verify), pg.password);
  ASSERT_FALSE(wrong_host.ok());
  EXPECT_THAT(wrong_host.error(), HasSubstr("does not match host name"));
  const auto wrong_password =
      check(source_of(DbEngine::Postgres, pg.host, pg.port, pg.user, TlsMode::Require), "not-the-password");
  ASSERT_FALSE(wrong_password.ok());
  EXPECT_THAT(wrong_password.error(), HasSubstr("password authentication failed"));
  const auto line_break = check(source_of(DbEngine::Postgres, pg.host, pg.port, pg.user, TlsMode::Require), "a\nb");
  EXPECT_EQ(line_break.error(),
            "The database password cannot contain line breaks or other control "
            "characters. Enter it again.");
  pg.drop(name);
}

TEST_F(DatabasePlans, MariadbCheckInEveryTlsMode) {
  REQUIRE_DB_SERVER("MARIADB_HOST");
  Mariadb db(dir_.path());
  const std::string name = "qd_check_" + random_tag();
  db.create(name, 3);
  start({{"SSL_CERT_FILE", db.ca_file}});
  for (const TlsMode mode : {TlsMode::Off, TlsMode::Prefer, TlsMode::Require}) {
    const auto reply = check(source_of(DbEngine::Mysql, db.host, db.port, db.user, mode), db.password);
    ASSERT_TRUE(reply.ok()) << static_cast<int>(mode) << ": " << reply.error();
    EXPECT_THAT(reply.body["version"].get<std::string>(), ::testing::StartsWith("MariaDB 10.11"));
    EXPECT_THAT(reply.body["databases"], ::testing::Contains(name));
    EXPECT_THAT(reply.body["databases"], Not(::testing::Contains("mysql")));
  }
  EXPECT_TRUE(check(source_of(DbEngine::Mysql, db.tls_host, db.port, db.user, TlsMode::Verify), db.password).ok());
  const auto wrong_host = check(source_of(DbEngine::Mysql, db.host, db.port, db.user, TlsMode::Verify), db.password);
  ASSERT_FALSE(wrong_host.ok());
  EXPECT_THAT(wrong_host.error(), ::testing::StartsWith("Connecting to MySQL failed: "));
  const auto wrong_password = check(source_of(DbEngine::Mysql, db.host, db.port, db.user, TlsMode::Require), "nope");
  ASSERT_FALSE(wrong_password.ok());
  EXPECT_THAT(wrong_password.error(), HasSubstr("Access denied"));
  db.drop(name);
}

// ---- plans
// -------------------------------------------------------------------------------------------

// Four databases, one named "-..." and two whose safe names collide, dumped
// three times to a folder with `keep` 2: each database's folder holds its two
// newest dumps, each restores to the rows of its source, and the password never
// shows in a process or a log.
TEST_F(DatabasePlans, PostgresPlanDumpsKeepsAndRestores) {
  REQUIRE_DB_SERVER("PG_HOST");
  Postgres pg(dir_.path());
  const std::string tag = random_tag();
  const std::vector<std::string> databases{"qd_sales_" + tag, "-qd_dash_" + tag, "qd:x_" + tag, "qd*x_" + tag};
  for (std::size_t i = 0; i < databases.size(); ++i) pg.create(databases[i], 200 + static_cast<int>(i) * 37);
  const fs::path destination = dir_ / "dumps";
  fs::create_directories(destination);
  start();
  auto source = source_of(DbEngine::Postgres, pg.host, pg.port, pg.user, TlsMode::Require);
  source.databases = databases;
  const std::string id = save(database_plan("Postgres", source, LocalPlace{destination.string()}, 2), pg.password);

  SecretWatch watch(pg.password, program().pid());
  for (int round = 0; round < 3; ++round) {
    if (round > 0) next_second();
    const Json run = run_and_wait(id);
    ASSERT_EQ(run["status"], "completed") << run.dump();
    EXPECT_THAT(run["message"].get<std::string>(), HasSubstr("Dumped 4 database(s)"));
    EXPECT_THAT(run["message"].get<std::string>(), HasSubstr("Verified."));
    if (round == 2) {
      EXPECT_THAT(run["message"].get<std::string>(), HasSubstr("Removed 4 old dump(s), keeping the newest 2"));
    }
  }
  EXPECT_EQ(watch.finish(), "");

  const std::vector<std::string> folders{"qd_sales_" + tag, "-qd_dash_" + tag, "qd_x_" + tag, "qd_x_" + tag + "-2"};
  for (std::size_t i = 0; i < databases.size(); ++i) {
    const auto files = dumps_in(destination / folders[i]);
    ASSERT_EQ(files.size(), 2u) << folders[i];
    EXPECT_THAT(files.back().filename().string(), ::testing::EndsWith("Z.dump"));
    EXPECT_EQ(pg.restored_digest(files.back(), "qd_restored_" + tag), pg.digest(databases[i])) << databases[i];
  }
  EXPECT_THAT(logs_text(program().home()), Not(HasSubstr(pg.password)));
  EXPECT_THAT(option_files_left(program()), ::testing::IsEmpty());
  for (const auto& d : databases) pg.drop(d);
}

// An encrypted database plan keeps its dumps in a restic snapshot: the dump restores the
// database, and nothing of the run stays in the staging folder.
TEST_F(DatabasePlans, PostgresEncryptedPlanRestoresFromItsSnapshot) {
  REQUIRE_DB_SERVER("PG_HOST");
  Postgres pg(dir_.path());
  const std::string database = "qd_vault_" + random_tag();
  pg.create(database, 150);
  const fs::path repository = dir_ / "vault";
  fs::create_directories(repository);
  start();
  auto source = source_of(DbEngine::Postgres, pg.host, pg.port, pg.user, TlsMode::Require);
  source.databases = {database};
  PlanSpec spec = database_plan("Vault", source, LocalPlace{repository.string()}, 0);
  spec.targets[0].engine = Engine::Encrypted;
  spec.targets[0].schedule = ManualSchedule{};
  const std::string id = save(spec, pg.password);

  SecretWatch watch(pg.password, program().pid());
  const Json run = run_and_wait(id);
  ASSERT_EQ(run["status"], "completed") << run.dump();
  EXPECT_EQ(watch.finish(), "");
  EXPECT_THAT(staged_files(program()), ::testing::IsEmpty());

  const Json repositories = program().call_ok("backup_list_repositories");
  ASSERT_EQ(repositories.size(), 1u) << repositories.dump();
  const std::string repository_id = repositories[0].at("id");
  const Json snapshots = program().call_ok("backup_list_snapshots", {{"repositoryId", repository_id}}, 120s);
  ASSERT_EQ(snapshots.size(), 1u) << snapshots.dump();
  const fs::path restored = dir_ / "restored";
  const std::string restore_id = program().call_ok(
      "backup_restore_snapshot", {{"request",
                                   {{"repository_id", repository_id},
                                    {"snapshot_id", snapshots[0].at("id")},
                                    {"root", nullptr},
                                    {"target", restored.string()}}}});
  Json restore;
  eventually([&] {
    for (const auto& record : program().call_ok("sync_list_history", {{"jobId", nullptr}})) {
      if (record.at("id") == restore_id && record.at("status") != "running") {
        restore = record;
        return true;
      }
    }
    return false;
  }, kWait);
  ASSERT_EQ(restore["status"], "completed") << restore.dump();
  std::vector<fs::path> dumps;
  for (const auto& entry : fs::recursive_directory_iterator(restored)) {
    if (entry.is_regular_file() && entry.path().extension() == ".dump") dumps.push_back(entry.path());
  }
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(pg.restored_digest(dumps[0], "qd_restored_" + database), pg.digest(database));
  EXPECT_THAT(option_files_left(program()), ::testing::IsEmpty());
  pg.drop(database);
}

// Every user database of the server when the plan names none is covered by the
// check; here a MariaDB plan names two (one "-..."), to a bucket of the
// gateway, restored from the objects.
TEST_F(DatabasePlans, MariadbPlanToTheGatewayRestores) {
  REQUIRE_DB_SERVER("MARIADB_HOST");
  std::optional<S3Env> env;
  QUELT_LOAD_S3_ENV(env);
  Mariadb db(dir_.path());
  const std::string tag = random_tag();
  const std::vector<std::string> databases{"qd_shop_" + tag, "-qd_dash_" + tag};
  for (std::size_t i = 0; i < databases.size(); ++i) db.create(databases[i], 300 + static_cast<int>(i) * 11);
  auto client = *s3::S3Client::create({env->endpoint, env->region, true, env->main_user});
  const std::string bucket = unique_bucket_name("dbplan");
  ASSERT_TRUE(client->create_bucket({bucket, std::nullopt, std::nullopt, std::nullopt}));
  BucketCleanup cleanup{*env, bucket};

  start();
  const std::string profile = program().call_ok("add_profile", {{"profile", gateway_profile_json("Gateway")}}).at("id");
  auto source = source_of(DbEngine::Mysql, db.host, db.port, db.user, TlsMode::Require);
  source.databases = databases;
  const std::string id = save(database_plan("MariaDB", source, QueltPlace{profile, bucket, "db/"}, 14), db.password);
  SecretWatch watch(db.password, program().pid());
  const Json run = run_and_wait(id);
  EXPECT_EQ(watch.finish(), "");
  ASSERT_EQ(run["status"], "completed") << run.dump();
  EXPECT_THAT(run["message"].get<std::string>(), HasSubstr("Dumped 2 database(s)"));

  for (const auto& database : databases) {
    s3::ListObjectsV2Request list;
    list.bucket = bucket;
    list.prefix = "db/" + database + "/";
    auto listed = client->list_objects_v2(list);
    ASSERT_TRUE(listed) << database;
    ASSERT_EQ(listed->contents.size(), 1u) << database;
    const std::string key = listed->contents[0].key.value_or("");
    EXPECT_THAT(key, ::testing::EndsWith("Z.sql.gz"));
    s3::GetObjectRequest get;
    get.bucket = bucket;
    get.key = key;
    auto object = client->get_object(get);
    ASSERT_TRUE(object);
    const fs::path local = dir_ / "restore.sql.gz";
    std::ofstream(local, std::ios::binary) << object->body.read_all(1 << 30).value_or("");
    const std::string expected = db.digest(database);
    db.drop(database);
    EXPECT_EQ(db.restored_digest(local, database), expected) << database;
  }
  EXPECT_THAT(logs_text(program().home()), Not(HasSubstr(db.password)));
  for (const auto& d : databases) db.drop(d);
}

// A cancel while pg_dump waits for a table that another session holds locked:
// the run ends cancelled, no pg_dump is left, and nothing reached the
// destination.
TEST_F(DatabasePlans, CancelDuringADumpEndsTheTool) {
  REQUIRE_DB_SERVER("PG_HOST");
  Postgres pg(dir_.path());
  const std::string name = "qd_locked_" + random_tag();
  pg.create(name, 50);
  const fs::path destination = dir_ / "dumps";
  fs::create_directories(destination);
  // The lock holder: a psql session kept open on its standard input.
  FILE* holder =
      ::popen(fmt::format("{} -X -q {} >/dev/null 2>&1", pg.prefix("psql"), Postgres::dbname(name)).c_str(), "w");
  ASSERT_NE(holder, nullptr);
  std::fputs("BEGIN; LOCK TABLE t IN ACCESS EXCLUSIVE MODE;\n", holder);
  std::fflush(holder);

  start();
  auto source = source_of(DbEngine::Postgres, pg.host, pg.port, pg.user, TlsMode::Off);
  source.databases = {name};
  const std::string id = save(database_plan("Locked", source, LocalPlace{destination.string()}, 2), pg.password);
  program().call_ok("sync_run_job", {{"id", id}, {"targetId", nullptr}});
  const auto dumping = [&] { return !pg_dumps_of(name).empty(); };
  ASSERT_TRUE(eventually(dumping, kWait)) << "pg_dump did not start";
  program().call_ok("sync_cancel_run", {{"id", id}});
  Json last;
  ASSERT_TRUE(eventually([&] {
    const Json runs = program().call_ok("sync_list_history", {{"jobId", id}});
    if (runs.empty() || runs[0]["status"] == "running") return false;
    last = runs[0];
    return true;
  }, kWait));
  EXPECT_EQ(last["status"], "cancelled") << last.dump();
  EXPECT_TRUE(eventually([&] { return !dumping(); }, 30s)) << "pg_dump survived the cancel";
  EXPECT_TRUE(dumps_in(destination / name).empty());
  EXPECT_THAT(staged_files(program()), ::testing::IsEmpty());
  EXPECT_THAT(option_files_left(program()), ::testing::IsEmpty());
  std::fputs("ROLLBACK;\n\\q\n", holder);
  ::pclose(holder);
  pg.drop(name);
}

// A plan whose second database is gone fails at it: the first database's
// finished dump is removed with the partial one, and nothing reaches the
// destination.
TEST_F(DatabasePlans, FailedDumpLeavesNothing) {
  REQUIRE_DB_SERVER("MARIADB_HOST");
  Mariadb db(dir_.path());
  const std::string tag = random_tag();
  const std::string present = "qd_present_" + tag;
  const std::string missing = "qd_missing_" + tag;
  db.create(present, 40);
  const fs::path destination = dir_ / "dumps";
  fs::create_directories(destination);
  start();
  auto source = source_of(DbEngine::Mysql, db.host, db.port, db.user, TlsMode::Off);
  source.databases = {present, missing};
  const std::string id = save(database_plan("Gone", source, LocalPlace{destination.string()}, 2), db.password);
  const Json run = run_and_wait(id);
  EXPECT_EQ(run["status"], "failed") << run.dump();
  EXPECT_THAT(run["message"].get<std::string>(), HasSubstr("Dumping " + missing + " failed: "));
  EXPECT_THAT(run["message"].get<std::string>(), Not(HasSubstr(db.password)));
  EXPECT_TRUE(fs::is_empty(destination));
  EXPECT_THAT(staged_files(program()), ::testing::IsEmpty());
  EXPECT_THAT(option_files_left(program()), ::testing::IsEmpty());
  db.drop(present);
}

// MongoDB has no server or tools in Debian: a stand-in for mongodump (a script
// in the folder that QUELT_DBTOOLS_DIR names) checks the arguments it gets,
// reads the password from its "--config" file, refuses one in its environment,
// and writes a gzip archive naming what it dumped.
TEST_F(DatabasePlans, MongoPlanThroughAStandInTool) {
  const fs::path tools = dir_ / "tools";
  const fs::path tool = tools / "mongodb" / "bin" / "mongodump";
  write_text(tool, R"SH(#!/bin/sh
# Stands in for MongoDB's mongodump: checks the arguments of a database plan's dump.
[ "$1" = "--version" ] && { echo "mongodump version: 100.9.4"; exit 0; }
env | grep -q 'mongo-secret' && { echo "the password is in the environment" >&2; exit 3; }
[ "$1" = "--host=127.0.0.1" ] && [ "$2" = "--port=27017" ] && [ "$3" = "--username=backup" ] &&
  [ "$4" = "--authenticationDatabase=admin" ] || { echo "unexpected connection: $*" >&2; exit 2; }
case "$5" in --config=*) config="${5#--config=}" ;; *) echo "no config: $*" >&2; exit 2 ;; esac
[ "$(cat "$config")" = 'password: "mongo-secret"' ] || { echo "wrong config" >&2; exit 2; }
[ "$(stat -c %a "$config")" = 600 ] || { echo "config not owner-only" >&2; exit 2; }
case "$6" in --archive=*) archive="${6#--archive=}" ;; *) echo "no archive: $*" >&2; exit 2 ;; esac
[ "$7" = "--gzip" ] && [ "$8" = "--quiet" ] || { echo "unexpected flags: $*" >&2; exit 2; }
db="${9:-every database}"
printf 'archive of %s\n' "$db" | gzip -c > "$archive"
)SH");
  fs::permissions(tool, fs::perms::owner_all);
  const fs::path destination = dir_ / "dumps";
  fs::create_directories(destination);
  start({{"QUELT_DBTOOLS_DIR", tools.string()}});

  auto source = source_of(DbEngine::Mongodb, "127.0.0.1", "27017", "backup", TlsMode::Off);
  const std::string all = save(database_plan("Mongo all", source, LocalPlace{destination.string()}, 3), "mongo-secret");
  const Json run = run_and_wait(all);
  ASSERT_EQ(run["status"], "completed") << run.dump();
  EXPECT_THAT(run["message"].get<std::string>(), HasSubstr("Dumped 1 database(s)"));
  EXPECT_THAT(run["message"].get<std::string>(), HasSubstr("mongodump 100.9.4"));
  auto files = dumps_in(destination / "all");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_THAT(files[0].filename().string(), ::testing::EndsWith("Z.archive.gz"));
  EXPECT_EQ(shell("gzip -dc " + sh_quote(files[0].string())).output, "archive of every database\n");

  source.databases = {"shop", "-odd"};
  const std::string named =
      save(database_plan("Mongo named", source, LocalPlace{destination.string()}, 3), "mongo-secret");
  const Json second = run_and_wait(named);
  ASSERT_EQ(second["status"], "completed") << second.dump();
  files = dumps_in(destination / "-odd");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(shell("gzip -dc " + sh_quote(files[0].string())).output, "archive of --db=-odd\n");

  // The stand-in's refusal reaches the run's message.
  source.user = "someone";
  const std::string refused =
      save(database_plan("Mongo refused", source, LocalPlace{destination.string()}, 3), "mongo-secret");
  const Json failed = run_and_wait(refused);
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_THAT(failed["message"].get<std::string>(), HasSubstr("Dumping shop failed: unexpected connection"));
}

}  // namespace
}  // namespace quelt::testing

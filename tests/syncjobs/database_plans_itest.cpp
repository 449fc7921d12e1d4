// Database plans through the real program's channel against the PostgreSQL and
// MariaDB servers of scripts/servers.sh: the connection check in every TLS mode
// (the test CA trusted through SSL_CERT_FILE, a wrong host name refused), dumps
// of several databases (one named "-...", two whose safe names collide) to a
// folder and to the gateway, `keep`, a cancel and a kill while pg_dump waits on
// a lock (its dump file, made owner-only for it, begun), and a failed dump of
// either server leaving nothing behind. Every dump is restored by the vendor's
// own tool into a new database and compared with its source by row count and a
// checksum of the rows; no password is seen in any process's command line or
// environment, nor in the program's logs.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "records/backup/plan_store.hpp"
#include "support/eventually.hpp"
#include "support/proc_stats.hpp"
#include "support/program.hpp"
#include "support/s3_env.hpp"
#include "support/tds_stand_in.hpp"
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

using quelt::testing::env_text;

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

// Stands between a client and one of the test servers and hides the server's TLS, which the test
// servers otherwise always offer: MariaDB's greeting loses its CLIENT_SSL flag, and PostgreSQL's
// SSLRequest (or GSSENCRequest) is answered "N" by the relay itself; everything else passes
// through unchanged. To a client it is the same server without TLS.
class TlsHidingRelay {
 public:
  enum class Kind { Mariadb, Postgres };
  TlsHidingRelay(Kind kind, const std::string& upstream_port)
      : kind_(kind), upstream_(static_cast<std::uint16_t>(std::stoi(upstream_port))) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        std::lock_guard lock(mutex_);
        sockets_.push_back(client);
        relays_.emplace_back([this, client] { relay(client); });
      }
    });
  }
  ~TlsHidingRelay() {
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (const int s : sockets_) ::shutdown(s, SHUT_RDWR);
    }
    for (auto& t : relays_) t.join();
    for (const int s : sockets_) ::close(s);
    ::close(fd_);
  }
  [[nodiscard]] std::string port() const { return std::to_string(port_); }

 private:
  static bool read_exact(int fd, char* into, std::size_t size) {
    for (std::size_t got = 0; got < size;) {
      const auto n = ::recv(fd, into + got, size - got, 0);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }
  static bool send_all(int fd, const char* data, std::size_t size) {
    return ::send(fd, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
  }
  void relay(int client) {
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    {
      std::lock_guard lock(mutex_);
      sockets_.push_back(server);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(upstream_);
    if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    if (kind_ == Kind::Mariadb) {
      char header[4];
      if (!read_exact(server, header, 4)) return;
      const std::size_t length = static_cast<std::uint8_t>(header[0]) | (static_cast<std::uint8_t>(header[1]) << 8) |
                                 (static_cast<std::uint8_t>(header[2]) << 16);
      std::string greeting(length, '\0');
      if (!read_exact(server, greeting.data(), length)) return;
      // Protocol version, the server's version text, thread id, scramble, filler, then the low
      // half of the capability flags, where CLIENT_SSL is 0x0800.
      const std::size_t flags = greeting.find('\0', 1) + 1 + 4 + 8 + 1;
      if (flags + 1 < greeting.size()) greeting[flags + 1] = static_cast<char>(greeting[flags + 1] & ~0x08);
      if (!send_all(client, header, 4) || !send_all(client, greeting.data(), greeting.size())) return;
    } else {
      for (;;) {
        unsigned char request[8];
        if (!read_exact(client, reinterpret_cast<char*>(request), 8)) return;
        const std::uint32_t length = (request[0] << 24) | (request[1] << 16) | (request[2] << 8) | request[3];
        const std::uint32_t code = (request[4] << 24) | (request[5] << 16) | (request[6] << 8) | request[7];
        if (length == 8 && (code == 80877103 || code == 80877104)) {
          if (!send_all(client, "N", 1)) return;
          continue;
        }
        if (!send_all(server, reinterpret_cast<char*>(request), 8)) return;
        break;
      }
    }
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    char buffer[65536];
    while (::poll(fds, 2, -1) > 0) {
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        const auto n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
        if (n <= 0 || !send_all(fds[1 - i].fd, buffer, static_cast<std::size_t>(n))) {
          ::shutdown(client, SHUT_RDWR);
          ::shutdown(server, SHUT_RDWR);
          return;
        }
      }
    }
  }

  Kind kind_;
  std::uint16_t upstream_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<int> sockets_;
  std::vector<std::thread> relays_;
  std::thread acceptor_;
};

// The live pg_dump processes whose command line names `database`.
std::vector<pid_t> pg_dumps_of(const std::string& database) {
  std::vector<pid_t> out;
  for (const pid_t pid : processes_with_cmdline_containing(database)) {
    if (proc_text(pid, "comm") == "pg_dump\n") out.push_back(pid);
  }
  return out;
}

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

// A database server of the tests as scripts/servers.sh names it in the environment under one
// prefix ("PG" gives PG_HOST, PG_PORT, ...): where it listens, the host name its certificate
// holds, its account and the CA that signed it; and, through the vendor's own client, the
// databases of the tests, each with one table "t".
struct DatabaseServer {
  DatabaseServer(DbEngine engine, const std::string& prefix)
      : engine(engine),
        host(env_text((prefix + "_HOST").c_str())),
        port(env_text((prefix + "_PORT").c_str())),
        tls_host(env_text((prefix + "_TLS_HOST").c_str())),
        user(env_text((prefix + "_USER").c_str())),
        password(env_text((prefix + "_PASSWORD").c_str())),
        ca_file(env_text((prefix + "_CA_FILE").c_str())) {}
  DatabaseServer(const DatabaseServer&) = delete;
  DatabaseServer& operator=(const DatabaseServer&) = delete;
  virtual ~DatabaseServer() = default;

  // A plan's source for the server's account at `address` (by default its host) in `tls` mode.
  [[nodiscard]] DatabaseSource source(TlsMode tls, const std::string& address = "") const {
    return source_of(engine, address.empty() ? host : address, port, user, tls);
  }
  // Row count and checksum of table t.
  [[nodiscard]] virtual std::string digest(const std::string& database) const = 0;
  // A database whose table t holds `rows` rows.
  virtual void create(const std::string& database, int rows) const = 0;
  virtual void drop(const std::string& database) const = 0;
  // Restores a plan's dump as `database` and answers its digest.
  [[nodiscard]] virtual std::string restored_digest(const fs::path& dump, const std::string& database) const = 0;

  DbEngine engine;
  std::string host;
  std::string port;
  std::string tls_host;
  std::string user;
  std::string password;
  std::string ca_file;
};

// The PostgreSQL server of the tests and its tools, with a private password file.
struct Postgres : DatabaseServer {
  fs::path bin = env_text("PG_BIN");
  fs::path pgpass;

  explicit Postgres(const fs::path& folder) : DatabaseServer(DbEngine::Postgres, "PG"), pgpass(folder / "pgpass") {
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
  std::string digest(const std::string& database) const override {
    return sql(database,
               "SELECT count(*) || ' ' || md5(coalesce(string_agg(id "
               "|| ':' || v, ',' ORDER BY id), '')) FROM t;")
        .output;
  }
  void create(const std::string& database, int rows) const override {
    const auto made = sql("postgres", fmt::format("CREATE DATABASE \"{}\";", database));
    ASSERT_EQ(made.status, 0) << made.output;
    const auto filled = sql(database, fmt::format("CREATE TABLE t (id int PRIMARY KEY, v text); INSERT INTO t "
                                                  "SELECT i, md5('{}' || i) FROM generate_series(1, {}) i;",
                                                  database, rows));
    ASSERT_EQ(filled.status, 0) << filled.output;
  }
  void drop(const std::string& database) const override {
    sql("postgres", fmt::format("DROP DATABASE IF EXISTS \"{}\" WITH (FORCE);", database));
  }
  // A custom-format dump, restored into a new database that is dropped again.
  std::string restored_digest(const fs::path& dump, const std::string& database) const override {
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
struct Mariadb : DatabaseServer {
  fs::path options;

  explicit Mariadb(const fs::path& folder) : DatabaseServer(DbEngine::Mysql, "MARIADB"), options(folder / "my.cnf") {
    write_text(options, fmt::format("[client]\nhost={}\nport={}\nprotocol="
                                    "TCP\nuser={}\npassword=\"{}\"\n",
                                    host, port, user, password));
    fs::permissions(options, fs::perms::owner_read | fs::perms::owner_write);
  }
  ShellResult run(const std::string& input, const std::string& database = "") const {
    return shell(fmt::format("printf '%s\\n' {} | mariadb --defaults-extra-file={} -N -B {}", sh_quote(input),
                             sh_quote(options.string()), database.empty() ? "" : "-D " + sh_quote(database)));
  }
  std::string digest(const std::string& database) const override {
    return run("SELECT CONCAT(COUNT(*), ' ', MD5(COALESCE(GROUP_CONCAT(id, "
               "':', v ORDER BY id SEPARATOR ','), ''))) "
               "FROM t;",
               database)
        .output;
  }
  void create(const std::string& database, int rows) const override {
    const auto made =
        run(fmt::format("SET SESSION group_concat_max_len = 100000000; CREATE "
                        "DATABASE `{0}`; USE `{0}`; CREATE TABLE t (id INT PRIMARY "
                        "KEY, v VARCHAR(64)); INSERT INTO t SELECT seq, "
                        "MD5(CONCAT('{0}', seq)) FROM seq_1_to_{1};",
                        database, rows));
    ASSERT_EQ(made.status, 0) << made.output;
  }
  void drop(const std::string& database) const override {
    run(fmt::format("DROP DATABASE IF EXISTS `{}`;", database));
  }
  // A gzip SQL dump, which creates its own database.
  std::string restored_digest(const fs::path& dump, const std::string& database) const override {
    drop(database);
    const auto restored = shell(fmt::format("gzip -dc {} | mariadb --defaults-extra-file={}", sh_quote(dump.string()),
                                            sh_quote(options.string())));
    EXPECT_EQ(restored.status, 0) << restored.output;
    return digest(database);
  }
};

Json spec_json(const PlanSpec& spec) { return Json::parse(write_compact(spec).value()); }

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

// The first line of the program's logs that holds `needle` (waited for, since the lines of a
// finished run may still be on their way to the file); "" when none came.
std::string log_line(const fs::path& home, const std::string& needle) {
  std::string line;
  eventually([&] {
    const std::string text = logs_text(home);
    const auto at = text.find(needle);
    if (at == std::string::npos) return false;
    const auto start = text.rfind('\n', at);
    line = text.substr(start == std::string::npos ? 0 : start + 1, text.find('\n', at) - (start + 1));
    return true;
  }, 20s);
  return line;
}

void write_script(const fs::path& path, const std::string& text) {
  write_text(path, text);
  fs::permissions(path, fs::perms::owner_all);
}

// Table "t" of a database held locked by a psql session kept open on its standard input, so that
// a pg_dump of it waits with its dump begun; released when dropped at the latest.
class TableLock {
 public:
  TableLock(const Postgres& pg, const std::string& database)
      : holder_(::popen(fmt::format("{} -X -q {} >/dev/null 2>&1", pg.prefix("psql"), Postgres::dbname(database)).c_str(),
                        "w")) {
    if (holder_ == nullptr) throw std::runtime_error("psql could not be started");
    std::fputs("BEGIN; LOCK TABLE t IN ACCESS EXCLUSIVE MODE;\n", holder_);
    std::fflush(holder_);
  }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
  ~TableLock() { release(); }
  void release() {
    if (holder_ == nullptr) return;
    std::fputs("ROLLBACK;\n\\q\n", holder_);
    ::pclose(std::exchange(holder_, nullptr));
  }

 private:
  FILE* holder_;
};

// A database of 50 rows whose table another session holds locked, so that a run's pg_dump of it
// waits with its dump begun, and the folder "dumps" for its plan.
struct LockedDatabase {
  LockedDatabase(const Postgres& pg, const std::string& database, const fs::path& folder)
      : name((pg.create(database, 50), database)), destination(folder / "dumps"), lock(pg, name) {
    fs::create_directories(destination);
  }
  std::string name;
  fs::path destination;
  TableLock lock;
};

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
  // The plan's newest run once it has ended; null when it did not end within `limit`.
  Json finished_run(const std::string& id, std::chrono::seconds limit = kWait) {
    Json last;
    eventually([&] {
      const Json runs = program_->call_ok("sync_list_history", {{"jobId", id}});
      if (runs.empty() || runs[0]["status"] == "running") return false;
      last = runs[0];
      return true;
    }, limit);
    return last;
  }
  Json run_and_wait(const std::string& id) {
    program_->call_ok("sync_run_job", {{"id", id}, {"targetId", nullptr}});
    return finished_run(id);
  }
  // Starts the program and a run of a plan (keep 2) of `database` into `destination`; answers
  // the plan's id.
  std::string start_run_of(const Postgres& pg, const std::string& database, const fs::path& destination,
                           const std::string& plan) {
    start();
    auto source = pg.source(TlsMode::Off);
    source.databases = {database};
    const std::string id = save(database_plan(plan, source, LocalPlace{destination.string()}, 2), pg.password);
    program_->call_ok("sync_run_job", {{"id", id}, {"targetId", nullptr}});
    return id;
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

// One kind of database server of the tests, and what its connection check answers.
struct DatabaseKind {
  std::string name;
  // The variable that tells the server is running.
  const char* host_variable;
  std::function<std::unique_ptr<DatabaseServer>(const fs::path& folder)> server;
  ::testing::Matcher<std::string> version;
  ::testing::Matcher<std::string> tool;
  // A database of the server's own that the check never lists.
  std::string system_database;
  // The refusal of a certificate that names another host, and of a wrong password.
  ::testing::Matcher<std::string> wrong_host;
  ::testing::Matcher<std::string> wrong_password;
};

// The test's name says the kind.
void PrintTo(const DatabaseKind& kind, std::ostream* out) { *out << kind.name; }

class DatabaseCheck : public DatabasePlans, public ::testing::WithParamInterface<DatabaseKind> {};

// The check in every TLS mode: the test CA through SSL_CERT_FILE and the name in the certificate
// pass "verify", the server's address does not; a wrong password and one with a line break are
// refused; the check of a saved plan's source, sent without a password, signs in with the plan's.
TEST_P(DatabaseCheck, InEveryTlsMode) {
  const DatabaseKind& kind = GetParam();
  REQUIRE_DB_SERVER(kind.host_variable);
  const auto server = kind.server(dir_.path());
  const std::string name = "qd_check_" + random_tag();
  server->create(name, 3);
  start({{"SSL_CERT_FILE", server->ca_file}});
  for (const TlsMode mode : {TlsMode::Off, TlsMode::Prefer, TlsMode::Require}) {
    const auto reply = check(server->source(mode), server->password);
    ASSERT_TRUE(reply.ok()) << static_cast<int>(mode) << ": " << reply.error();
    EXPECT_THAT(reply.body["version"].get<std::string>(), kind.version);
    EXPECT_THAT(reply.body["databases"], ::testing::Contains(name));
    EXPECT_THAT(reply.body["databases"], Not(::testing::Contains(kind.system_database)));
    EXPECT_THAT(reply.body["tool"].get<std::string>(), kind.tool);
  }
  const auto verified = check(server->source(TlsMode::Verify, server->tls_host), server->password);
  EXPECT_TRUE(verified.ok()) << verified.error();
  const auto wrong_host = check(server->source(TlsMode::Verify), server->password);
  ASSERT_FALSE(wrong_host.ok());
  EXPECT_THAT(wrong_host.error(), kind.wrong_host);
  const auto wrong_password = check(server->source(TlsMode::Require), "not-the-password");
  ASSERT_FALSE(wrong_password.ok());
  EXPECT_THAT(wrong_password.error(), kind.wrong_password);
  const auto line_break = check(server->source(TlsMode::Require), "a\nb");
  EXPECT_EQ(line_break.error(),
            "The database password cannot contain line breaks or other control "
            "characters. Enter it again.");
  const auto saved = server->source(TlsMode::Require);
  const std::string id = save(database_plan("Saved", saved, LocalPlace{dir_.path().string()}, 1), server->password);
  const Json source_json = Json::parse(write_compact(saved).value());
  const auto with_saved =
      program().call("sync_check_database", {{"source", source_json}, {"secret", ""}, {"jobId", id}}, 60s);
  ASSERT_TRUE(with_saved.ok()) << with_saved.error();
  EXPECT_THAT(with_saved.body["databases"], ::testing::Contains(name));
  EXPECT_FALSE(check(saved, "").ok());
  server->drop(name);
}

// The database servers of the tests.
const std::vector<DatabaseKind>& database_kinds() {
  static const std::vector<DatabaseKind> kinds{
      DatabaseKind{"postgres", "PG_HOST", [](const fs::path& folder) { return std::make_unique<Postgres>(folder); },
                   HasSubstr("PostgreSQL 15"), ::testing::StartsWith("pg_dump 15"), "template1",
                   HasSubstr("does not match host name"), HasSubstr("password authentication failed")},
      DatabaseKind{"mariadb", "MARIADB_HOST", [](const fs::path& folder) { return std::make_unique<Mariadb>(folder); },
                   ::testing::StartsWith("MariaDB 10.11"),
                   ::testing::AnyOf(::testing::StartsWith("mysqldump "), ::testing::StartsWith("mariadb-dump ")), "mysql",
                   ::testing::StartsWith("Connecting to MySQL failed: "), HasSubstr("Access denied")}};
  return kinds;
}

INSTANTIATE_TEST_SUITE_P(Servers, DatabaseCheck, ::testing::ValuesIn(database_kinds()),
                         [](const auto& info) { return info.param.name; });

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
  auto source = pg.source(TlsMode::Require);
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
  auto source = pg.source(TlsMode::Require);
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

// A MariaDB plan naming four databases (one "-...", two whose safe names collide) to a bucket of
// the gateway, while the program's user keeps a ~/.my.cnf that would send every MariaDB tool to
// another host and account without TLS and have it dump no rows: the plan's own option file is
// the only one read, so the dumps reach the test server with a checked certificate, the log says
// so, and every object restores the rows of its source.
TEST_F(DatabasePlans, MariadbPlanToTheGatewayRestores) {
  REQUIRE_DB_SERVER("MARIADB_HOST");
  std::optional<S3Env> env;
  QUELT_LOAD_S3_ENV(env);
  Mariadb db(dir_.path());
  const std::string tag = random_tag();
  const std::vector<std::string> databases{"qd_shop_" + tag, "-qd_dash_" + tag, "qd:y_" + tag, "qd*y_" + tag};
  const std::vector<std::string> folders{"qd_shop_" + tag, "-qd_dash_" + tag, "qd_y_" + tag, "qd_y_" + tag + "-2"};
  for (std::size_t i = 0; i < databases.size(); ++i) db.create(databases[i], 300 + static_cast<int>(i) * 11);
  auto client = *s3::S3Client::create({env->endpoint, env->region, true, env->main_user});
  const std::string bucket = unique_bucket_name("dbplan");
  ASSERT_TRUE(client->create_bucket({bucket, std::nullopt, std::nullopt, std::nullopt}));
  BucketCleanup cleanup{*env, bucket};

  start({{"SSL_CERT_FILE", db.ca_file}});
  write_text(program().home() / ".my.cnf",
             "[client]\nhost=no-such-host.invalid\nport=1\nuser=nobody\nskip-ssl\n"
             "[mysqldump]\nno-data\n[mariadb-dump]\nno-data\n");
  const std::string profile = program().call_ok("add_profile", {{"profile", gateway_profile_json("Gateway")}}).at("id");
  auto source = db.source(TlsMode::Verify, db.tls_host);
  source.databases = databases;
  const std::string id = save(database_plan("MariaDB", source, QueltPlace{profile, bucket, "db/"}, 14), db.password);
  SecretWatch watch(db.password, program().pid());
  const Json run = run_and_wait(id);
  EXPECT_EQ(watch.finish(), "");
  ASSERT_EQ(run["status"], "completed") << run.dump();
  EXPECT_THAT(run["message"].get<std::string>(), HasSubstr("Dumped 4 database(s)"));
  const std::string used = log_line(program().home(), "Dumping qd_shop_" + tag + " with ");
  EXPECT_THAT(used, HasSubstr("connected with TLS (TLSv1."));
  EXPECT_THAT(used, HasSubstr("certificate and host name checked"));

  for (std::size_t i = 0; i < databases.size(); ++i) {
    s3::ListObjectsV2Request list;
    list.bucket = bucket;
    list.prefix = "db/" + folders[i] + "/";
    auto listed = client->list_objects_v2(list);
    ASSERT_TRUE(listed) << folders[i];
    ASSERT_EQ(listed->contents.size(), 1u) << folders[i];
    const std::string key = listed->contents[0].key.value_or("");
    EXPECT_THAT(key, ::testing::EndsWith("Z.sql.gz"));
    s3::GetObjectRequest get;
    get.bucket = bucket;
    get.key = key;
    auto object = client->get_object(get);
    ASSERT_TRUE(object);
    const fs::path local = dir_ / "restore.sql.gz";
    std::ofstream(local, std::ios::binary) << object->body.read_all(1 << 30).value_or("");
    const std::string expected = db.digest(databases[i]);
    db.drop(databases[i]);
    EXPECT_EQ(db.restored_digest(local, databases[i]), expected) << databases[i];
  }
  EXPECT_THAT(logs_text(program().home()), Not(HasSubstr(db.password)));
  for (const auto& d : databases) db.drop(d);
}

// The run's log says how each dump reached its server, as it did: over TLS without a certificate
// check straight to the servers; through relays that hide the servers' TLS, "prefer" dumps
// without TLS and "require" dumps nothing (libpq refuses by itself; MariaDB's tools would go on
// without TLS, so the plan's probe connection refuses first, and the check says the same).
TEST_F(DatabasePlans, TheLogSaysHowEachDumpConnected) {
  REQUIRE_DB_SERVER("PG_HOST");
  REQUIRE_DB_SERVER("MARIADB_HOST");
  Postgres pg(dir_.path());
  Mariadb db(dir_.path());
  TlsHidingRelay pg_plain(TlsHidingRelay::Kind::Postgres, pg.port);
  TlsHidingRelay db_plain(TlsHidingRelay::Kind::Mariadb, db.port);
  const fs::path destination = dir_ / "dumps";
  fs::create_directories(destination);
  start();
  const std::string tag = random_tag();
  struct Case {
    const DatabaseServer& server;
    std::string port;
    TlsMode mode;
    std::string database;
    std::string logged;
    std::string failure;
  };
  const std::vector<Case> cases{
      {pg, pg.port, TlsMode::Require, "qd_tls_a_" + tag, "connected with TLS (TLSv1.", ""},
      {pg, pg_plain.port(), TlsMode::Prefer, "qd_tls_b_" + tag, "connected without TLS", ""},
      {pg, pg_plain.port(), TlsMode::Require, "qd_tls_c_" + tag, "", "server does not support SSL, but SSL was required"},
      {db, db.port, TlsMode::Require, "qd_tls_d_" + tag, "connected with TLS (TLSv1.", ""},
      {db, db_plain.port(), TlsMode::Prefer, "qd_tls_e_" + tag, "connected without TLS", ""},
      {db, db_plain.port(), TlsMode::Require, "qd_tls_f_" + tag, "",
       "Connecting to MySQL failed: TLS is required, but the server does not offer it"},
  };
  for (const auto& c : cases) {
    c.server.create(c.database, 20);
    auto source = source_of(c.server.engine, c.server.host, c.port, c.server.user, c.mode);
    if (c.server.engine == DbEngine::Mysql) {
      const auto checked = check(source, c.server.password);
      EXPECT_EQ(checked.ok() ? "" : checked.error(), c.failure) << c.database;
    }
    source.databases = {c.database};
    const Json run =
        run_and_wait(save(database_plan(c.database, source, LocalPlace{destination.string()}, 2), c.server.password));
    if (c.failure.empty()) {
      ASSERT_EQ(run["status"], "completed") << run.dump();
      const std::string line = log_line(program().home(), "Dumping " + c.database + " with ");
      EXPECT_THAT(line, HasSubstr(c.logged)) << c.database;
      if (c.logged.find("with TLS") != std::string::npos) {
        EXPECT_THAT(line, HasSubstr("certificate not checked"));
      }
    } else {
      EXPECT_EQ(run["status"], "failed") << run.dump();
      EXPECT_THAT(run["message"].get<std::string>(), HasSubstr(c.failure));
      EXPECT_TRUE(dumps_in(destination / c.database).empty()) << c.database;
    }
    c.server.drop(c.database);
  }
  // The MariaDB dump that "require" refused was never started.
  EXPECT_THAT(logs_text(program().home()), Not(HasSubstr("Dumping qd_tls_f_" + tag + " with ")));
}

// A copy that did not verify, or was cancelled while a dump was half written at the destination,
// takes its files off the destination again, says so in its record, and costs no older dump: with `keep` 2 the good dumps
// of the first and the last run stay, and neither the unverified file nor the cut one counted
// among the newest two. The engine is the real rclone behind a script with two switches of the
// test: "fail-check" has the check report a dump that does not match (as the check of a damaged
// copy does), "slow-copy" has the copy crawl at 4 KiB/s so that the cancel lands mid-file.
TEST_F(DatabasePlans, UnverifiedCopiesCostNoKeptDump) {
  REQUIRE_DB_SERVER("PG_HOST");
  Postgres pg(dir_.path());
  const std::string name = "qd_verify_" + random_tag();
  pg.create(name, 20000);
  const fs::path destination = dir_ / "dumps";
  fs::create_directories(destination);
  const fs::path engine = dir_ / "engine.sh";
  write_script(engine, fmt::format(R"SH(#!/bin/sh
# The real rclone; "fail-check" stands in for a check that finds a damaged copy, "slow-copy" slows
# the real copy down. The command may follow global options, so every argument is looked at.
for a in "$@"; do
  if [ "$a" = check ] && [ -f '{0}/fail-check' ]; then
    echo '{{"level":"error","msg":"sizes differ","object":"dump"}}' >&2
    exit 1
  fi
  if [ "$a" = copy ] && [ -f '{0}/slow-copy' ]; then exec /usr/bin/rclone "$@" --bwlimit 4k; fi
done
exec /usr/bin/rclone "$@"
)SH",
                                   dir_.path().string()));
  start({{"QUELT_RCLONE", engine.string()}});
  auto source = pg.source(TlsMode::Off);
  source.databases = {name};
  const std::string id = save(database_plan("Verify", source, LocalPlace{destination.string()}, 2), pg.password);
  const auto files = [&] { return dumps_in(destination / name); };

  ASSERT_EQ(run_and_wait(id)["status"], "completed");
  const auto first = files();
  ASSERT_EQ(first.size(), 1u);

  write_text(dir_ / "fail-check", "");
  next_second();
  const Json unverified = run_and_wait(id);
  EXPECT_EQ(unverified["status"], "warning") << unverified.dump();
  EXPECT_THAT(unverified["message"].get<std::string>(),
              HasSubstr("Some dumps did not match after copying; they are made again next run."));
  // The record says the copied file is gone again, not only that it was copied.
  EXPECT_THAT(unverified["message"].get<std::string>(),
              HasSubstr("Removed this run's 1 unverified dump(s) from "));
  EXPECT_EQ(files(), first);
  fs::remove(dir_ / "fail-check");

  write_text(dir_ / "slow-copy", "");
  next_second();
  program().call_ok("sync_run_job", {{"id", id}, {"targetId", nullptr}});
  ASSERT_TRUE(eventually([&] { return files().size() == 2; }, kWait)) << "the copy did not begin";
  program().call_ok("sync_cancel_run", {{"id", id}});
  const Json cancelled = finished_run(id);
  ASSERT_FALSE(cancelled.is_null()) << "the run did not end";
  EXPECT_EQ(cancelled["status"], "cancelled") << cancelled.dump();
  EXPECT_EQ(cancelled["message"], "Cancelled while copying the dumps.");
  EXPECT_EQ(files(), first);
  fs::remove(dir_ / "slow-copy");

  next_second();
  const Json last = run_and_wait(id);
  ASSERT_EQ(last["status"], "completed") << last.dump();
  EXPECT_THAT(last["message"].get<std::string>(), Not(HasSubstr("Removed")));
  const auto kept = files();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept.front(), first.front());
  EXPECT_EQ(pg.restored_digest(kept.front(), "qd_restored_" + name), pg.digest(name));
  pg.drop(name);
}

// A plan that names no database dumps every database the server lists for its account (here one
// granted two databases), without the system schemas; once the server lists a name holding a
// control character, the plan refuses to run rather than carry it into file names and messages.
TEST_F(DatabasePlans, MariadbPlanOfEveryDatabaseItsAccountSees) {
  REQUIRE_DB_SERVER("MARIADB_HOST");
  Mariadb db(dir_.path());
  const std::string tag = random_tag();
  const std::string account = "qd_u_" + tag;
  const std::string password = "pw-" + tag + "-of-the-account";
  const std::vector<std::string> databases{"qd_all_a_" + tag, "qd_all_b_" + tag};
  const std::string odd = "qd_bad\x01" + tag;
  for (std::size_t i = 0; i < databases.size(); ++i) db.create(databases[i], 40 + static_cast<int>(i) * 3);
  const auto grant = [&](const std::string& database) {
    const auto granted = db.run(fmt::format("GRANT ALL ON `{}`.* TO '{}'@'127.0.0.1';", database, account));
    ASSERT_EQ(granted.status, 0) << granted.output;
  };
  ASSERT_EQ(db.run(fmt::format("CREATE USER '{}'@'127.0.0.1' IDENTIFIED BY '{}';", account, password)).status, 0);
  for (const auto& d : databases) grant(d);
  const fs::path destination = dir_ / "dumps";
  fs::create_directories(destination);
  start();
  const auto source = source_of(DbEngine::Mysql, db.host, db.port, account, TlsMode::Require);
  const std::string id = save(database_plan("Every", source, LocalPlace{destination.string()}, 3), password);
  const Json run = run_and_wait(id);
  ASSERT_EQ(run["status"], "completed") << run.dump();
  EXPECT_THAT(run["message"].get<std::string>(), HasSubstr("Dumped 2 database(s)"));
  std::set<std::string> folders;
  for (const auto& entry : fs::directory_iterator(destination)) folders.insert(entry.path().filename().string());
  EXPECT_EQ(folders, (std::set<std::string>{databases[0], databases[1]}));
  const auto files = dumps_in(destination / databases[1]);
  ASSERT_EQ(files.size(), 1u);
  const std::string expected = db.digest(databases[1]);
  db.drop(databases[1]);
  EXPECT_EQ(db.restored_digest(files[0], databases[1]), expected);

  ASSERT_EQ(db.run(fmt::format("CREATE DATABASE `{}`;", odd)).status, 0);
  grant(odd);
  next_second();
  const Json refused = run_and_wait(id);
  EXPECT_EQ(refused["status"], "failed");
  EXPECT_EQ(refused["message"], "The server lists a database whose name cannot be backed up safely (qd_bad?" + tag +
                                    "). Name the databases to back up in the plan.");
  db.run(fmt::format("DROP USER '{}'@'127.0.0.1';", account));
  for (const auto& d : databases) db.drop(d);
  db.drop(odd);
}

// A pg_dump too old for the server ends with "server version mismatch": the dump is made again
// with the pg_dump that PATH or the install folders offer (Debian's, of PostgreSQL 15), and the
// run names that one. The old pg_dump is a stand-in in the tools folder that answers as a
// PostgreSQL 9.6 pg_dump does in front of a newer server.
TEST_F(DatabasePlans, PostgresDumpRetriesWithANewerPgDump) {
  REQUIRE_DB_SERVER("PG_HOST");
  Postgres pg(dir_.path());
  const std::string name = "qd_mismatch_" + random_tag();
  pg.create(name, 60);
  const fs::path tools = dir_ / "tools";
  write_script(tools / "postgresql" / "bin" / "pg_dump", R"SH(#!/bin/sh
# Stands in for the pg_dump of PostgreSQL 9.6 in front of a newer server.
[ "$1" = "--version" ] && { echo "pg_dump (PostgreSQL) 9.6.24"; exit 0; }
echo "pg_dump: server version: 15.10; pg_dump version: 9.6.24" >&2
echo "pg_dump: error: aborting because of server version mismatch" >&2
exit 1
)SH");
  const fs::path destination = dir_ / "dumps";
  fs::create_directories(destination);
  start({{"QUELT_DBTOOLS_DIR", tools.string()}});
  auto source = pg.source(TlsMode::Require);
  source.databases = {name};
  const Json run =
      run_and_wait(save(database_plan("Mismatch", source, LocalPlace{destination.string()}, 2), pg.password));
  ASSERT_EQ(run["status"], "completed") << run.dump();
  EXPECT_THAT(run["message"].get<std::string>(), HasSubstr(", pg_dump 15."));
  const auto files = dumps_in(destination / name);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(pg.restored_digest(files[0], "qd_restored_" + name), pg.digest(name));
  pg.drop(name);
}


// A cancel while pg_dump waits for a table that another session holds locked:
// the run ends cancelled, no pg_dump is left, and nothing reached the
// destination.
TEST_F(DatabasePlans, CancelDuringADumpEndsTheTool) {
  REQUIRE_DB_SERVER("PG_HOST");
  Postgres pg(dir_.path());
  LockedDatabase locked(pg, "qd_locked_" + random_tag(), dir_.path());
  const std::string& name = locked.name;
  const fs::path& destination = locked.destination;
  const std::string id = start_run_of(pg, name, destination, "Locked");
  const auto dumping = [&] { return !pg_dumps_of(name).empty(); };
  ASSERT_TRUE(eventually(dumping, kWait)) << "pg_dump did not start";
  program().call_ok("sync_cancel_run", {{"id", id}});
  const Json last = finished_run(id);
  ASSERT_FALSE(last.is_null()) << "the run did not end";
  EXPECT_EQ(last["status"], "cancelled") << last.dump();
  EXPECT_TRUE(eventually([&] { return !dumping(); }, 30s)) << "pg_dump survived the cancel";
  EXPECT_TRUE(dumps_in(destination / name).empty());
  EXPECT_THAT(staged_files(program()), ::testing::IsEmpty());
  EXPECT_THAT(option_files_left(program()), ::testing::IsEmpty());
  locked.lock.release();
  pg.drop(name);
}

// A kill of the program while pg_dump writes (it waits on a locked table, its dump file begun):
// the next start ends the dump tool and removes its partial dump from the staging folder, and
// the next run completes.
TEST_F(DatabasePlans, AKilledDumpIsGoneAfterTheNextStart) {
  REQUIRE_DB_SERVER("PG_HOST");
  Postgres pg(dir_.path());
  LockedDatabase locked(pg, "qd_killed_" + random_tag(), dir_.path());
  const std::string& name = locked.name;
  const fs::path& destination = locked.destination;
  const std::string id = start_run_of(pg, name, destination, "Killed");
  ASSERT_TRUE(eventually([&] { return !pg_dumps_of(name).empty() && !staged_files(program()).empty(); }, kWait))
      << "pg_dump did not begin its dump";
  // The file pg_dump writes itself is owner-only while it is written.
  for (const auto& file : staged_files(program())) {
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << file;
  }
  program().kill();
  ASSERT_THAT(staged_files(program()), Not(::testing::IsEmpty()));

  program().start();
  EXPECT_TRUE(eventually([&] { return pg_dumps_of(name).empty(); }, 30s)) << "the killed run's pg_dump survived";
  EXPECT_THAT(staged_files(program()), ::testing::IsEmpty());
  locked.lock.release();
  const Json next = run_and_wait(id);
  EXPECT_EQ(next["status"], "completed") << next.dump();
  EXPECT_EQ(dumps_in(destination / name).size(), 1u);
  EXPECT_THAT(staged_files(program()), ::testing::IsEmpty());
  pg.drop(name);
}

// Two destinations whose ids the plain safe form of a file name made one ("a/b", "a_b") dump
// side by side, each into a staging folder of its own; a "sync-run" replaced by a link to a
// folder anyone may write to is made the program's own again before the tools' password files
// go into it.
TEST_F(DatabasePlans, DestinationsNeverShareAWorkingFolder) {
  REQUIRE_DB_SERVER("PG_HOST");
  Postgres pg(dir_.path());
  const std::string name = "qd_apart_" + random_tag();
  pg.create(name, 20'000);
  start();
  auto source = pg.source(TlsMode::Off);
  source.databases = {name};
  PlanSpec spec = database_plan("Apart", source, LocalPlace{(dir_ / "one").string()}, 3);
  spec.targets.push_back(spec.targets[0]);
  spec.targets[1].destination = LocalPlace{(dir_ / "two").string()};
  spec.targets[0].id = "a/b";
  spec.targets[1].id = "a_b";
  for (const char* folder : {"one", "two"}) fs::create_directories(dir_ / folder);
  const std::string id = save(spec, pg.password);

  const fs::path open = dir_ / "open";
  fs::create_directories(open);
  fs::permissions(open, fs::perms::all);
  // Another user's, where the tests may give it away.
  if (::geteuid() == 0) ASSERT_EQ(::chown(open.c_str(), 65534, 65534), 0);
  const fs::path run_folder = program().data_dir() / "sync-run";
  fs::remove_all(run_folder);
  fs::create_symlink(open, run_folder);

  for (int round = 0; round < 2; ++round) {
    if (round > 0) next_second();
    const Json run_ids = program().call_ok("sync_run_job", {{"id", id}, {"targetId", nullptr}});
    ASSERT_EQ(run_ids.size(), 2u);
    for (const auto& run_id : run_ids) {
      Json record;
      ASSERT_TRUE(eventually([&] {
        for (const auto& r : program().call_ok("sync_list_history", {{"jobId", id}})) {
          if (r["id"] == run_id && r["status"] != "running") record = r;
        }
        return !record.is_null();
      }, kWait));
      EXPECT_EQ(record["status"], "completed") << record.dump();
    }
  }
  for (const char* folder : {"one", "two"}) EXPECT_EQ(dumps_in(dir_ / folder / name).size(), 2u) << folder;
  EXPECT_THAT(staged_files(program()), ::testing::IsEmpty());
  const auto status = fs::symlink_status(run_folder);
  EXPECT_TRUE(fs::is_directory(status));
  EXPECT_EQ(status.permissions() & fs::perms::all, fs::perms::owner_all);
  struct stat info {};
  ASSERT_EQ(::stat(run_folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, ::geteuid());
  EXPECT_TRUE(fs::is_empty(open));
  EXPECT_EQ(fs::status(open).permissions() & fs::perms::all, fs::perms::all);
  pg.drop(name);
}

class FailedDump : public DatabasePlans, public ::testing::WithParamInterface<DatabaseKind> {};

// A plan whose second database is gone fails at it, whether the tool writes its dump file itself
// (pg_dump) or this program writes the tool's output (mysqldump through gzip): the first
// database's finished dump is removed with the partial one, and nothing reaches the destination.
TEST_P(FailedDump, LeavesNothing) {
  const DatabaseKind& kind = GetParam();
  REQUIRE_DB_SERVER(kind.host_variable);
  const auto db = kind.server(dir_.path());
  const std::string tag = random_tag();
  const std::string present = "qd_present_" + tag;
  const std::string missing = "qd_missing_" + tag;
  db->create(present, 40);
  const fs::path destination = dir_ / "dumps";
  fs::create_directories(destination);
  start();
  auto source = db->source(TlsMode::Off);
  source.databases = {present, missing};
  const std::string id = save(database_plan("Gone", source, LocalPlace{destination.string()}, 2), db->password);
  const Json run = run_and_wait(id);
  EXPECT_EQ(run["status"], "failed") << run.dump();
  EXPECT_THAT(run["message"].get<std::string>(), HasSubstr("Dumping " + missing + " failed: "));
  EXPECT_THAT(run["message"].get<std::string>(), Not(HasSubstr(db->password)));
  EXPECT_TRUE(fs::is_empty(destination));
  EXPECT_THAT(staged_files(program()), ::testing::IsEmpty());
  EXPECT_THAT(option_files_left(program()), ::testing::IsEmpty());
  db->drop(present);
}

INSTANTIATE_TEST_SUITE_P(Servers, FailedDump, ::testing::ValuesIn(database_kinds()),
                         [](const auto& info) { return info.param.name; });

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
# The connection check: an archive of one collection of "admin" on standard output.
if [ "$6" = --db ]; then
  [ "$7" = admin ] && [ "$8" = --collection ] && [ "$9" = quelt_data_connection_check ] &&
    [ "${10}" = --archive ] && [ "${11}" = --quiet ] || { echo "unexpected check: $*" >&2; exit 2; }
  printf 'archive of the check'
  exit 0
fi
case "$6" in --archive=*) archive="${6#--archive=}" ;; *) echo "no archive: $*" >&2; exit 2 ;; esac
[ "$(stat -c %a "$archive")" = 600 ] || { echo "archive not made owner-only first" >&2; exit 2; }
[ "$7" = "--gzip" ] && [ "$8" = "--quiet" ] || { echo "unexpected flags: $*" >&2; exit 2; }
db="${9:-every database}"
printf 'archive of %s\n' "$db" | gzip -c > "$archive"
)SH");
  fs::permissions(tool, fs::perms::owner_all);
  const fs::path destination = dir_ / "dumps";
  fs::create_directories(destination);
  start({{"QUELT_DBTOOLS_DIR", tools.string()}});

  auto source = source_of(DbEngine::Mongodb, "127.0.0.1", "27017", "backup", TlsMode::Off);
  const auto checked = check(source, "mongo-secret");
  ASSERT_TRUE(checked.ok()) << checked.error();
  EXPECT_EQ(checked.body["version"], "MongoDB");
  EXPECT_EQ(checked.body["databases"], Json::array());
  EXPECT_EQ(checked.body["tool"], "mongodump 100.9.4");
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

  // The stand-in's refusal reaches the check's and the run's message.
  source.user = "someone";
  const auto refused_check = check(source, "mongo-secret");
  ASSERT_FALSE(refused_check.ok());
  EXPECT_THAT(refused_check.error(), ::testing::StartsWith("Connecting to MongoDB failed: unexpected connection: "));
  const std::string refused =
      save(database_plan("Mongo refused", source, LocalPlace{destination.string()}, 3), "mongo-secret");
  const Json failed = run_and_wait(refused);
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_THAT(failed["message"].get<std::string>(), HasSubstr("Dumping shop failed: unexpected connection"));
}

// SQL Server has no Debian package: a loopback stand-in (tests/support/tds_stand_in.hpp) signs
// the program in and answers its statements. The check reads the version and the databases from
// its rows. A plan naming no database backs up each listed one, first with compression, which the
// stand-in refuses as an Express edition does (1844), then without on the same connection; the
// stand-in writes each .bak where the statement says, as the server would, into the folder this
// computer prepared in the shared one: with the shared folder's group, its group rights and setgid
// bit, nothing for others. Then a backup the server reports written that this computer cannot
// read, and a cancel while the server is still backing up.
TEST_F(DatabasePlans, SqlServerPlanThroughAStandIn) {
  const fs::path share = dir_ / "share";
  fs::create_directories(share);
  ASSERT_EQ(::chmod(share.c_str(), 02770), 0);
  enum Behaviour { kWrites, kWritesNothing, kNeverAnswers };
  std::atomic<int> behaviour{kWrites};
  std::atomic<unsigned> folder_mode{0};
  TdsStandIn server({.accept_login = true, .batches = [&](const std::string& statement) -> TdsStandIn::Answer {
    if (statement.starts_with("SELECT CAST(SERVERPROPERTY('ProductVersion')")) {
      return {TdsStandIn::rows_tokens({"version", "edition", "major"},
                                      {{"16.0.1000.6", "Express Edition (64-bit)", "16"}})};
    }
    if (statement.starts_with("SELECT name FROM sys.databases")) {
      return {TdsStandIn::rows_tokens({"name"}, {{"shop"}, {"-odd"}})};
    }
    if (!statement.starts_with("BACKUP DATABASE [")) return {TdsStandIn::error_token(102, "Incorrect syntax.")};
    if (statement.find("COMPRESSION") != std::string::npos) {
      return {TdsStandIn::error_token(1844, "BACKUP DATABASE WITH COMPRESSION is not supported on Express Edition.") +
              TdsStandIn::error_token(3013, "BACKUP DATABASE is terminating abnormally.") +
              TdsStandIn::done_token(true)};
    }
    if (behaviour == kNeverAnswers) return {"", true};
    const auto from = statement.find("N'") + 2;
    const fs::path file = statement.substr(from, statement.find("' WITH") - from);
    struct stat folder {};
    ::stat(file.parent_path().c_str(), &folder);
    folder_mode = folder.st_mode & 07777;
    const std::string database = statement.substr(17, statement.find(']') - 17);
    if (behaviour == kWrites) write_text(file, "backup of " + database);
    return {TdsStandIn::done_token()};
  }});
  const fs::path destination = dir_ / "dumps";
  fs::create_directories(destination);
  start();
  DatabaseSource source =
      source_of(DbEngine::Sqlserver, "127.0.0.1", std::to_string(server.port()), "sa", TlsMode::Off);
  source.server_folder = share.string();

  const auto checked = check(source, "sa-password");
  ASSERT_TRUE(checked.ok()) << checked.error();
  EXPECT_EQ(checked.body["version"], "SQL Server 2022 Express Edition (16.0.1000.6)");
  EXPECT_EQ(checked.body["databases"], Json::array({"shop", "-odd"}));

  const std::string id = save(database_plan("SQL Server", source, LocalPlace{destination.string()}, 2), "sa-password");
  const Json run = run_and_wait(id);
  ASSERT_EQ(run["status"], "completed") << run.dump();
  EXPECT_THAT(run["message"].get<std::string>(), HasSubstr("Dumped 2 database(s) ("));
  for (const std::string database : {"shop", "-odd"}) {
    const auto files = dumps_in(destination / database);
    ASSERT_EQ(files.size(), 1u) << database;
    EXPECT_THAT(files[0].filename().string(), ::testing::EndsWith("Z.bak"));
    EXPECT_EQ(read_text(files[0]), "backup of " + database);
  }
  std::vector<std::string> backups;
  for (const auto& statement : server.statements()) {
    if (statement.starts_with("BACKUP")) backups.push_back(statement);
  }
  ASSERT_EQ(backups.size(), 4u);
  for (std::size_t i = 0; i < backups.size(); ++i) {
    const std::string database = i < 2 ? "shop" : "-odd";
    EXPECT_THAT(backups[i], ::testing::StartsWith("BACKUP DATABASE [" + database + "] TO DISK = N'" + share.string() +
                                                  "/quelt-data-"));
    EXPECT_THAT(backups[i], ::testing::EndsWith(fmt::format("/{}.bak' WITH COPY_ONLY, {}CHECKSUM, INIT, FORMAT",
                                                            database, i % 2 == 0 ? "COMPRESSION, " : "")));
  }
  EXPECT_EQ(folder_mode, 02770u);
  EXPECT_TRUE(fs::is_empty(share));

  behaviour = kWritesNothing;
  const Json unreadable = run_and_wait(id);
  EXPECT_EQ(unreadable["status"], "failed");
  const std::string message = unreadable["message"];
  EXPECT_THAT(message, ::testing::StartsWith("SQL Server wrote the backup of shop, but this computer cannot read " +
                                             share.string() + "/quelt-data-"));
  EXPECT_THAT(message, ::testing::EndsWith("/shop.bak. Check that both folders are the same."));
  EXPECT_TRUE(fs::is_empty(share));

  behaviour = kNeverAnswers;
  const auto asked = server.statements().size();
  program().call_ok("sync_run_job", {{"id", id}, {"targetId", nullptr}});
  ASSERT_TRUE(eventually([&] {
    const auto statements = server.statements();
    return statements.size() > asked + 3 && statements.back().find("COMPRESSION") == std::string::npos;
  }, kWait)) << "the backup did not start";
  program().call_ok("sync_cancel_run", {{"id", id}});
  const Json cancelled = finished_run(id, 30s);
  ASSERT_FALSE(cancelled.is_null()) << "the run did not end";
  EXPECT_EQ(cancelled["status"], "cancelled") << cancelled.dump();
  EXPECT_TRUE(fs::is_empty(share));
  EXPECT_EQ(dumps_in(destination / "shop").size(), 1u);
}

}  // namespace
}  // namespace quelt::testing

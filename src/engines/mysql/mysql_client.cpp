#include "engines/mysql/mysql_client.hpp"

#include <mysql.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "engines/dbtools/connection.hpp"

namespace quelt::engines {
namespace {

using records::TlsMode;

// Client errors of libmariadb are numbered from here; lower numbers are the server's answers.
constexpr unsigned kFirstClientError = 2000;
// A failure that took this close to the limit counts as a time-out.
constexpr auto kTimeoutSlack = std::chrono::seconds(1);

struct MysqlCloser {
  void operator()(MYSQL* mysql) const noexcept { mysql_close(mysql); }
};
using Connection = std::unique_ptr<MYSQL, MysqlCloser>;

struct ResultFree {
  void operator()(MYSQL_RES* result) const noexcept { mysql_free_result(result); }
};
using Result = std::unique_ptr<MYSQL_RES, ResultFree>;

void start_library() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Why an attempt or a query failed.
struct ClientFailure {
  std::string text;
  bool server_answer = false;
  bool timed_out = false;
  bool tls_not_offered = false;
};

ClientFailure failure_of(MYSQL* mysql, std::chrono::steady_clock::time_point started) {
  const unsigned number = mysql_errno(mysql);
  ClientFailure failure{std::string(trim_unicode_whitespace(mysql_error(mysql))), number < kFirstClientError, false};
  failure.timed_out = !failure.server_answer && std::chrono::steady_clock::now() - started >= kMysqlLimit - kTimeoutSlack;
  return failure;
}

std::expected<Connection, ClientFailure> connect(const MysqlConnectOptions& options) {
  start_library();
  Connection mysql(mysql_init(nullptr));
  if (!mysql) return std::unexpected(ClientFailure{"out of memory", false, false});
  const unsigned limit = static_cast<unsigned>(kMysqlLimit.count());
  mysql_optionsv(mysql.get(), MYSQL_OPT_CONNECT_TIMEOUT, &limit);
  mysql_optionsv(mysql.get(), MYSQL_OPT_READ_TIMEOUT, &limit);
  mysql_optionsv(mysql.get(), MYSQL_OPT_WRITE_TIMEOUT, &limit);
  // No option file of this computer changes what the check connects to.
  mysql_optionsv(mysql.get(), MYSQL_READ_DEFAULT_FILE, "/dev/null");
  // Always the host and port of the plan: "localhost" would otherwise mean the local socket.
  const unsigned tcp = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(mysql.get(), MYSQL_OPT_PROTOCOL, &tcp);
  if (options.tls) {
    const my_bool enforce = 1;
    const my_bool verify = options.tls->verify ? 1 : 0;
    mysql_optionsv(mysql.get(), MYSQL_OPT_SSL_ENFORCE, &enforce);
    mysql_optionsv(mysql.get(), MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
    if (options.tls->verify) mysql_optionsv(mysql.get(), MYSQL_OPT_SSL_CA, options.tls->ca_file.c_str());
  }
  const auto started = std::chrono::steady_clock::now();
  if (mysql_real_connect(mysql.get(), options.host.c_str(), options.user.c_str(),
                         options.password ? options.password->c_str() : nullptr, nullptr, options.port, nullptr,
                         CLIENT_REMEMBER_OPTIONS) == nullptr) {
    return std::unexpected(failure_of(mysql.get(), started));
  }
  // libmariadb goes on without TLS when the server offers none, whatever "enforce" says, unless
  // the certificate is checked.
  if (options.tls && options.tls->required && mysql_get_ssl_cipher(mysql.get()) == nullptr) {
    return std::unexpected(ClientFailure{std::string(kMysqlTlsNotOffered), false, false, true});
  }
  return mysql;
}

std::expected<std::vector<std::string>, ClientFailure> first_column(MYSQL* mysql, std::string_view statement) {
  const auto started = std::chrono::steady_clock::now();
  if (mysql_real_query(mysql, statement.data(), statement.size()) != 0) {
    return std::unexpected(failure_of(mysql, started));
  }
  Result result(mysql_store_result(mysql));
  if (!result) {
    if (mysql_errno(mysql) != 0) return std::unexpected(failure_of(mysql, started));
    return std::vector<std::string>{};
  }
  std::vector<std::string> values;
  while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
    const unsigned long* lengths = mysql_fetch_lengths(result.get());
    if (mysql_num_fields(result.get()) == 0 || row[0] == nullptr) {
      values.emplace_back();
    } else {
      values.emplace_back(to_utf8_lossy(std::string_view(row[0], lengths[0])));
    }
  }
  return values;
}

std::string connection_text(MYSQL* mysql, const std::optional<MysqlTls>& tls) {
  const char* cipher = mysql_get_ssl_cipher(mysql);
  if (cipher == nullptr) return tool_connection_text(false, "", false);
  const char* version = nullptr;
  mariadb_get_infov(mysql, MARIADB_CONNECTION_TLS_VERSION, &version);
  const std::string details = version ? fmt::format("{}, {}", version, cipher) : std::string(cipher);
  return tool_connection_text(true, details, tls && tls->verify);
}

struct Connected {
  Connection connection;
  std::string text;
};

// The attempts of the source's TLS mode until one connects; the failure text otherwise.
std::expected<Connected, ClientFailure> connect_by_mode(const records::DatabaseSource& source,
                                                        const std::optional<std::string>& password) {
  ClientFailure last;
  for (const auto& tls : mysql_attempts(source.tls)) {
    auto attempt = connect(mysql_connect_options(source, password, tls));
    if (attempt) {
      std::string text = connection_text(attempt->get(), tls);
      return Connected{std::move(*attempt), std::move(text)};
    }
    last = std::move(attempt.error());
    if (last.timed_out) {
      last.text = fmt::format("no answer within {} seconds", kMysqlLimit.count());
      break;
    }
    if (last.server_answer) break;
  }
  last.text = fmt::format("Connecting to MySQL failed: {}", last.text);
  return std::unexpected(std::move(last));
}

}  // namespace

std::optional<MysqlTls> mysql_tls_options(TlsMode mode) {
  switch (mode) {
    case TlsMode::Off:
      return std::nullopt;
    case TlsMode::Prefer:
      return MysqlTls{};
    case TlsMode::Require:
      return MysqlTls{false, {}, true};
    case TlsMode::Verify:
      return MysqlTls{true, trusted_roots_file(), true};
  }
  return std::nullopt;
}

MysqlConnectOptions mysql_connect_options(const records::DatabaseSource& source,
                                          const std::optional<std::string>& password, std::optional<MysqlTls> tls) {
  MysqlConnectOptions options;
  options.host = std::string(trim_unicode_whitespace(source.host));
  options.port = source.port == 0 ? 3306 : source.port;
  options.user = std::string(trim_unicode_whitespace(source.user));
  if (password && !password->empty()) options.password = *password;
  options.tls = std::move(tls);
  return options;
}

std::vector<std::optional<MysqlTls>> mysql_attempts(TlsMode mode) {
  std::vector<std::optional<MysqlTls>> attempts{mysql_tls_options(mode)};
  if (mode == TlsMode::Prefer) attempts.emplace_back(std::nullopt);
  return attempts;
}

std::string mysql_version_label(std::string_view version) {
  const std::string_view product = ascii_lower(version).find("mariadb") != std::string::npos ? "MariaDB" : "MySQL";
  return fmt::format("{} {}", product, trim_unicode_whitespace(version.substr(0, version.find('-'))));
}

MysqlConnectionProbe probe_mysql_connection(const records::DatabaseSource& source,
                                            const std::optional<std::string>& password) {
  auto connected = connect_by_mode(source, password);
  if (!connected) {
    const bool tls_not_offered = connected.error().tls_not_offered;
    return MysqlConnectionProbe{std::nullopt, std::move(connected.error().text), tls_not_offered};
  }
  return MysqlConnectionProbe{std::move(connected->text), {}, false};
}

std::expected<MysqlOverview, AppError> check_mysql_server(const records::DatabaseSource& source,
                                                          const std::optional<std::string>& password) {
  auto connected = connect_by_mode(source, password);
  if (!connected) return std::unexpected(make_sync_error(connected.error().text));
  Connection connection = std::move(connected->connection);

  MysqlOverview overview;
  overview.connection = std::move(connected->text);
  log::get(log::targets::kDumps)->info("Connected to MySQL at {}:{} {}", trim_unicode_whitespace(source.host),
                             source.port == 0 ? 3306 : source.port, overview.connection);
  const auto query_failure = [](const ClientFailure& failure) {
    if (failure.timed_out) return make_sync_error("MySQL did not answer in time.");
    return make_sync_error(fmt::format("MySQL: {}", failure.text));
  };
  auto version = first_column(connection.get(), "SELECT VERSION()");
  if (!version) return std::unexpected(query_failure(version.error()));
  if (!version->empty()) overview.version = version->front();
  auto databases = first_column(connection.get(), "SHOW DATABASES");
  if (!databases) return std::unexpected(query_failure(databases.error()));
  for (auto& name : *databases) {
    if (std::ranges::find(kMysqlSystemSchemas, name) == std::end(kMysqlSystemSchemas)) {
      overview.databases.push_back(std::move(name));
    }
  }
  return overview;
}

}  // namespace quelt::engines

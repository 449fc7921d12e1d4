/*
 * Turns a database source record into what a command-line database tool needs to connect:
 * arguments, environment variables and, for a password or the MySQL settings, a private temporary
 * file. The flow starts in tool_connection_args, which refuses control characters, trims the
 * names, picks the port and then branches by engine. The small helpers above it escape values for
 * the syntax each one lands in, and the choice of TLS mode is translated per tool. Passwords
 * travel only in the file, so they never appear in the arguments or the environment. The code
 * keeps no state between calls.
 */
#include "engines/dbtools/connection.hpp"

#include <openssl/x509.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/environment.hpp"
#include "base/text.hpp"
#include "engines/dbtools/tools.hpp"

namespace quelt::engines {
namespace {

using records::DbEngine;
using records::TlsMode;

// Tests decoded code points, not bytes, because UTF-8 continuation bytes overlap the C1 range: "À"
// is C3 80, and its second byte alone would look like a control. Tab and newline count as controls
// too.
bool has_control(std::string_view text) {
  return std::ranges::any_of(utf8_code_points(text),
                             [](char32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f); });
}

// Verify becomes "verify-full", which checks the host name as well as the certificate chain;
// libpq's "verify-ca" would check only the chain.
std::string_view pg_ssl_mode(TlsMode mode) {
  switch (mode) {
    case TlsMode::Off:
      return "disable";
    case TlsMode::Prefer:
      return "prefer";
    case TlsMode::Require:
      return "require";
    case TlsMode::Verify:
      return "verify-full";
  }
  return "prefer";
}

// Returns option lines without line ends; the caller adds them under [client]. The two client
// families need separate branches because they name their TLS options differently. Only Verify
// names the file of trusted roots.
std::vector<std::string> mysql_tls_lines(TlsMode mode, bool mariadb) {
  const std::string ca = fmt::format("ssl-ca={}", quote_option_value(trusted_roots_file().string()));
  if (mariadb) {
    switch (mode) {
      case TlsMode::Off:
        return {"skip-ssl"};
      // "ssl" without the certificate check uses TLS when the server offers it and falls back
      // without a word when it does not (also in the clients whose default is no TLS); "require"
      // is held to TLS by the connection probe of the dump step (syncjobs/dumps.cpp), since no
      // option of MariaDB's 10.11 tools refuses a plain connection without checking the certificate.
      case TlsMode::Prefer:
      case TlsMode::Require:
        return {"ssl"};
      case TlsMode::Verify:
        return {"ssl", "ssl-verify-server-cert", ca};
    }
    return {};
  }
  switch (mode) {
    case TlsMode::Off:
      return {"ssl-mode=DISABLED"};
    case TlsMode::Prefer:
      return {"ssl-mode=PREFERRED"};
    case TlsMode::Require:
      return {"ssl-mode=REQUIRED"};
    case TlsMode::Verify:
      return {"ssl-mode=VERIFY_IDENTITY", ca};
  }
  return {};
}

// An empty password counts as none, so no password file or password line is written for it.
bool has_password(const std::optional<std::string>& password) { return password && !password->empty(); }

}  // namespace

std::string quote_option_value(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// A colon separates the fields of a pgpass line and a backslash escapes, so both get a backslash:
// a:b\c becomes a\:b\\c.
std::string pgpass_field(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\' || c == ':') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// A non-empty SSL_CERT_FILE wins; otherwise the path is the default built into OpenSSL. Whether
// the file exists is not tested here.
std::filesystem::path trusted_roots_file() {
  if (auto named = process_env("SSL_CERT_FILE"); named && !named->empty()) return *named;
  return X509_get_default_cert_file();
}

std::expected<void, AppError> check_tool_texts(const records::DatabaseSource& source,
                                               const std::optional<std::string>& password) {
  // The password is checked first and has its own error, so a caller can tell it from a bad host,
  // user or authentication database.
  if (password && has_control(*password)) return std::unexpected(make_sync_error(kControlInPassword));
  if (has_control(source.host) || has_control(source.user) || has_control(source.auth_database)) {
    return std::unexpected(make_sync_error(kControlInSource));
  }
  return {};
}

// With details "TLSv1.3" and verified false this gives "with TLS (TLSv1.3), certificate not
// checked". Without TLS the other two arguments are ignored.
std::string tool_connection_text(bool tls, std::string_view details, bool verified) {
  if (!tls) return "without TLS";
  const std::string_view check = verified ? "certificate and host name checked" : "certificate not checked";
  if (details.empty()) return fmt::format("with TLS, {}", check);
  return fmt::format("with TLS ({}), {}", details, check);
}

// Port 0 means that none was set and selects the engine's usual port.
std::uint16_t source_port(const records::DatabaseSource& source) {
  if (source.port != 0) return source.port;
  switch (source.engine) {
    case DbEngine::Postgres:
      return 5432;
    case DbEngine::Mysql:
      return 3306;
    case DbEngine::Sqlserver:
      return 1433;
    case DbEngine::Mongodb:
      return 27017;
  }
  return 0;
}

// The name is wrapped in a libpq connection string, because a bare name containing "=" would
// itself be parsed as one. Thus it's becomes --dbname=dbname='it\'s'.
std::string pg_dbname_argument(std::string_view database) {
  std::string value;
  for (const char c : database) {
    if (c == '\\' || c == '\'') value.push_back('\\');
    value.push_back(c);
  }
  return fmt::format("--dbname=dbname='{}'", value);
}

std::expected<ToolConnection, AppError> tool_connection_args(const std::filesystem::path& tool,
                                                             const records::DatabaseSource& source,
                                                             const std::optional<std::string>& password,
                                                             const std::filesystem::path& folder) {
  // The tool is examined only for MySQL sources; for other engines the flag stays false and has no
  // effect.
  const bool mariadb = source.engine == DbEngine::Mysql && tool_is_mariadb(tool);
  return tool_connection_args(source, password, folder, mariadb);
}

std::expected<ToolConnection, AppError> tool_connection_args(const records::DatabaseSource& source,
                                                             const std::optional<std::string>& password,
                                                             const std::filesystem::path& folder, bool mariadb) {
  // This must come before any file is written: a line break in a value could otherwise start a new
  // line in the option file. It sees the untrimmed text, so a host ending in a newline is refused,
  // not trimmed.
  if (auto checked = check_tool_texts(source, password); !checked) return std::unexpected(std::move(checked.error()));
  const std::string host(trim_unicode_whitespace(source.host));
  const std::string user(trim_unicode_whitespace(source.user));
  const std::string auth_database(trim_unicode_whitespace(source.auth_database));
  const std::string port = std::to_string(source_port(source));
  ToolConnection connection;
  switch (source.engine) {
    case DbEngine::Postgres: {
      // With -w the tool never prompts for a password, so a missing one ends in an error instead
      // of a wait for input.
      connection.args = {"-h", host, "-p", port, "-U", user, "-w"};
      connection.env = {{"PGSSLMODE", std::string(pg_ssl_mode(source.tls))},
                        {"PGCONNECT_TIMEOUT", std::string(kPgConnectTimeout)},
                        {"PGAPPNAME", std::string(kPgAppName)}};
      if (source.tls == TlsMode::Verify) connection.env.emplace_back("PGSSLROOTCERT", trusted_roots_file().string());
      if (has_password(password)) {
        // Any host, port, database and user: the file belongs to this one connection.
        auto file = write_private_temp_file(folder, kPgPassPrefix, "",
                                            fmt::format("*:*:*:*:{}\n", pgpass_field(*password)));
        if (!file) return std::unexpected(std::move(file.error()));
        // The path is read before the next line moves the file into the result, which owns it from
        // then on.
        connection.env.emplace_back("PGPASSFILE", file->path().string());
        connection.option_file = std::move(*file);
      }
      break;
    }
    case DbEngine::Mysql: {
      std::string content = "[client]\n";
      content += fmt::format("host={}\n", quote_option_value(host));
      content += fmt::format("port={}\n", port);
      // Always the host and port of the plan: "localhost" would otherwise mean the local socket.
      content += "protocol=TCP\n";
      content += fmt::format("user={}\n", quote_option_value(user));
      if (has_password(password)) content += fmt::format("password={}\n", quote_option_value(*password));
      for (const auto& line : mysql_tls_lines(source.tls, mariadb)) content += line + "\n";
      auto file = write_private_temp_file(folder, kMysqlOptionPrefix, "", content);
      if (!file) return std::unexpected(std::move(file.error()));
      // Only this file: no option file of the computer or the user ("/etc/mysql/...", "~/.my.cnf")
      // can change the server, the account, TLS or what is dumped.
      connection.args = {fmt::format("--defaults-file={}", file->path().string())};
      connection.option_file = std::move(*file);
      break;
    }
    // No arguments, environment or file are produced here; the result is empty but still a success
    // once the texts pass the check.
    case DbEngine::Sqlserver:
      break;
    case DbEngine::Mongodb: {
      // The "=" forms keep a value that begins with "-" from being read as an option.
      connection.args = {fmt::format("--host={}", host), fmt::format("--port={}", port)};
      // Without a user name the password is ignored too. The name is already trimmed, so one of
      // spaces alone counts as empty.
      if (!user.empty()) {
        connection.args.push_back(fmt::format("--username={}", user));
        connection.args.push_back(
            fmt::format("--authenticationDatabase={}", auth_database.empty() ? "admin" : auth_database));
        if (has_password(password)) {
          auto file = write_private_temp_file(folder, kMongoConfigPrefix, "",
                                              fmt::format("password: {}\n", quote_option_value(*password)));
          if (!file) return std::unexpected(std::move(file.error()));
          connection.args.push_back(fmt::format("--config={}", file->path().string()));
          connection.option_file = std::move(*file);
        }
      }
      // Require encrypts but accepts any certificate and host name; Verify passes --ssl alone,
      // which leaves the tool's own checks on.
      if (source.tls == TlsMode::Require) {
        connection.args.insert(connection.args.end(),
                               {"--ssl", "--sslAllowInvalidCertificates", "--sslAllowInvalidHostnames"});
      } else if (source.tls == TlsMode::Verify) {
        connection.args.emplace_back("--ssl");
      }
      break;
    }
  }
  return connection;
}

}  // namespace quelt::engines

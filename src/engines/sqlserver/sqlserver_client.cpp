/*
 * Connects to SQL Server with the encryption that a source's TLS mode permits, runs statements
 * against a deadline, and builds the backup statement and the version label as text.
 * `connect_sql_server` walks the levels from `sql_server_attempts`, makes a fresh configuration
 * for each with `sql_server_config`, and hands the first client that opens to the caller, who
 * passes it to `query_sql_server`. Driver errors are turned into `Sync` errors on the way out.
 * Nothing is kept between calls.
 */
#include "engines/sqlserver/sqlserver_client.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "engines/dbtools/connection.hpp"

namespace quelt::engines {
namespace {

using records::TlsMode;


// Escapes a closing delimiter in the T-SQL manner by writing it twice: "a]b" with ']' becomes
// "a]]b".
std::string doubled(std::string_view text, char c) {
  std::string out;
  for (const char ch : text) {
    out.push_back(ch);
    if (ch == c) out.push_back(c);
  }
  return out;
}

}  // namespace

// The order is the order of trying. Prefer puts encryption first and the plain connection second;
// Require and Verify share one level and differ only in the certificate check that
// `sql_server_config` sets.
std::vector<TdsEncryption> sql_server_attempts(TlsMode mode) {
  switch (mode) {
    case TlsMode::Off:
      return {TdsEncryption::NotSupported};
    case TlsMode::Prefer:
      return {TdsEncryption::On, TdsEncryption::NotSupported};
    case TlsMode::Require:
    case TlsMode::Verify:
      return {TdsEncryption::Required};
  }
  // Reached only by a value outside the enumeration.
  return {TdsEncryption::NotSupported};
}

std::expected<TdsConfig, AppError> sql_server_config(const records::DatabaseSource& source,
                                                     const std::optional<std::string>& password,
                                                     TdsEncryption encryption) {
  std::string_view host = trim_unicode_whitespace(source.host);
  while (host.starts_with("tcp:")) host.remove_prefix(4);
  TdsConfig config;
  // "db1\SALES" splits into host "db1" and instance "SALES". "db1\" names no instance, so its
  // backslash is just dropped.
  const auto backslash = host.find('\\');
  if (backslash != std::string_view::npos &&
      !trim_unicode_whitespace(host.substr(backslash + 1)).empty()) {
    config.instance = std::string(trim_unicode_whitespace(host.substr(backslash + 1)));
    host = host.substr(0, backslash);
  } else {
    while (host.ends_with('\\')) host.remove_suffix(1);
  }
  // Tested after the stripping, so "tcp:" alone and "\SALES" are refused as well as an empty
  // field.
  if (host.empty()) return std::unexpected(make_sync_error(kMissingSqlServerHost));
  if (source.windows_auth) return std::unexpected(make_sync_error(kWindowsAuthUnsupported));
  config.host = std::string(host);
  // A port of the user's own choice outranks the instance name: "db1\SALES" with 1435 goes to port
  // 1435 without an instance, while with 0 or 1433 the instance stays.
  if (config.instance && source.port != 0 && source.port != 1433) config.instance.reset();
  config.port = source.port == 0 ? 1433 : source.port;
  config.encryption = encryption;
  config.trust_certificate = source.tls != TlsMode::Verify;
  // Roots are needed only when the certificate is checked, which is in Verify mode alone.
  if (!config.trust_certificate) config.ca_file = trusted_roots_file();
  config.user = std::string(trim_unicode_whitespace(source.user));
  config.password = password.value_or("");
  return config;
}

// A handshake that breaks off can surface as a plain I/O error, so the message is searched for
// "tls" in any case too. The answer decides whether `connect_sql_server` goes on to its next
// level.
bool is_tls_failure(const TdsError& error) {
  return error.kind == TdsError::Kind::Tls ||
         (error.kind == TdsError::Kind::Io && ascii_lower(error.message).find("tls") != std::string::npos);
}

std::string sql_server_error_text(const TdsError& error) {
  if (error.kind == TdsError::Kind::Tls) return fmt::format("TLS: {}", error.message);
  return std::string(trim_unicode_whitespace(error.message));
}

std::expected<TdsClient, AppError> connect_sql_server(const records::DatabaseSource& source,
                                                      const std::optional<std::string>& password,
                                                      const SqlServerLimits& limits, std::uint16_t browser_port,
                                                      std::string* connection_used) {
  const auto attempts = sql_server_attempts(source.tls);
  std::string last_error;
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    auto config = sql_server_config(source, password, attempts[i]);
    // A missing host or Windows sign-in does not depend on the encryption level, so it ends the
    // whole call and not just this attempt.
    if (!config) return std::unexpected(std::move(config.error()));
    config->browser_port = browser_port;
    // Each attempt gets a full time limit of its own, so Prefer can take nearly twice
    // `limits.attempt` when the first one fails late.
    auto client = TdsClient::open(*config, std::chrono::steady_clock::now() + limits.attempt);
    if (client) {
      // Asks the open client what was agreed, not the configuration what was requested.
      const std::string used = client->encrypted()
                                   ? (config->trust_certificate ? "encrypted, certificate not checked"
                                                                : "encrypted, certificate and host name checked")
                                   : "not encrypted";
      log::get(log::targets::kDumps)->info("Connected to SQL Server at {} ({})", config->host, used);
      if (connection_used) *connection_used = used;
      return std::move(*client);
    }
    // Silence says nothing about encryption, and another attempt could wait just as long.
    if (client.error().kind == TdsError::Kind::TimedOut) {
      last_error = fmt::format("no answer within {} seconds", limits.attempt.count());
      break;
    }
    last_error = sql_server_error_text(client.error());
    // Only a TLS failure leads to the next level. Under Prefer a failed handshake is followed by
    // the plain attempt, but a refused login stops here and its text is reported.
    if (i + 1 == attempts.size() || !is_tls_failure(client.error())) break;
  }
  return std::unexpected(make_sync_error(fmt::format("Connecting to SQL Server failed: {}", last_error)));
}

std::expected<TdsRows, AppError> query_sql_server(TdsClient& client, std::string_view statement,
                                                  const SqlServerLimits& limits) {
  // The deadline is counted from this call, so each statement has the full `limits.query`.
  auto rows = client.run(statement, std::chrono::steady_clock::now() + limits.query);
  if (rows) return std::move(*rows);
  if (rows.error().kind == TdsError::Kind::TimedOut) return std::unexpected(make_sync_error("SQL Server did not answer in time."));
  return std::unexpected(make_sync_error(fmt::format("SQL Server: {}", sql_server_error_text(rows.error()))));
}

// The name stands in brackets and the path in quotes, so each has its own closing character
// doubled: "a]b" becomes [a]]b] and "o'k.bak" becomes N'o''k.bak'. COPY_ONLY keeps the backup out
// of the database's regular backup sequence; INIT and FORMAT overwrite what the file held.
std::string backup_database_statement(std::string_view database, std::string_view server_file, bool compression) {
  return fmt::format("BACKUP DATABASE [{}] TO DISK = N'{}' WITH {}", doubled(database, ']'), doubled(server_file, '\''),
                     compression ? "COPY_ONLY, COMPRESSION, CHECKSUM, INIT, FORMAT" : "COPY_ONLY, CHECKSUM, INIT, FORMAT");
}

std::string sql_server_version_label(std::string_view product_version, std::string_view edition,
                                     std::string_view major_version) {
  std::string edition_text(edition);
  // Nine is the length of " (64-bit)" with its space. This must finish before `trimmed_edition` is
  // taken, since that is a view into the string being changed.
  for (std::size_t at; (at = edition_text.find(" (64-bit)")) != std::string::npos;) edition_text.erase(at, 9);
  const std::string_view trimmed_edition = trim_unicode_whitespace(edition_text);
  const std::string_view version = trim_unicode_whitespace(product_version);
  const std::string_view major = trim_unicode_whitespace(major_version);
  static constexpr std::pair<std::string_view, std::string_view> kYears[] = {
      {"10", "2008"}, {"11", "2012"}, {"12", "2014"}, {"13", "2016"},
      {"14", "2017"}, {"15", "2019"}, {"16", "2022"}, {"17", "2025"}};
  std::string name = "SQL Server";
  // The major version must match exactly; an unlisted or empty one leaves the name without a year.
  for (const auto& [number, year] : kYears) {
    if (major == number) name = fmt::format("SQL Server {}", year);
  }
  // "16.0.1", "Developer Edition (64-bit)" and "16" give "SQL Server 2022 Developer Edition
  // (16.0.1)". An empty part is left out together with its space or brackets.
  if (!trimmed_edition.empty() && !version.empty()) return fmt::format("{} {} ({})", name, trimmed_edition, version);
  if (!trimmed_edition.empty()) return fmt::format("{} {}", name, trimmed_edition);
  if (!version.empty()) return fmt::format("{} ({})", name, version);
  return name;
}

}  // namespace quelt::engines

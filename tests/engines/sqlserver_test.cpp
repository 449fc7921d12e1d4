// SQL Server as far as this machine reaches it: the statement texts, the client
// settings of a source, the encryption attempts of each TLS mode and the
// connection failures, the latter against a loopback stand-in for SQL Server
// that speaks just enough TDS (a pre-login answer without encryption and a
// refused login) and records what the client offered.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engines/sqlserver/sqlserver_client.hpp"
#include "engines/sqlserver/tds.hpp"
#include "support/tds_stand_in.hpp"

namespace quelt::engines {
namespace {

using records::DatabaseSource;
using records::DbEngine;
using records::TlsMode;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

DatabaseSource sql_source(std::string host, std::uint16_t port, TlsMode tls) {
  DatabaseSource source{};
  source.engine = DbEngine::Sqlserver;
  source.host = std::move(host);
  source.port = port;
  source.user = "sa";
  source.tls = tls;
  return source;
}

TEST(SqlServerTexts, StatementsAndLabels) {
  EXPECT_EQ(backup_database_statement("Sales]; DROP", "D:\\B\\it's.bak", true),
            "BACKUP DATABASE [Sales]]; DROP] TO DISK = N'D:\\B\\it''s.bak' "
            "WITH COPY_ONLY, COMPRESSION, CHECKSUM, "
            "INIT, FORMAT");
  EXPECT_EQ(backup_database_statement("a", "/b/a.bak", false),
            "BACKUP DATABASE [a] TO DISK = N'/b/a.bak' WITH COPY_ONLY, "
            "CHECKSUM, INIT, FORMAT");
  EXPECT_EQ(sql_server_version_label("16.0.1000.6", "Developer Edition (64-bit)", "16"),
            "SQL Server 2022 Developer Edition (16.0.1000.6)");
  EXPECT_EQ(sql_server_version_label("", "", "9"), "SQL Server");
  // The password form of LOGIN7: halves of each byte swapped, then XOR 0xA5.
  EXPECT_EQ(tds_obscure_password(u"a"), std::string("\xB3\xA5", 2));
}

TEST(SqlServerTexts, AttemptsAndSettings) {
  EXPECT_THAT(sql_server_attempts(TlsMode::Off), ElementsAre(TdsEncryption::NotSupported));
  EXPECT_THAT(sql_server_attempts(TlsMode::Prefer), ElementsAre(TdsEncryption::On, TdsEncryption::NotSupported));
  EXPECT_THAT(sql_server_attempts(TlsMode::Require), ElementsAre(TdsEncryption::Required));
  EXPECT_THAT(sql_server_attempts(TlsMode::Verify), ElementsAre(TdsEncryption::Required));

  auto named = sql_server_config(sql_source(" tcp:db1\\SALES ", 0, TlsMode::Verify), "pw", TdsEncryption::Required);
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->host, "db1");
  EXPECT_EQ(named->instance, "SALES");
  EXPECT_FALSE(named->trust_certificate);
  EXPECT_EQ(named->database, "master");
  // A port of its own wins over the instance's lookup.
  auto ported = sql_server_config(sql_source("db1\\SALES", 14330, TlsMode::Require), "pw", TdsEncryption::Required);
  EXPECT_FALSE(ported->instance.has_value());
  EXPECT_EQ(ported->port, 14330);

  EXPECT_EQ(sql_server_config(sql_source(" \\X", 0, TlsMode::Off), "", TdsEncryption::Off).error().text(),
            kMissingSqlServerHost);
  auto windows = sql_source("db1", 0, TlsMode::Off);
  windows.windows_auth = true;
  EXPECT_EQ(sql_server_config(windows, std::nullopt, TdsEncryption::Off).error().text(), kWindowsAuthUnsupported);
}

// ---- against a loopback stand-in (tests/support/tds_stand_in.hpp)
// --------------------------------------------------------------------------

using testing::TdsStandIn;

TEST(SqlServerConnect, AttemptsAndFailuresAgainstAStandIn) {
  struct Case {
    TlsMode mode;
    std::vector<int> offered;
    std::string message;
  };
  const std::vector<Case> cases{
      {TlsMode::Off, {2}, "Connecting to SQL Server failed: Login failed for user 'sa'."},
      // "prefer" falls back to no encryption when the server has none.
      {TlsMode::Prefer, {1, 2}, "Connecting to SQL Server failed: Login failed for user 'sa'."},
      {TlsMode::Require,
       {3},
       "Connecting to SQL Server failed: TLS: the server does not support "
       "encryption"},
      {TlsMode::Verify,
       {3},
       "Connecting to SQL Server failed: TLS: the server does not support "
       "encryption"},
  };
  for (const auto& c : cases) {
    TdsStandIn server({});
    auto client = connect_sql_server(sql_source("127.0.0.1", server.port(), c.mode), "pw", SqlServerLimits{});
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().text(), c.message) << static_cast<int>(c.mode);
    EXPECT_EQ(server.offered(), c.offered) << static_cast<int>(c.mode);
  }
}

TEST(SqlServerConnect, RefusedAndSilentServers) {
  std::uint16_t free_port = 0;
  {
    TdsStandIn closed({.silent = true, .batches = {}});
    free_port = closed.port();
  }
  auto refused = connect_sql_server(sql_source("127.0.0.1", free_port, TlsMode::Off), "pw", SqlServerLimits{});
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().text(), HasSubstr("Connecting to SQL Server failed: "));
  EXPECT_THAT(refused.error().text(), HasSubstr("refused"));

  TdsStandIn silent({.silent = true, .batches = {}});
  SqlServerLimits limits;
  limits.attempt = std::chrono::seconds(2);
  // A time-out ends the attempts: "prefer" does not try again without
  // encryption.
  auto timed_out = connect_sql_server(sql_source("127.0.0.1", silent.port(), TlsMode::Prefer), "pw", limits);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().text(), "Connecting to SQL Server failed: no answer within 2 seconds");
}

}  // namespace
}  // namespace quelt::engines

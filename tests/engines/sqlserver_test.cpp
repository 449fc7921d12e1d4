// SQL Server as far as this machine reaches it: the statement texts, the client
// settings of a source, the encryption attempts of each TLS mode and the
// connection failures, the latter against a loopback stand-in for SQL Server
// that speaks just enough TDS (a pre-login answer without encryption and a
// refused login) and records what the client offered.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engines/sqlserver/client.hpp"
#include "engines/sqlserver/tds.hpp"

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

// ---- a loopback stand-in
// --------------------------------------------------------------------------

void put_u16le(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void put_u32le(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
std::string utf16(std::string_view ascii) {
  std::string out;
  for (const char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

// Stands in for SQL Server on a loopback port: it answers every pre-login with
// "encryption not supported" (or never answers, when `silent`), refuses every
// login with error 18456, and records the encryption each pre-login offered.
class TdsStandIn {
 public:
  explicit TdsStandIn(bool silent) : silent_(silent) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TdsStandIn() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (const int c : clients_) ::close(c);
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  std::vector<int> offered() {
    std::lock_guard lock(mutex_);
    return offered_;
  }

 private:
  static bool read_packet(int fd, std::uint8_t& type, std::string& payload) {
    char header[8];
    std::size_t got = 0;
    while (got < 8) {
      const auto n = ::recv(fd, header + got, 8 - got, 0);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    type = static_cast<std::uint8_t>(header[0]);
    const std::size_t length = (static_cast<std::uint8_t>(header[2]) << 8) | static_cast<std::uint8_t>(header[3]);
    payload.assign(length - 8, '\0');
    got = 0;
    while (got < payload.size()) {
      const auto n = ::recv(fd, payload.data() + got, payload.size() - got, 0);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }
  static void send_reply(int fd, const std::string& payload) {
    std::string packet{'\x04', '\x01'};
    const auto length = static_cast<std::uint16_t>(payload.size() + 8);
    packet.push_back(static_cast<char>(length >> 8));
    packet.push_back(static_cast<char>(length & 0xFF));
    packet += std::string("\0\0\x01\0", 4);
    packet += payload;
    ::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
  }
  static int offered_encryption(const std::string& payload) {
    for (std::size_t i = 0; i + 5 <= payload.size() && static_cast<std::uint8_t>(payload[i]) != 0xFF; i += 5) {
      if (payload[i] == 0x01) {
        const std::size_t offset =
            (static_cast<std::uint8_t>(payload[i + 1]) << 8) | static_cast<std::uint8_t>(payload[i + 2]);
        return offset < payload.size() ? static_cast<std::uint8_t>(payload[offset]) : -1;
      }
    }
    return -1;
  }
  void serve() {
    while (!stop_) {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      clients_.push_back(client);
      if (silent_) continue;
      std::uint8_t type = 0;
      std::string payload;
      if (!read_packet(client, type, payload)) continue;
      {
        std::lock_guard lock(mutex_);
        offered_.push_back(offered_encryption(payload));
      }
      // VERSION and ENCRYPTION ("not supported"), then the terminator.
      std::string answer{'\x00', '\x00', '\x0B', '\x00', '\x06', '\x01', '\x00', '\x11', '\x00', '\x01', '\xFF'};
      answer += std::string("\x10\x00\x03\xE8\x00\x00", 6);
      answer.push_back('\x02');
      send_reply(client, answer);
      if (!read_packet(client, type, payload)) continue;  // the LOGIN7, or a TLS hello
      if (type != 0x10) continue;
      const std::string text = utf16("Login failed for user 'sa'.");
      std::string error;
      put_u32le(error, 18456);
      error += '\x01';
      error += '\x0E';
      put_u16le(error, static_cast<std::uint16_t>(text.size() / 2));
      error += text;
      error += '\x00';
      error += '\x00';
      put_u32le(error, 1);
      std::string tokens{'\xAA'};
      put_u16le(tokens, static_cast<std::uint16_t>(error.size()));
      tokens += error;
      tokens += '\xFD';
      put_u16le(tokens, 0x0002);
      put_u16le(tokens, 0);
      tokens += std::string(8, '\0');
      send_reply(client, tokens);
    }
  }

  bool silent_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<int> offered_;
  std::vector<int> clients_;
  std::thread thread_;
};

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
    TdsStandIn server(false);
    auto client = connect_sql_server(sql_source("127.0.0.1", server.port(), c.mode), "pw", SqlServerLimits{});
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().text(), c.message) << static_cast<int>(c.mode);
    EXPECT_EQ(server.offered(), c.offered) << static_cast<int>(c.mode);
  }
}

TEST(SqlServerConnect, RefusedAndSilentServers) {
  std::uint16_t free_port = 0;
  {
    TdsStandIn closed(true);
    free_port = closed.port();
  }
  auto refused = connect_sql_server(sql_source("127.0.0.1", free_port, TlsMode::Off), "pw", SqlServerLimits{});
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().text(), HasSubstr("Connecting to SQL Server failed: "));
  EXPECT_THAT(refused.error().text(), HasSubstr("refused"));

  TdsStandIn silent(true);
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

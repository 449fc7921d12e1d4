// SSH sessions against a real sshd, read from the server's side: how many key exchanges a
// session makes while a command streams, and that every session, whatever its channels did
// (nothing, commands with and without input, streamed output, a command past its limit, a
// cancelled one, the sudo probe), ends with the client's disconnect "by application" (code 11)
// and not with a closed or reset connection.
//
// The server is a second sshd over the image test server's accounts, keys and settings
// (scripts/image-server), started by the test on a port of its own with its log at debug level
// in a file of its own: the image server's log shows neither key exchanges nor, among the
// parallel suites, which connection is whose.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <stop_token>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "images/ssh/session.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/s3_env.hpp"
#include "support/temp_dir.hpp"

namespace quelt::images {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using quelt::testing::env_text;

// A port nobody listens on now.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// The image server's sshd once more, on its own port, logging at debug level into its own file.
class DebugSshd {
 public:
  DebugSshd() : port_(free_port()) {
    std::istringstream config(testing::read_text(fs::path(env_text("IMAGE_DATA_DIR")) / "sshd_config"));
    std::string text;
    for (std::string line; std::getline(config, line);) {
      if (line.starts_with("Port ")) line = fmt::format("Port {}", port_);
      if (line.starts_with("PidFile ")) line = fmt::format("PidFile {}", (dir_ / "sshd.pid").string());
      if (line.starts_with("LogLevel ")) line = "LogLevel DEBUG1";
      text += line + "\n";
    }
    testing::write_text(dir_ / "sshd_config", text);
    testing::write_text(log_path(), "");
    process_.emplace(std::vector<std::string>{"/usr/sbin/sshd", "-D", "-f", (dir_ / "sshd_config").string(), "-E",
                                              log_path().string()},
                     testing::test_environment({}), dir_.path());
    const std::string listening = fmt::format("Server listening on 127.0.0.1 port {}.", port_);
    if (!testing::eventually([&] { return log().find(listening) != std::string::npos; }, 30s)) {
      throw std::runtime_error("the debug sshd did not start: " + log() + process_->output());
    }
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] fs::path log_path() const { return dir_ / "sshd.log"; }
  [[nodiscard]] std::string log() const { return testing::read_text(log_path()); }

 private:
  testing::TempDir dir_;
  std::uint16_t port_;
  std::optional<testing::ChildProcess> process_;
};

// How many connections the log shows.
std::size_t connection_count(const std::string& log) {
  std::size_t count = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) count += line.starts_with("Connection from ") ? 1 : 0;
  return count;
}

// The log's lines from the `index`-th connection on (0 first) to the next one.
std::vector<std::string> connection_lines(const std::string& log, std::size_t index) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  std::size_t seen = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Connection from ")) ++seen;
    if (seen == index + 1) lines.push_back(line);
    if (seen > index + 1) break;
  }
  return lines;
}

// The client port of every connection that signed in, in order.
std::vector<std::string> signed_in_ports(const std::string& log) {
  static const std::regex accepted(R"(^Accepted \S+ for \S+ from 127\.0\.0\.1 port (\d+) )");
  std::vector<std::string> ports;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (std::smatch m; std::regex_search(line, m, accepted)) ports.push_back(m[1]);
  }
  return ports;
}

// How the connection from `port` ended, by the first line the server wrote about its end; none
// while it has not ended.
std::optional<std::string> end_line(const std::string& log, const std::string& port) {
  const std::string from = "127.0.0.1 port " + port;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(from) == std::string::npos) continue;
    if (line.starts_with("Received disconnect from") || line.starts_with("Disconnected from") ||
        line.starts_with("Connection closed by") || line.starts_with("Connection reset by") ||
        line.starts_with("Read error from remote host")) {
      return line;
    }
  }
  return std::nullopt;
}

class SshSessionAtTheServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (env_text("IMAGE_PORT").empty() || env_text("IMAGE_DATA_DIR").empty()) return;
    sshd_ = new DebugSshd();
  }
  static void TearDownTestSuite() {
    delete sshd_;
    sshd_ = nullptr;
  }
  void SetUp() override {
    if (sshd_ == nullptr) {
      if (testing::servers_required()) FAIL() << "IMAGE_PORT and IMAGE_DATA_DIR are not set";
      GTEST_SKIP() << "IMAGE_PORT is not set: scripts/servers.sh starts the image server (as root)";
    }
  }

  static records::Connection connection(const std::string& user, bool with_key) {
    records::SftpConnection sftp;
    sftp.host = "127.0.0.1";
    sftp.port = sshd_->port();
    sftp.user = user;
    if (with_key) sftp.key_file = env_text("IMAGE_KEY_FILE");
    sftp.host_keys = testing::read_text(env_text("IMAGE_KNOWN_HOSTS"));
    records::Connection c;
    c.id = "c1";
    c.name = "Debug sshd";
    c.kind = sftp;
    return c;
  }
  static SshSession open_as(const std::string& user, bool with_key, bool sudo = false) {
    const std::optional<std::string> secret = with_key ? std::nullopt : std::optional(env_text("IMAGE_PASSWORD"));
    auto session = open_ssh_session(connection(user, with_key), secret, sudo);
    if (!session) throw std::runtime_error(session.error().display());
    return std::move(*session);
  }

  static DebugSshd* sshd_;
};
DebugSshd* SshSessionAtTheServer::sshd_ = nullptr;

TEST_F(SshSessionAtTheServer, AStreamMakesNoKeyExchangeBeyondTheFirstBeforeAGibibyte) {
  constexpr std::uint64_t kBytes = 256ULL * 1024 * 1024;
  const std::size_t connection = connection_count(sshd_->log());
  const std::size_t signed_in = signed_in_ports(sshd_->log()).size();
  {
    SshSession session = open_as(env_text("IMAGE_KEY_USER"), true);
    std::uint64_t received = 0;
    auto outcome = stream_ssh_command(session, fmt::format("head -c {} /dev/zero", kBytes), std::nullopt, {},
                                      [&](std::string_view piece) -> std::expected<void, AppError> {
                                        received += piece.size();
                                        return {};
                                      });
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(outcome->exit_status, 0U);
    EXPECT_EQ(received, kBytes);
    close_ssh_session(std::move(session));
  }
  const auto ports = signed_in_ports(sshd_->log());
  ASSERT_EQ(ports.size(), signed_in + 1);
  const std::string port = ports.back();
  ASSERT_TRUE(testing::eventually([&] { return end_line(sshd_->log(), port).has_value(); }, 60s));
  std::size_t exchanges = 0;
  for (const auto& line : connection_lines(sshd_->log(), connection)) {
    // One for each key exchange, whoever began it (sshd writes "KEX done" only for the first).
    if (line.starts_with("debug1: SSH2_MSG_KEXINIT received")) ++exchanges;
  }
  // The first key exchange, at connecting; the next one is due only after 1 GiB or an hour.
  EXPECT_EQ(exchanges, 1U);
  EXPECT_NE(sshd_->log().find("Received disconnect from 127.0.0.1 port " + port + ":11:"), std::string::npos)
      << *end_line(sshd_->log(), port);
}

TEST_F(SshSessionAtTheServer, EverySessionEndsWithADisconnectByTheApplication) {
  const std::string key_user = env_text("IMAGE_KEY_USER");
  struct Use {
    std::string name;
    std::string user;
    bool with_key;
    bool sudo;
    std::function<void(SshSession&)> act;
    bool close = true;
  };
  const std::vector<Use> uses = {
      {"signed in, nothing run", key_user, true, false, [](SshSession&) {}},
      {"one command", key_user, true, false,
       [](SshSession& s) {
         auto out = run_ssh_command(s, "echo listed", std::nullopt, 30s);
         ASSERT_TRUE(out) << out.error().display();
         EXPECT_EQ(out->stdout_bytes, "listed\n");
       }},
      {"commands with input, one after the other", env_text("IMAGE_PW_USER"), false, false,
       [](SshSession& s) {
         for (int i = 0; i < 3; ++i) {
           auto out = run_ssh_command(s, "cat", std::string("piece\n"), 30s);
           ASSERT_TRUE(out) << out.error().display();
           EXPECT_EQ(out->stdout_bytes, "piece\n");
         }
       }},
      {"streamed output", key_user, true, false,
       [](SshSession& s) {
         std::size_t received = 0;
         auto out = stream_ssh_command(s, "head -c 4194304 /dev/urandom", std::nullopt, {},
                                       [&](std::string_view piece) -> std::expected<void, AppError> {
                                         received += piece.size();
                                         return {};
                                       });
         ASSERT_TRUE(out) << out.error().display();
         EXPECT_EQ(received, 4194304U);
       }},
      {"a command past its limit", key_user, true, false,
       [](SshSession& s) {
         auto out = run_ssh_command(s, "sleep 60", std::nullopt, 1s);
         ASSERT_FALSE(out);
         EXPECT_EQ(out.error().display(), "The server did not finish in time: sleep 60");
       }},
      {"a cancelled command", key_user, true, false,
       [](SshSession& s) {
         std::stop_source cancel;
         cancel.request_stop();
         auto out = run_ssh_command(s, "sleep 60", std::nullopt, 30s, cancel.get_token());
         ASSERT_FALSE(out);
         EXPECT_EQ(out.error().display(), "Cancelled.");
       }},
      {"the sudo probe, sudo asking for the password", env_text("IMAGE_SUDO_USER"), false, true,
       [](SshSession& s) { EXPECT_TRUE(s.sudo_password().has_value()); }},
      {"the sudo probe, sudo without a password, then a command", env_text("IMAGE_NOPW_USER"), false, true,
       [](SshSession& s) {
         EXPECT_FALSE(s.sudo_password().has_value());
         EXPECT_TRUE(run_server_command(s, "Listing", "true"));
       }},
      {"dropped without closing", key_user, true, false,
       [](SshSession& s) { EXPECT_TRUE(run_ssh_command(s, "true", std::nullopt, 30s)); }, false},
  };
  const std::size_t before = signed_in_ports(sshd_->log()).size();
  for (std::size_t i = 0; i < uses.size(); ++i) {
    const Use& use = uses[i];
    SCOPED_TRACE(use.name);
    {
      SshSession session = open_as(use.user, use.with_key, use.sudo);
      use.act(session);
      if (use.close) close_ssh_session(std::move(session));
    }
    std::vector<std::string> ports;
    ASSERT_TRUE(testing::eventually([&] {
      ports = signed_in_ports(sshd_->log());
      return ports.size() == before + i + 1 && end_line(sshd_->log(), ports.back()).has_value();
    }, 60s)) << sshd_->log();
    const std::string log = sshd_->log();
    EXPECT_NE(log.find("Received disconnect from 127.0.0.1 port " + ports.back() + ":11:"), std::string::npos)
        << *end_line(log, ports.back());
  }
}

}  // namespace
}  // namespace quelt::images

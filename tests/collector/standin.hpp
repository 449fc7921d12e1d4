#pragma once
// The stand-in collector (tests/collector/standin_collector.py) as a test starts it: a Python
// program of the tests' own that serves the collector's gRPC service over HTTP/2 and mutual TLS
// on loopback. `StandinCollector` starts it with the given switches, reads its ready line (port,
// certificate fingerprint, pairing code) and then the lines it prints for each call it receives.
// Also `make_shared_client_identity`, which the tests that pair through the program call first.

#include <fcntl.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.hpp"
#include "collector/identity.hpp"
#include "credentials/secret_store.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace quelt::collector::testing {

inline constexpr const char* kStandinScript = QUELT_SOURCE_DIR "/tests/collector/standin_collector.py";

/// Whether Debian's python3 has what the stand-in needs (h2, pyOpenSSL, zstandard, protobuf,
/// protoc); the reason when it has not.
inline std::optional<std::string> standin_missing() {
  if (std::system("command -v protoc >/dev/null 2>&1") != 0) return "protoc (protobuf-compiler) is missing";
  if (std::system("/usr/bin/python3 -c 'import h2, OpenSSL, zstandard, google.protobuf' >/dev/null 2>&1") != 0) {
    return "python3-h2, python3-openssl, python3-zstandard or python3-protobuf is missing (scripts/setup)";
  }
  return std::nullopt;
}

/// Makes the program's client identity in the run's credential store, unless it is there: the
/// failure's text, or none. Every program the tests start reads that one entry (the run has one
/// keyring), and a program makes the identity when it finds none. Two programs that found none
/// at once would each store one of their own, and a collector paired with the first would no
/// longer know the second's calls. So the identity is made here first, under an exclusive lock
/// on a file of the session bus that every test process of the run takes.
inline std::optional<std::string> make_shared_client_identity() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const auto lock_path = std::filesystem::temp_directory_path() /
                         ("quelt-test-identity-" + std::to_string(std::hash<std::string_view>{}(bus ? bus : "")));
  const UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock || ::flock(lock.get(), LOCK_EX) != 0) return "cannot lock " + lock_path.string();
  quelt::testing::TempDir folder;
  credentials::SecretStore store(std::string(credentials::kAccountPrefix), folder.path(), false);
  auto identity = load_client_identity(store);
  if (!identity) return identity.error().display();
  return std::nullopt;
}

/// A loopback port that nothing listens on (at the moment it is answered).
inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

class StandinCollector {
 public:
  /// Starts the stand-in with `switches` and waits for its ready line. Throws when it does not
  /// come.
  explicit StandinCollector(std::vector<std::string> switches) {
    std::vector<std::string> argv{"/usr/bin/python3", kStandinScript};
    argv.insert(argv.end(), switches.begin(), switches.end());
    process_.emplace(argv, quelt::testing::test_environment({}), std::filesystem::temp_directory_path());
    const auto line = process_->wait_for_line(
        [](std::string_view text) { return text.find(R"("event": "ready")") != std::string_view::npos; },
        std::chrono::seconds(60));
    if (!line) throw std::runtime_error("the stand-in collector did not start: " + process_->output());
    const auto ready = nlohmann::json::parse(*line);
    port_ = ready.at("port").get<std::uint16_t>();
    fingerprint_ = ready.at("fingerprint").get<std::string>();
    code_ = ready.at("code").get<std::string>();
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }
  /// The fingerprint of its certificate (lower-case hex).
  [[nodiscard]] const std::string& fingerprint() const { return fingerprint_; }
  /// The pairing code it shows ("XXXX-XXXX-XXXX-XXXX").
  [[nodiscard]] const std::string& code() const { return code_; }

  /// The `nth` (from 0) line of `event` whose method is `method`, waiting for it up to `limit`.
  std::optional<nlohmann::json> wait_for(std::string_view event, std::string_view method, int nth = 0,
                                         std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    int seen = 0;
    std::optional<nlohmann::json> found;
    process_->wait_for_line(
        [&](std::string_view text) {
          if (text.empty() || text.front() != '{') return false;
          auto record = nlohmann::json::parse(text, nullptr, false);
          if (record.is_discarded() || record.value("event", "") != event || record.value("method", "") != method) {
            return false;
          }
          if (seen++ < nth) return false;
          found = std::move(record);
          return true;
        },
        limit);
    return found;
  }

  /// Everything it printed so far.
  [[nodiscard]] const std::string& output() const { return process_->output(); }

  /// Stops (SIGSTOP) or resumes (SIGCONT) the whole process: a collector that answers nothing.
  void pause() { process_->signal(SIGSTOP); }
  void resume() { process_->signal(SIGCONT); }
  /// Ends the process at once (SIGKILL): a collector gone in the middle of a call.
  void kill() {
    process_->signal(SIGKILL);
    process_->wait_exit();
  }

  ~StandinCollector() {
    if (process_) process_->signal(SIGCONT);
  }

 private:
  std::optional<quelt::testing::ChildProcess> process_;
  std::uint16_t port_ = 0;
  std::string fingerprint_;
  std::string code_;
};

}  // namespace quelt::collector::testing

/// Skips the test when the stand-in cannot run here (fails it under QUELT_REQUIRE_SERVERS=1).
#define QUELT_REQUIRE_STANDIN()                                                                   \
  if (auto missing = ::quelt::collector::testing::standin_missing()) {                          \
    if (::quelt::testing::servers_required()) FAIL() << "the stand-in collector cannot run: " << *missing; \
    GTEST_SKIP() << "the stand-in collector cannot run: " << *missing;                          \
  }

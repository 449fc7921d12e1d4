#pragma once
// A small HTTP and WebSocket client for tests of the command channel. Every call has a time
// limit, so a server that never answers fails the test instead of hanging it.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quelt::testing {

inline constexpr std::chrono::seconds kClientTimeout{10};

/// One HTTP request. `host` empty sends "127.0.0.1:PORT"; `omit_host` sends no Host header.
struct HttpCall {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string host;
  bool omit_host = false;
  /// How long writing the request and reading the answer may take, each.
  std::chrono::milliseconds timeout = kClientTimeout;
};

struct HttpReply {
  int status = 0;
  /// Header names in lower case.
  std::map<std::string, std::string> headers;
  std::string body;
  /// Whether the whole request could be written (a server that closes early may cut it off).
  bool sent_fully = true;
  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

/// A GET (or another bodiless method) of `target`.
HttpCall get_call(std::string target, std::vector<std::pair<std::string, std::string>> headers = {},
                  std::string method = "GET");
/// A POST of `body` to `target`.
HttpCall post_call(std::string target, std::vector<std::pair<std::string, std::string>> headers, std::string body);

/// Sends one request on a fresh connection and reads the answer. Throws on a network failure.
HttpReply http_call(std::uint16_t port, const HttpCall& call);

/// Sends `request` as it stands (request line, headers and body, byte for byte) on a fresh
/// connection and reads one answer. Throws on a network failure.
HttpReply raw_http_call(std::uint16_t port, const std::string& request);

/// "POST /ipc/<command>" with a bearer token and a body, waiting at most `timeout` for the answer.
HttpReply post_command(std::uint16_t port, const std::string& token, const std::string& command,
                       const std::string& body = "{}", std::chrono::milliseconds timeout = kClientTimeout);

/// A WebSocket client of /ipc/events.
class EventClient {
 public:
  /// Connects and upgrades `target` with the given extra headers (e.g. Authorization). Throws
  /// when the upgrade fails (`event_upgrade_status` tells the HTTP status of a refusal).
  EventClient(std::uint16_t port, std::vector<std::pair<std::string, std::string>> headers,
              const std::string& target = "/ipc/events");
  ~EventClient();
  EventClient(const EventClient&) = delete;
  EventClient& operator=(const EventClient&) = delete;

  void send(const std::string& text);
  /// The next text message, or none when none came in time (or the socket closed).
  std::optional<std::string> receive(std::chrono::milliseconds timeout = kClientTimeout);
  /// Whether a receive found the socket closed by the server (not merely quiet).
  bool closed() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// The HTTP status a refused upgrade of `target` is answered with (0 when it succeeded).
int event_upgrade_status(std::uint16_t port, std::vector<std::pair<std::string, std::string>> headers,
                         const std::string& target = "/ipc/events");

}  // namespace quelt::testing

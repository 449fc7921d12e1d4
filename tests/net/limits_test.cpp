// The libcurl transport's time limits and its own stop, against loopback servers that stay silent:
// one that never completes the connection, one that never answers, one that stops in the middle of
// a body, one that stops reading an upload.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/curl_transport.hpp"
#include "support/fault_server.hpp"
#include "support/pattern_body.hpp"

namespace quelt::net {
namespace {

using namespace std::chrono_literals;
using testing::FaultServer;
using Clock = std::chrono::steady_clock;

/// Far above every limit below and far below the servers' 30 s stalls: only a hang misses it.
constexpr auto kGenerousBound = 10s;

HttpRequest request_to(const std::string& url, Method method = Method::Get) {
  HttpRequest r;
  r.method = method;
  r.url = url;
  return r;
}

/// Sends and, when the head arrives, reads the whole body; the error of either step.
std::expected<std::string, HttpError> exchange(HttpTransport& transport, HttpRequest request) {
  auto response = transport.send(std::move(request));
  if (!response) return std::unexpected(response.error());
  return read_body(**response, 1 << 20);
}

void serve_silently(FaultServer::Connection& c) {
  if (c.read_request()) c.stall(30s);
}

struct SilentCase {
  const char* name;
  FaultServer::Handler server;
  Method method;
  Timeouts limits;
  const char* message;
  /// The body of a PUT.
  std::uint64_t body_bytes = 0;
};

TEST(TransportLimits, EachLimitEndsItsKindOfSilence) {
  const std::vector<SilentCase> cases = {
      {"no head after a GET", serve_silently, Method::Get, {.response = 300ms}, "no response within 300 ms"},
      {"no head after a PUT", serve_silently, Method::Put, {.response = 300ms}, "no response within 300 ms", 1000},
      {"a body that stops",
       [](FaultServer::Connection& c) {
         if (!c.read_request()) return;
         c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npartial");
         c.stall(30s);
       },
       Method::Get,
       {.response = 5s, .idle = 300ms},
       "no data moved for 300 ms"},
      {"an upload nobody reads",
       [](FaultServer::Connection& c) { c.stall(30s); },
       Method::Put,
       // The pause before the body (the client's wait for "100 Continue") stays below this. Far
       // more than the socket buffers hold, so an upload nobody reads must stall.
       {.response = 5s, .idle = 2s},
       "no data moved for 2000 ms",
       std::uint64_t{64} << 20},
  };
  auto transport = make_curl_transport();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultServer server(c.server);
    auto request = request_to(server.endpoint() + "/bucket/key", c.method);
    request.timeouts = c.limits;
    if (c.method == Method::Put) request.body = std::make_shared<testing::PatternBody>(1, 0, c.body_bytes);
    const auto started = Clock::now();
    const auto result = exchange(*transport, std::move(request));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, HttpErrorKind::TimedOut) << result.error().message;
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_LT(Clock::now() - started, kGenerousBound);
  }
}

TEST(TransportLimits, TheHeadLimitCountsFromTheLastByteOfTheBody) {
  FaultServer server([](FaultServer::Connection& c) {
    while (c.read_request()) c.answer(200, "stored");
  });
  auto request = request_to(server.endpoint() + "/bucket/key", Method::Put);
  // Each read pauses longer than the head limit; the upload as a whole takes far longer.
  auto body = std::make_shared<testing::PatternBody>(2, 0, 200'000);
  body->slow(400ms);
  request.body = body;
  request.timeouts = {.response = 300ms, .idle = 5s};
  auto transport = make_curl_transport();
  const auto result = exchange(*transport, std::move(request));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(*result, "stored");
}

/// A loopback listener whose accept queue is full and never served: later connections stay in their
/// handshake. None when this system completes them all the same.
class UnacceptedListener {
 public:
  UnacceptedListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    for (int i = 0; i < 16; ++i) {
      if (!connects_at_once(address)) {
        full_ = true;
        return;
      }
    }
  }
  ~UnacceptedListener() {
    for (int fd : fillers_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
  }
  UnacceptedListener(const UnacceptedListener&) = delete;
  UnacceptedListener& operator=(const UnacceptedListener&) = delete;

  [[nodiscard]] bool full() const { return full_; }
  [[nodiscard]] std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  bool connects_at_once(const sockaddr_in& address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    fillers_.push_back(fd);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
    pollfd waiting{fd, POLLOUT, 0};
    return ::poll(&waiting, 1, 200) == 1;
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  bool full_ = false;
  std::vector<int> fillers_;
};

TEST(TransportLimits, TheConnectLimitEndsAHandshakeThatNeverCompletes) {
  UnacceptedListener listener;
  if (!listener.full()) GTEST_SKIP() << "this system completes connections beyond the accept queue";
  auto request = request_to(listener.endpoint() + "/bucket");
  request.timeouts = {.connect = 300ms, .response = 30s};
  const auto started = Clock::now();
  auto transport = make_curl_transport();
  const auto result = exchange(*transport, std::move(request));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, HttpErrorKind::TimedOut) << result.error().message;
  EXPECT_LT(Clock::now() - started, kGenerousBound);
}

TEST(TransportStop, EndsEveryExchangeInFlightAndRefusesNewOnes) {
  FaultServer server(serve_silently);
  std::stop_source shutdown;
  CurlTransportOptions options;
  options.stop = shutdown.get_token();
  auto transport = make_curl_transport(options);

  constexpr int kRequests = 24;
  std::vector<std::future<std::expected<std::string, HttpError>>> pending;
  for (int i = 0; i < kRequests; ++i) {
    pending.push_back(std::async(std::launch::async,
                                 [&] { return exchange(*transport, request_to(server.endpoint() + "/bucket")); }));
  }
  const auto deadline = Clock::now() + kGenerousBound;
  while (server.connections() < kRequests && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server.connections(), kRequests);

  const auto stopped = Clock::now();
  shutdown.request_stop();
  for (auto& p : pending) {
    ASSERT_EQ(p.wait_until(stopped + kGenerousBound), std::future_status::ready);
    const auto result = p.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, HttpErrorKind::Cancelled);
  }
  RecordProperty(
      "stop_ms_for_24_requests",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped).count()));

  const auto late = exchange(*transport, request_to(server.endpoint() + "/bucket"));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind, HttpErrorKind::Cancelled);
  EXPECT_EQ(server.connections(), kRequests);
}

}  // namespace
}  // namespace quelt::net

#pragma once
// The HTTP client seam: a transport sends one request and hands back the response head at once,
// with the body read afterwards piece by piece. Bodies stream in both directions, so memory stays
// flat whatever their size. The transport has no time limit of its own: every limit comes with
// the request. `make_curl_transport` (curl_transport.hpp) is the one the program uses; tests put
// their own transports in its place to inject faults.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace quelt::net {

enum class Method { Get, Head, Put, Post, Delete };

/// "GET", "HEAD", "PUT", "POST" or "DELETE".
std::string_view method_name(Method method) noexcept;

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};
using Headers = std::vector<Header>;

/// The value of the first header called `name` (ASCII case ignored), or none.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

/// A request body, read from its first byte to its end, possibly more than once.
class BodySource {
 public:
  virtual ~BodySource() = default;
  /// The number of bytes the body holds when known beforehand (sent as Content-Length).
  [[nodiscard]] virtual std::optional<std::uint64_t> size() const = 0;
  /// Fills the front of `buffer` with the next bytes and says how many; 0 only at the end.
  /// The error text says why the body cannot be read.
  virtual std::expected<std::size_t, std::string> read(std::span<char> buffer) = 0;
  /// Starts again at the first byte; false when the body cannot be read again.
  virtual bool rewind() = 0;
};

/// A body held in memory.
class MemoryBody final : public BodySource {
 public:
  explicit MemoryBody(std::string bytes) : bytes_(std::move(bytes)) {}
  [[nodiscard]] std::optional<std::uint64_t> size() const override { return bytes_.size(); }
  std::expected<std::size_t, std::string> read(std::span<char> buffer) override;
  bool rewind() override {
    position_ = 0;
    return true;
  }

 private:
  std::string bytes_;
  std::size_t position_ = 0;
};

/// Limits of one exchange; an absent limit is no limit.
struct Timeouts {
  /// To establish the connection (name lookup, TCP and TLS).
  std::optional<std::chrono::milliseconds> connect = std::nullopt;
  /// Until the head of the response has arrived, counted from the start, or for a request with
  /// a body from the moment its last byte was handed over (an upload is watched by `idle`).
  std::optional<std::chrono::milliseconds> response = std::nullopt;
  /// Longest pause without any byte moving while a body moves: the request's while it is sent,
  /// the response's while the caller waits for its next bytes.
  std::optional<std::chrono::milliseconds> idle = std::nullopt;
  /// The whole exchange, body included.
  std::optional<std::chrono::milliseconds> total = std::nullopt;
  friend bool operator==(const Timeouts&, const Timeouts&) = default;
};

/// `given` with each limit it leaves absent taken from `defaults`.
Timeouts with_default_limits(const Timeouts& given, const Timeouts& defaults);

/// Connects the given host and port to another address instead of looking the name up.
struct ConnectOverride {
  std::string host;
  std::uint16_t port = 0;
  std::string address;  // an IP address literal
};

struct HttpRequest {
  Method method = Method::Get;
  /// Absolute http or https URL, already percent-encoded.
  std::string url;
  /// Sent as given, in order. A missing Content-Type is not replaced by a default.
  Headers headers;
  /// The body; none sends no body (a PUT or POST then sends an empty one).
  std::shared_ptr<BodySource> body;
  Timeouts timeouts;
  /// A stop request ends the exchange within 100 ms with `HttpErrorKind::Cancelled`.
  std::stop_token stop;
  std::vector<ConnectOverride> connect_to;
};

enum class HttpErrorKind {
  InvalidRequest,  // the request could not be built (bad URL, unsupported scheme)
  TimedOut,        // a limit of `Timeouts` passed
  SendFailed,      // no response arrived: name lookup, connection, TLS, upload or body failure
  ReceiveFailed,   // the response started but could not be read to its end
  Cancelled,       // the stop token was triggered
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::SendFailed;
  /// What went wrong, in the library's words; never holds a header value.
  std::string message;
};

/// A response whose head has arrived. The body is read with `read`; dropping the response
/// before the end abandons the rest (its connection is then closed, not reused).
class HttpResponse {
 public:
  virtual ~HttpResponse() = default;
  [[nodiscard]] virtual int status() const = 0;
  [[nodiscard]] virtual const Headers& headers() const = 0;
  /// Copies the next body bytes into `buffer`; 0 at the end of the body.
  virtual std::expected<std::size_t, HttpError> read(std::span<char> buffer) = 0;
};

/// Sends requests. Implementations are thread-safe and reuse connections across requests.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  /// Sends `request` and waits until the response head has arrived (or a failure).
  virtual std::expected<std::unique_ptr<HttpResponse>, HttpError> send(HttpRequest request) = 0;
};

/// Reads the rest of the body into memory; a body longer than `limit` fails with ReceiveFailed.
std::expected<std::string, HttpError> read_body(HttpResponse& response, std::size_t limit);

}  // namespace quelt::net

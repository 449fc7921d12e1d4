#pragma once
// The TCP and TLS connection a collector channel runs over: `connect_collector_stream` resolves
// the address, connects within its time limit (each resolved address in turn), switches Nagle's
// algorithm off and runs the TLS handshake with the channel's pinned configuration and the fixed
// server name "quelt-data-collector". The result owns the socket and the OpenSSL connection; it
// is left non-blocking for the channel's driver.
//
// No shared state and no locks. Threads: runs on the caller's thread; only a name lookup runs
// on a short-lived thread of its own, so that a hanging resolver cannot outlast the time limit.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "collector/tls.hpp"

struct ssl_st;

namespace quelt::collector {

/// The longest the TCP connect may take, and the longest the whole set-up may take.
inline constexpr std::chrono::seconds kConnectTimeout{15};
/// Follows the address when the TCP connect did not finish in time.
inline constexpr std::string_view kDidNotAnswerSuffix = " did not answer";
/// Follows the address when the TLS handshake did not finish before the set-up's limit.
inline constexpr std::string_view kHandshakeTimeoutSuffix = " did not finish the TLS handshake";

/// A failed connection: the text the user reads as its reason, and whether a limit passed.
struct ConnectFailure {
  std::string text;
  bool timed_out = false;
};

/// A connected TLS stream: a non-blocking socket and its OpenSSL connection, both owned.
class TlsStream {
 public:
  TlsStream(int fd, ssl_st* ssl) noexcept : fd_(fd), ssl_(ssl) {}
  TlsStream(TlsStream&& other) noexcept;
  TlsStream& operator=(TlsStream&& other) noexcept;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;
  /// Closes the socket without a TLS close alert (the channel sends its own farewell first).
  ~TlsStream();

  [[nodiscard]] int fd() const noexcept { return fd_; }
  [[nodiscard]] ssl_st* ssl() const noexcept { return ssl_; }

 private:
  void reset() noexcept;
  int fd_ = -1;
  ssl_st* ssl_ = nullptr;
};

/// The time limits of one connection set-up.
struct ConnectLimits {
  /// The TCP connect's own limit, from the call on.
  std::chrono::milliseconds tcp = kConnectTimeout;
  /// When the whole set-up (TCP and TLS) must be done.
  std::chrono::steady_clock::time_point setup_deadline;
};

/// Connects to `address` ("host:port", an IPv6 host in brackets) and runs the TLS handshake with
/// `config` and the server name "quelt-data-collector". Fails with "{address} did not answer"
/// (timed out) when the TCP connect passes its limit, with the system's text for another connect
/// failure, with "{address} did not finish the TLS handshake" (timed out) when the set-up's
/// deadline passes during the handshake, and with OpenSSL's text for a failed handshake (a
/// rejected pin included).
std::expected<TlsStream, ConnectFailure> connect_collector_stream(std::string_view address,
                                                                  const ClientTlsConfig& config,
                                                                  const ConnectLimits& limits);

}  // namespace quelt::collector

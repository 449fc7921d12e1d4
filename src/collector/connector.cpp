/*
 * Opens a TLS connection to a collector in stages that share one style of waiting: split the
 * address, look the host up, connect a non-blocking socket, then drive the OpenSSL handshake. Each
 * wait is measured against a fixed point in time rather than a duration, so retries and
 * interruptions do not extend it. The descriptor is held first by `Fd`, which closes it on failed
 * attempts, and then by `TlsStream`, which keeps it beside the SSL object. Failures travel up as
 * `ConnectFailure` values, with `timed_out` set where a deadline ended the attempt.
 */
#include "collector/connector.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "collector/openssl_handles.hpp"

namespace quelt::collector {
namespace {

using Clock = std::chrono::steady_clock;

struct HostPort {
  std::string host;
  std::string port;
};

// Splits at the last colon, so the colons inside a bracketed IPv6 host stay with the host:
// "[::1]:8443" gives "::1" and "8443". The brackets are dropped because getaddrinfo expects the
// bare address. A missing colon or an empty port gives nullopt; whether the port is a number is
// left to the lookup.
std::optional<HostPort> split_address(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == address.size()) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

struct AddrinfoDeleter {
  void operator()(addrinfo* list) const noexcept { freeaddrinfo(list); }
};
using AddrinfoPtr = std::unique_ptr<addrinfo, AddrinfoDeleter>;

// The lookup runs on a thread of its own so that a resolver that hangs does not hold the caller
// past its limit; the thread ends with the lookup and drops its result when nobody waits.
struct Lookup {
  // Guards the fields below, which the lookup thread writes and the waiting caller reads.
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  int status = 0;
  AddrinfoPtr result;
};

std::expected<AddrinfoPtr, ConnectFailure> resolve(const HostPort& target, std::string_view address,
                                                   Clock::time_point deadline) {
  auto lookup = std::make_shared<Lookup>();
  // The thread holds its own share of the `Lookup` and its own copy of the target, because it may
  // outlive this call. A late result is freed with the last share.
  std::thread([lookup, target] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICSERV makes a port that is not a number fail instead of being looked up as a
    // service name; AI_ADDRCONFIG leaves out address families this computer has no address for.
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    addrinfo* list = nullptr;
    const int status = getaddrinfo(target.host.c_str(), target.port.c_str(), &hints, &list);
    std::lock_guard lock(lookup->mutex);
    lookup->status = status;
    lookup->result.reset(list);
    lookup->finished = true;
    lookup->done.notify_all();
  }).detach();
  std::unique_lock lock(lookup->mutex);
  // The predicate covers both a spurious wake-up and a lookup that finished before the wait began.
  if (!lookup->done.wait_until(lock, deadline, [&] { return lookup->finished; })) {
    return std::unexpected(ConnectFailure{fmt::format("{}{}", address, kDidNotAnswerSuffix), true});
  }
  if (lookup->status != 0) {
    return std::unexpected(
        ConnectFailure{fmt::format("failed to look up {}: {}", target.host, gai_strerror(lookup->status)), false});
  }
  return std::move(lookup->result);
}

// Rounds up, so 0.4 ms left becomes 1 and poll does not spin with a zero timeout just before the
// deadline. The cap keeps the value within an int; with 90 s left the first poll gets 60,000 ms
// and the loop in `wait_for` polls again for the rest.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// Waits for `events` on `fd` until `deadline`: false when the deadline passed first.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int timeout = remaining_ms(deadline);
    const int ready = ::poll(&entry, 1, timeout);
    if (ready > 0) return true;
    // A signal interrupted the poll; the next turn computes the time left afresh, so the deadline
    // does not move.
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return true;  // the next socket call reports the error
    if (Clock::now() >= deadline) return false;
  }
}

// Closes the socket on each path that leaves the address loop early; `release` hands the
// descriptor on and leaves -1, which the destructor ignores.
struct Fd {
  int value = -1;
  ~Fd() {
    if (value >= 0) ::close(value);
  }
  int release() noexcept { return std::exchange(value, -1); }
};

// Tries the resolved addresses in order and returns the first socket that connects, owned by the
// caller. Lookup and attempts share one deadline, so a wait that reaches it ends the whole call,
// while another error moves on to the next address. If none connects, the text is that of the last
// failure.
std::expected<int, ConnectFailure> connect_tcp(std::string_view address, Clock::time_point deadline) {
  const auto target = split_address(address);
  if (!target) return std::unexpected(ConnectFailure{fmt::format("{} is not a host and port", address), false});
  auto addresses = resolve(*target, address, deadline);
  if (!addresses) return std::unexpected(addresses.error());
  std::string last_error = "no address found";
  for (const addrinfo* entry = addresses->get(); entry != nullptr; entry = entry->ai_next) {
    // Non-blocking, so that connect returns at once and poll can enforce the deadline;
    // close-on-exec, so that a program started meanwhile does not inherit the socket.
    Fd socket{::socket(entry->ai_family, entry->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, entry->ai_protocol)};
    if (socket.value < 0) {
      last_error = std::strerror(errno);
      continue;
    }
    if (::connect(socket.value, entry->ai_addr, entry->ai_addrlen) != 0) {
      // EINPROGRESS is the normal answer of a non-blocking connect: the attempt goes on in the
      // background.
      if (errno != EINPROGRESS) {
        last_error = std::strerror(errno);
        continue;
      }
      if (!wait_for(socket.value, POLLOUT, deadline)) {
        return std::unexpected(ConnectFailure{fmt::format("{}{}", address, kDidNotAnswerSuffix), true});
      }
      // Writability says only that the attempt has ended; SO_ERROR tells whether it succeeded.
      int error = 0;
      socklen_t length = sizeof error;
      if (::getsockopt(socket.value, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      if (error != 0) {
        last_error = std::strerror(error);
        continue;
      }
    }
    const int on = 1;
    ::setsockopt(socket.value, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return socket.release();
  }
  if (Clock::now() >= deadline) {
    return std::unexpected(ConnectFailure{fmt::format("{}{}", address, kDidNotAnswerSuffix), true});
  }
  return std::unexpected(ConnectFailure{last_error, false});
}

// A socket BIO like OpenSSL's own, except that it writes with MSG_NOSIGNAL: a collector that
// closes the connection must fail the write with EPIPE, not end the program with SIGPIPE.
int write_without_sigpipe(BIO* bio, const char* data, int size) {
  int fd = -1;
  BIO_get_fd(bio, &fd);
  // BIO_sock_should_retry judges by errno, so a value left from an earlier call must not be there.
  errno = 0;
  const auto sent = ::send(fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  BIO_clear_retry_flags(bio);
  // The retry flag is what lets SSL_get_error report SSL_ERROR_WANT_WRITE for a full socket buffer
  // instead of a broken connection.
  if (sent <= 0 && BIO_sock_should_retry(static_cast<int>(sent))) BIO_set_retry_write(bio);
  return static_cast<int>(sent);
}

// Builds the method table once, on first use, and keeps it for the life of the program, since BIOs
// point to it. Everything but the write comes from OpenSSL's socket BIO, including the ctrl
// function that BIO_set_fd and BIO_get_fd rely on. A failed allocation gives null, which
// `attach_socket` checks.
const BIO_METHOD* socket_method() {
  static BIO_METHOD* const method = [] {
    const BIO_METHOD* plain = BIO_s_socket();
    BIO_METHOD* own = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                   "collector socket");
    if (own == nullptr) return own;
    BIO_meth_set_write(own, write_without_sigpipe);
    BIO_meth_set_read(own, BIO_meth_get_read(plain));
    BIO_meth_set_puts(own, BIO_meth_get_puts(plain));
    BIO_meth_set_ctrl(own, BIO_meth_get_ctrl(plain));
    BIO_meth_set_create(own, BIO_meth_get_create(plain));
    BIO_meth_set_destroy(own, BIO_meth_get_destroy(plain));
    return own;
  }();
  return method;
}

// Gives `ssl` the socket through `socket_method`; the stream keeps owning the descriptor.
bool attach_socket(SSL* ssl, int fd) {
  const BIO_METHOD* method = socket_method();
  if (method == nullptr) return false;
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return false;
  // BIO_NOCLOSE keeps SSL_free from closing the descriptor, which `TlsStream::reset` closes
  // itself; otherwise it would be closed twice.
  BIO_set_fd(bio, fd, BIO_NOCLOSE);
  // The SSL object takes over the BIO. Passing the same one for reading and writing uses up a
  // single reference, so nothing is left to free here.
  SSL_set_bio(ssl, bio, bio);
  return true;
}

// Must run right after the failed SSL_connect, while errno and the thread's error queue still
// describe it. A system-call error with an empty queue has no OpenSSL text: a result or errno of
// zero then means the connection ended, and otherwise errno supplies the words.
std::string handshake_error(SSL* ssl, int result) {
  const int kind = SSL_get_error(ssl, result);
  if (kind == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    ERR_clear_error();
    if (result == 0 || errno == 0) return "the server closed the connection during the TLS handshake";
    return std::strerror(errno);
  }
  if (kind == SSL_ERROR_ZERO_RETURN) return "the server closed the connection during the TLS handshake";
  return openssl::error_text("TLS handshake failed");
}

}  // namespace

// The source is left with -1 and null, so its destructor neither closes nor frees what has moved.
TlsStream::TlsStream(TlsStream&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), ssl_(std::exchange(other.ssl_, nullptr)) {}

TlsStream& TlsStream::operator=(TlsStream&& other) noexcept {
  // Without this check a self-assignment would release the very handles it is about to take.
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    ssl_ = std::exchange(other.ssl_, nullptr);
  }
  return *this;
}

TlsStream::~TlsStream() { reset(); }

// Frees the SSL object before closing the socket beneath it, then clears both fields so that a
// further call does nothing.
void TlsStream::reset() noexcept {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
  ssl_ = nullptr;
  fd_ = -1;
}

std::expected<TlsStream, ConnectFailure> connect_collector_stream(std::string_view address,
                                                                  const ClientTlsConfig& config,
                                                                  const ConnectLimits& limits) {
  const auto tcp_deadline = Clock::now() + limits.tcp;
  auto fd = connect_tcp(address, tcp_deadline);
  if (!fd) return std::unexpected(fd.error());
  // The stream owns the descriptor from here on, even when SSL_new gives null, so each return
  // below closes it.
  TlsStream stream(*fd, SSL_new(config.native()));
  SSL* ssl = stream.ssl();
  if (ssl == nullptr) return std::unexpected(ConnectFailure{openssl::error_text("TLS set-up failed"), false});
  // For the non-blocking writes that follow the set-up: a write may finish with only part of the
  // data, and a retry may pass the same bytes from another address, which OpenSSL would otherwise
  // refuse.
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (!attach_socket(ssl, stream.fd()) || SSL_set_tlsext_host_name(ssl, std::string(kCollectorServerName).c_str()) != 1) {
    return std::unexpected(ConnectFailure{openssl::error_text("TLS set-up failed"), false});
  }
  // SSL_get_error also looks at the thread's error queue, so an entry left by earlier work would
  // be taken for a handshake failure.
  ERR_clear_error();
  // SSL_connect returns whenever it would block; the loop waits for the direction it asks for and
  // calls it again until the handshake is done. Any other kind leaves `events` at 0 and ends the
  // attempt.
  for (;;) {
    const int result = SSL_connect(ssl);
    if (result == 1) return stream;
    const int kind = SSL_get_error(ssl, result);
    short events = 0;
    if (kind == SSL_ERROR_WANT_READ) events = POLLIN;
    if (kind == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    if (events == 0) return std::unexpected(ConnectFailure{handshake_error(ssl, result), false});
    if (!wait_for(stream.fd(), events, limits.setup_deadline)) {
      return std::unexpected(ConnectFailure{fmt::format("{}{}", address, kHandshakeTimeoutSuffix), true});
    }
  }
}

}  // namespace quelt::collector

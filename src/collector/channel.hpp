#pragma once
// The gRPC channel to one collector: one HTTP/2 connection (libnghttp2) over the mutual-TLS
// stream of `connect_collector_stream`, and the typed calls of the service
// "zivadozid.collector.v1.Collector" on it. Every request goes out zstd-compressed (level 3)
// with "grpc-encoding: zstd" and "grpc-accept-encoding: zstd"; a message is at most 8 MiB either
// way. The connection is made when the channel opens; it is kept alive by a PING every 30 s,
// also while no call is open, and closed when a PING stays unanswered for 20 s. A call on a
// channel whose connection broke connects again through the same address and pin.
//
// A `CollectorClient` can be copied; copies share the channel, and their calls run as separate
// HTTP/2 streams on the one connection. Unary calls end at the caller's cancel or at their
// deadline (`kUnaryCallTimeout` unless the caller gives one), so a collector that answers the
// keep-alive but never the call cannot hold the caller; streams end at the caller's cancel, at
// a deadline only when one is given. The program's shutdown ends every connection.
//
// Locks: the channel's mutex (held while it connects, so concurrent calls wait for one attempt)
// is taken before a connection's queue mutex; each call's own mutex is taken alone. Threads:
// each connection has one driver thread that owns the HTTP/2 session and the socket; callers
// hand it work through the queue and wait on their call's state. Decompressing and decoding run
// on the caller's thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/app_error.hpp"
#include "collector/connector.hpp"
#include "collector/identity.hpp"
#include "collector/messages.hpp"
#include "collector/status.hpp"
#include "collector/tls.hpp"
#include "collector/wire.hpp"
#include "records/backup/collector.hpp"

namespace quelt::collector {

/// The origin every request names; never resolved (the address goes to the connector).
inline constexpr std::string_view kChannelScheme = "http";
inline constexpr std::string_view kChannelAuthority = "quelt-data-collector";
/// The zstd level of requests.
inline constexpr int kRequestCompressionLevel = 3;
/// How often the connection is pinged, and how long a PING may stay unanswered.
inline constexpr std::chrono::seconds kKeepAliveInterval{30};
inline constexpr std::chrono::seconds kKeepAliveTimeout{20};
/// The deadline of a unary call whose caller gives none.
inline constexpr std::chrono::seconds kUnaryCallTimeout{300};
/// The message of a call that cannot start because the channel cannot connect.
inline constexpr std::string_view kNotReadyPrefix = "Service was not ready: ";
/// The message of an OK reply that carried no message.
inline constexpr std::string_view kMissingResponseMessage = "Missing response message.";

/// The channel's time limits. Only tests shorten them.
struct ChannelTimings {
  /// The TCP connect's limit, and the limit of the whole set-up (TCP, TLS and the server's
  /// first HTTP/2 settings).
  std::chrono::milliseconds connect = kConnectTimeout;
  std::chrono::milliseconds keepalive_interval = kKeepAliveInterval;
  std::chrono::milliseconds keepalive_timeout = kKeepAliveTimeout;
};

/// How one call may end early: the caller's cancel (the call then ends with Cancelled) and a
/// time limit for the whole call (it then ends with DeadlineExceeded). A unary call without a
/// limit gets `kUnaryCallTimeout`; a stream without one has none.
struct CallOptions {
  std::stop_token cancel;
  std::optional<std::chrono::milliseconds> timeout;
};

class ChannelCore;
class CallCore;

/// The receiving end of a server-streaming call. Dropping it before the end resets the stream.
template <class Reply>
class ServerStream {
 public:
  explicit ServerStream(std::shared_ptr<CallCore> call) : call_(std::move(call)) {}

  /// The next message, none once the stream ended with OK, or the status it failed with (a
  /// message that does not decode is Internal, one over 8 MiB OutOfRange). After the end, every
  /// further call answers the same.
  std::expected<std::optional<Reply>, Status> next();

 private:
  std::shared_ptr<CallCore> call_;
};

/// A started call: the stream's messages as protobuf bytes, and its end.
class CallCore {
 public:
  virtual ~CallCore() = default;
  /// The next message's protobuf bytes (decompressed), none at the end with OK, or the status.
  virtual std::expected<std::optional<std::string>, Status> next_message() = 0;
};

/// The client of one collector: the channel plus the call settings. Cheap to copy.
class CollectorClient {
 public:
  explicit CollectorClient(std::shared_ptr<ChannelCore> channel) : channel_(std::move(channel)) {}

  /// A unary call: the reply, or the status the call ended with. A non-OK status in the headers
  /// or the trailers wins over a message; an OK end without a message is Internal "Missing
  /// response message."; a channel that cannot connect gives Unknown "Service was not ready: "
  /// with the reason.
  template <Rpc R>
    requires(!RpcTraits<R>::server_streaming)
  std::expected<typename RpcTraits<R>::Reply, Status> call(const typename RpcTraits<R>::Request& request,
                                                           const CallOptions& options = {}) const;

  /// A server-streaming call. Failing to start shows at the first `next`.
  template <Rpc R>
    requires(RpcTraits<R>::server_streaming)
  ServerStream<typename RpcTraits<R>::Reply> stream(const typename RpcTraits<R>::Request& request,
                                                    const CallOptions& options = {}) const {
    return ServerStream<typename RpcTraits<R>::Reply>(start(R, wire::encode(request), options));
  }

  // The service's calls by name.
  auto pair(const PairRequest& request, const CallOptions& options = {}) const { return call<Rpc::Pair>(request, options); }
  auto info(const CallOptions& options = {}) const { return call<Rpc::Info>(Empty{}, options); }
  auto set_config(const Config& request, const CallOptions& options = {}) const {
    return call<Rpc::SetConfig>(request, options);
  }
  auto check(const ImageRequest& request, const CallOptions& options = {}) const {
    return call<Rpc::Check>(request, options);
  }
  auto start_image(const ImageRequest& request, const CallOptions& options = {}) const {
    return call<Rpc::StartImage>(request, options);
  }
  auto finish(const JobRef& request, const CallOptions& options = {}) const { return call<Rpc::Finish>(request, options); }
  auto cancel(const JobRef& request, const CallOptions& options = {}) const { return call<Rpc::Cancel>(request, options); }
  auto remove_client(const ClientRef& request, const CallOptions& options = {}) const {
    return call<Rpc::RemoveClient>(request, options);
  }
  auto read_disk(const DiskRef& request, const CallOptions& options = {}) const {
    return stream<Rpc::ReadDisk>(request, options);
  }
  auto watch(const JobRef& request, const CallOptions& options = {}) const { return stream<Rpc::Watch>(request, options); }

  /// Starts `rpc` with an encoded request; the typed calls above go through it.
  [[nodiscard]] std::shared_ptr<CallCore> start(Rpc rpc, std::string request, const CallOptions& options) const;

 private:
  std::shared_ptr<ChannelCore> channel_;
};

/// An opened channel, and the fingerprint of the certificate the server showed.
struct OpenedChannel {
  CollectorClient client;
  std::string fingerprint;
};

/// A channel that could not be opened: the reason (the deepest cause's text), and the
/// fingerprint of the certificate the server showed ("" when it showed none).
struct ChannelFailure {
  std::string text;
  std::string fingerprint;
};

/// Opens the channel to the collector at `host` and `port`, presenting `identity` and accepting
/// the server only through `pin`, and connects at once (at most `timings.connect`).
std::expected<OpenedChannel, ChannelFailure> open_collector_channel(std::string_view host, std::uint16_t port,
                                                                    const ClientIdentity& identity, const Pin& pin,
                                                                    const ChannelTimings& timings = {});

/// Opens the channel to a paired collector with its recorded fingerprint as the pin. A server
/// that showed another certificate fails with "The server at {address} is not the collector
/// paired with Quelt Secure Data (...)"; every other failure with the unreachable-collector text
/// and the failure's reason. Both are `Sync` errors.
std::expected<CollectorClient, AppError> connect_to_link(const records::backup::CollectorLink& link,
                                                         const ClientIdentity& identity,
                                                         const ChannelTimings& timings = {});

// ---- the typed calls' bodies -----------------------------------------------------------------

/// The status of a reply message that does not decode.
Status decode_failure_status(const wire::DecodeError& error);

template <class Reply>
std::expected<std::optional<Reply>, Status> ServerStream<Reply>::next() {
  auto message = call_->next_message();
  if (!message) return std::unexpected(message.error());
  if (!*message) return std::optional<Reply>{};
  auto reply = wire::decode<Reply>(**message);
  if (!reply) return std::unexpected(decode_failure_status(reply.error()));
  return std::optional<Reply>(std::move(*reply));
}

/// The reply of a unary call from its stream: the first message, once the stream ended with OK.
std::expected<std::string, Status> unary_reply(CallCore& call);

template <Rpc R>
  requires(!RpcTraits<R>::server_streaming)
std::expected<typename RpcTraits<R>::Reply, Status> CollectorClient::call(
    const typename RpcTraits<R>::Request& request, const CallOptions& options) const {
  CallOptions bounded = options;
  if (!bounded.timeout) bounded.timeout = kUnaryCallTimeout;
  auto reply = unary_reply(*start(R, wire::encode(request), bounded));
  if (!reply) return std::unexpected(reply.error());
  auto decoded = wire::decode<typename RpcTraits<R>::Reply>(*reply);
  if (!decoded) return std::unexpected(decode_failure_status(decoded.error()));
  return std::move(*decoded);
}

}  // namespace quelt::collector

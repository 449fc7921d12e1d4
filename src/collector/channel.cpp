/*
 * Runs gRPC calls to a collector over one shared TLS connection, with nghttp2 speaking HTTP/2.
 * Starting a call compresses and frames the request, takes a usable connection from ChannelCore
 * and hands a CallState to that connection's driver thread. Once running, that thread works the
 * TLS stream and the nghttp2 session; callers reach it through a command queue and an eventfd.
 * Reply bytes gather in the CallState, where StreamCall cuts them into messages and hands
 * flow-control window back as it reads. A connection that fails ends its open calls as
 * Unavailable, and the next call connects anew.
 */
#include "collector/channel.hpp"

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/log.hpp"
#include "base/shutdown.hpp"
#include "collector/errors.hpp"
#include "collector/openssl_handles.hpp"

namespace quelt::collector {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kCollectorLogTarget = "quelt_data_lib::syncjobs::collector";
/// The gRPC frame header: the compressed flag and the length, 4 bytes big-endian.
constexpr std::size_t kFrameHeaderBytes = 5;
/// What one stream may have in flight towards us: room for one whole message and its header,
/// and as much again, so the next message arrives while the caller works on the last one.
constexpr std::int32_t kStreamWindow = 2 * static_cast<std::int32_t>(kMaxMessageBytes) + 64 * 1024;
/// What all streams together may have in flight.
constexpr std::int32_t kConnectionWindow = 4 * kStreamWindow;
/// The largest DATA frame we accept.
constexpr std::uint32_t kMaxFrameSize = 1024 * 1024;
/// How much one TLS read takes at most, and how much of nghttp2's output is gathered per write.
constexpr std::size_t kReadChunk = 256 * 1024;
// This is a soft limit: the gathering loop checks it before asking nghttp2 for more, so the last
// piece taken may carry the batch past it.
constexpr std::size_t kWriteBatch = 1024 * 1024;
/// A taken prefix of a stream's buffer is dropped once it is this large.
constexpr std::size_t kCompactAfter = 1024 * 1024;

// Rounds up to whole seconds, so a short limit is not reported as zero: 1 ms gives "1 second",
// 1500 ms gives (1500 + 999) / 1000 = 2, "2 seconds". Only a limit of 0 gives "0 seconds".
std::string seconds_text(std::chrono::milliseconds limit) {
  const auto seconds = (limit.count() + 999) / 1000;
  return seconds == 1 ? std::string("1 second") : fmt::format("{} seconds", seconds);
}

// ---- compression -----------------------------------------------------------------------------

std::expected<std::string, Status> compress_request(std::string_view message) {
  // Sized for the worst case, so data that does not shrink still fits; the string is cut to the
  // real size afterwards.
  std::string out(ZSTD_compressBound(message.size()), '\0');
  const std::size_t size =
      ZSTD_compress(out.data(), out.size(), message.data(), message.size(), kRequestCompressionLevel);
  if (ZSTD_isError(size)) {
    return std::unexpected(
        Status{StatusCode::Internal, fmt::format("Compressing the request failed: {}", ZSTD_getErrorName(size))});
  }
  out.resize(size);
  return out;
}

// Used both for a size the sender announced and for a size reached while decoding. In the second
// case the number is how far decoding got, not the full length of the message.
Status too_large(std::size_t size) {
  return {StatusCode::OutOfRange, fmt::format("Error, decoded message length too large: found {} bytes, the limit is: {} bytes",
                                              size, kMaxMessageBytes)};
}

struct DctxDeleter {
  void operator()(ZSTD_DCtx* context) const noexcept { ZSTD_freeDCtx(context); }
};

// Decompresses one reply message, stopping as soon as it grows past the message limit.
std::expected<std::string, Status> decompress_reply(std::string_view compressed) {
  std::unique_ptr<ZSTD_DCtx, DctxDeleter> context(ZSTD_createDCtx());
  if (!context) return std::unexpected(Status{StatusCode::Internal, "Decompressing the reply failed: out of memory"});
  // Grows chunk by chunk and is checked before each append, so it never holds more than
  // kMaxMessageBytes, whatever size the compressed data claims.
  std::string out;
  // The size in the frame header is optional and only the sender's word. It serves to refuse an
  // oversized message early and to reserve memory; the loop below still counts the real bytes.
  const auto declared = ZSTD_getFrameContentSize(compressed.data(), compressed.size());
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR) {
    if (declared > kMaxMessageBytes) return std::unexpected(too_large(declared));
    out.reserve(declared);
  }
  ZSTD_inBuffer input{compressed.data(), compressed.size(), 0};
  std::array<char, 128 * 1024> chunk{};
  for (;;) {
    // A fresh output window over the same chunk each round, while `input` keeps its position. One
    // call may fill the chunk before the input is used up, or use up the input with output still
    // held back in the context.
    ZSTD_outBuffer output{chunk.data(), chunk.size(), 0};
    const std::size_t result = ZSTD_decompressStream(context.get(), &output, &input);
    if (ZSTD_isError(result)) {
      return std::unexpected(
          Status{StatusCode::Internal, fmt::format("Decompressing the reply failed: {}", ZSTD_getErrorName(result))});
    }
    if (out.size() + output.pos > kMaxMessageBytes) return std::unexpected(too_large(out.size() + output.pos));
    out.append(chunk.data(), output.pos);
    // 0: the last frame is decoded and flushed, even when that filled the chunk exactly.
    if (input.pos == input.size && result == 0) return out;
    // All input is used and the decoder had room to spare, yet it still expects more: the frame is
    // cut short. Empty input ends here too. With a full chunk the loop goes round again, since
    // more output may be waiting.
    if (input.pos == input.size && output.pos < output.size) {
      return std::unexpected(Status{StatusCode::Internal, "Decompressing the reply failed: the data ended early"});
    }
  }
}

// ---- statuses from HTTP/2 --------------------------------------------------------------------

std::string percent_decoded(std::string_view text) {
  // Undoes the percent-encoding of a gRPC status message. "a%20b" becomes "a b", while an escape
  // that is cut short or not hexadecimal, as in "100%" or "%zz", is kept as it stands. Comparing
  // the end pointer makes sure both digits were read: "%4g" stops after one and stays literal.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned value = 0;
    if (text[i] == '%' && i + 2 < text.size() &&
        std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16).ptr == text.data() + i + 3) {
      out.push_back(static_cast<char>(value));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Accepts a whole decimal number from 0 to 16 and uses it directly as the enumerator's value, so
// the numbering of StatusCode must stay that of gRPC. "5" is taken as 5; "", "5x" and "17" become
// Unknown.
StatusCode status_code_of(std::string_view text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value > 16) return StatusCode::Unknown;
  return static_cast<StatusCode>(value);
}

// The status of a reply that came without a gRPC status, by its HTTP status.
Status status_of_http(int http_status) {
  // Stays Unknown for each HTTP status without a case of its own, 500 for example. The number goes
  // into the text, so it is not lost when several statuses share one code.
  StatusCode code = StatusCode::Unknown;
  switch (http_status) {
    case 400:
      code = StatusCode::Internal;
      break;
    case 401:
      code = StatusCode::Unauthenticated;
      break;
    case 403:
      code = StatusCode::PermissionDenied;
      break;
    case 404:
      code = StatusCode::Unimplemented;
      break;
    case 429:
    case 502:
    case 503:
    case 504:
      code = StatusCode::Unavailable;
      break;
    default:
      break;
  }
  return {code, fmt::format("the collector answered with HTTP status {}", http_status)};
}

// The status of a stream the collector reset, by the HTTP/2 error code.
Status status_of_reset(std::uint32_t error_code) {
  // Internal unless the HTTP/2 code says something more precise. A refused stream was not
  // processed by the server, hence Unavailable, the code that tells a caller that trying again can
  // help.
  StatusCode code = StatusCode::Internal;
  switch (error_code) {
    case NGHTTP2_REFUSED_STREAM:
      code = StatusCode::Unavailable;
      break;
    case NGHTTP2_CANCEL:
      code = StatusCode::Cancelled;
      break;
    case NGHTTP2_ENHANCE_YOUR_CALM:
      code = StatusCode::ResourceExhausted;
      break;
    case NGHTTP2_INADEQUATE_SECURITY:
      code = StatusCode::PermissionDenied;
      break;
    default:
      break;
  }
  return {code, fmt::format("the collector reset the call ({})", nghttp2_http2_strerror(error_code))};
}

// ---- one call's shared state -----------------------------------------------------------------

// What the driver learns of one stream and the caller takes from it. The mutex guards every
// field but `request` and `request_sent`, which only the driver touches once it was handed over.
struct CallState {
  // Held by the driver while it adds bytes or records the end, and by the caller while it cuts
  // messages out of `data`. StreamCall has to release it before it abandons the call, because that
  // path locks it again.
  std::mutex mutex;
  // The `_any` variant is needed because its waits accept a stop token, which lets a cancel wake a
  // caller that is blocked in `next_message`.
  std::condition_variable_any changed;

  // Stays 0 until the driver has opened the stream. Commands for a call that never got that far
  // see 0 and leave the session alone.
  std::int32_t stream_id = 0;
  int http_status = 0;
  std::string encoding;
  // Filled from the reply headers or trailers, in whichever order the code and the message arrive.
  // Once set it outranks the HTTP status and the reset code when the stream closes.
  std::optional<Status> grpc_status;
  // Raw reply bytes, frame headers included. The part from `taken` to the end is unread and still
  // occupies flow-control window.
  std::string data;
  std::size_t taken = 0;
  bool closed = false;
  // Has a meaning only once `closed` is true. Whole messages still in `data` are handed out before
  // this status is.
  Status end;
  // Set by the caller when it stops reading. From then on arriving bytes are dropped instead of
  // stored, and a stream not yet opened is not opened at all.
  bool abandoned = false;

  std::string request;
  std::size_t request_sent = 0;
  std::string path;
  std::optional<std::chrono::milliseconds> timeout;

  // Called by the driver with the lock held: the end of the stream, once.
  void close_with(Status status) {
    // The first end wins. A stream that already closed with its own status keeps it when the
    // connection fails later.
    if (closed) return;
    closed = true;
    end = std::move(status);
    changed.notify_all();
  }
};

// ---- one connection --------------------------------------------------------------------------

struct SessionDeleter {
  void operator()(nghttp2_session* session) const noexcept { nghttp2_session_del(session); }
};

// One TLS connection with its HTTP/2 session and the driver thread that works them. The public
// calls only queue a command and wake the driver, so they do not wait for the network. StreamCalls
// share ownership; the driver owns call states but no reference to the Connection, so there is no
// cycle, and the last owner's release stops and joins the thread.
class Connection {
 public:
  // Connects to `address` and waits for the server's first settings, all before `deadline`.
  static std::expected<std::shared_ptr<Connection>, ConnectFailure> open(std::string_view address,
                                                                         const ClientTlsConfig& tls,
                                                                         const ChannelTimings& timings);

  Connection(TlsStream stream, const ChannelTimings& timings);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Whether new calls may start here (not failed, no GOAWAY).
  [[nodiscard]] bool usable() const noexcept { return usable_.load(); }

  // Starts the call's stream.
  void submit(std::shared_ptr<CallState> call) { post(Submit{std::move(call)}); }
  // Gives the window of `bytes` the caller took back to the collector.
  void consume(std::shared_ptr<CallState> call, std::size_t bytes) { post(Consume{std::move(call), bytes}); }
  // Resets the stream of an abandoned call (when still open) and gives back the window its
  // unread bytes hold.
  void abandon(std::shared_ptr<CallState> call) { post(Abandon{std::move(call)}); }

 private:
  struct Submit {
    std::shared_ptr<CallState> call;
  };
  struct Consume {
    std::shared_ptr<CallState> call;
    std::size_t bytes;
  };
  struct Abandon {
    std::shared_ptr<CallState> call;
  };
  using Command = std::variant<Submit, Consume, Abandon>;

  // Queues a command, or finds out under the same lock that the driver has finished. `fail` sets
  // `finished_` under that lock before it drains the queue, so a command is either drained there
  // or turned away here and cannot be stranded in between.
  void post(Command command) {
    std::string failure;
    {
      std::lock_guard lock(queue_mutex_);
      if (!finished_) {
        queue_.push_back(std::move(command));
      } else {
        // The command has not been moved from on this path, which is why the code below may still
        // look into it.
        failure = failure_;
      }
    }
    if (failure.empty()) {
      wake();
    } else if (auto* submit = std::get_if<Submit>(&command)) {
      // The driver has ended: nothing posted now would ever run.
      std::lock_guard lock(submit->call->mutex);
      // Ends the call here, as its caller would otherwise wait for a driver that no longer runs.
      // Consume and Abandon are simply dropped: a dead connection has no window to refill and no
      // stream to reset.
      submit->call->close_with(Status{StatusCode::Unavailable, failure});
    }
  }
  // Adds to the eventfd's counter, which makes the driver's poll return. Several wakes before the
  // driver looks merge into one, which is enough because it takes the whole queue at once. A
  // failed write is ignored: a counter too full to add to is already readable.
  void wake() const noexcept {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
  }
  void run_command(Command& command);
  void give_back(std::int32_t id, std::size_t bytes);

  // Waits for the driver to report the server's settings or a failure. When it returns false, an
  // empty `failure` means the deadline passed.
  bool wait_until_ready(Clock::time_point deadline, std::string& failure);
  void run();
  void run_commands();
  bool read_available();
  bool write_pending();
  void fail(std::string text);
  void start_stream(const std::shared_ptr<CallState>& call);

  static CallState* call_of(nghttp2_session* session, std::int32_t stream_id) {
    // A plain pointer stored when the stream was opened. It stays valid because `calls_` owns the
    // state until the stream's close callback has run.
    return static_cast<CallState*>(nghttp2_session_get_stream_user_data(session, stream_id));
  }
  static int on_header(nghttp2_session*, const nghttp2_frame*, const std::uint8_t*, std::size_t, const std::uint8_t*,
                       std::size_t, std::uint8_t, void*);
  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t*, std::size_t, void*);
  static int on_frame(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_close(nghttp2_session*, std::int32_t, std::uint32_t, void*);
  static ssize_t read_request(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t, std::uint32_t*,
                              nghttp2_data_source*, void*);

  TlsStream stream_;
  ChannelTimings timings_;
  std::unique_ptr<nghttp2_session, SessionDeleter> session_;
  int wake_fd_ = -1;
  // Read by callers choosing a connection, cleared by the driver. A GOAWAY clears it while running
  // calls go on, so false does not mean that the connection is dead.
  std::atomic<bool> usable_{true};

  // Guards the queue and the flags and failure text below it, which callers and the driver share.
  std::mutex queue_mutex_;
  std::condition_variable ready_changed_;
  std::deque<Command> queue_;
  bool stopping_ = false;
  bool ready_ = false;
  // Set once no command will be run any more; `failure_` is filled in the same locked step, so
  // whoever sees this flag also sees the reason.
  bool finished_ = false;
  // Keeps the first reason given; later failures do not replace it. Only the driver writes it, so
  // the driver may read it without the lock.
  std::string failure_;

  // Driver-only state.
  bool failed_ = false;
  // The streams now open, by id. It owns the states that nghttp2 holds as plain pointers, so an
  // entry may go only when its stream is closed or the session will not be run again.
  std::map<std::int32_t, std::shared_ptr<CallState>> calls_;
  // Output taken from nghttp2 but not yet fully written. It is refilled only after `out_sent_` has
  // reached its end, because OpenSSL expects a blocked write to be repeated with the same data.
  std::string out_;
  std::size_t out_sent_ = 0;
  // Set when SSL_read cannot go on until the socket is writable. The loop then polls for POLLOUT
  // as well and retries the read, not a write, when it comes.
  bool write_blocked_on_read_ = false;
  Clock::time_point next_ping_;
  // Present while a ping is unanswered, and cleared by its acknowledgement.
  std::optional<Clock::time_point> ping_deadline_;
  std::thread thread_;
};

Connection::Connection(TlsStream stream, const ChannelTimings& timings) : stream_(std::move(stream)), timings_(timings) {
  // Non-blocking, so neither a wake nor the driver's read of the counter can stall a thread.
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_close);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // Window updates follow what the callers take, so a slow reader holds the collector back.
  nghttp2_option_set_no_auto_window_update(option, 1);
  nghttp2_session* session = nullptr;
  nghttp2_session_client_new2(&session, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  session_.reset(session);
  const std::array<nghttp2_settings_entry, 3> settings{{
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kMaxFrameSize},
  }};
  // Only queued here; the bytes go out when the driver first writes.
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  // The settings above size the window of each stream, not that of the connection. Stream id 0
  // names the connection, whose window would otherwise keep the small HTTP/2 default and throttle
  // all streams together.
  nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  next_ping_ = Clock::now() + timings_.keepalive_interval;
  // Must come last: the driver uses the session, the eventfd and the ping time from its first
  // round.
  thread_ = std::thread([this] { run(); });
}

Connection::~Connection() {
  {
    std::lock_guard lock(queue_mutex_);
    stopping_ = true;
  }
  wake();
  // The join has to come before the eventfd is closed, since the driver polls that descriptor and
  // its shutdown callback writes to it.
  if (thread_.joinable()) thread_.join();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

std::expected<std::shared_ptr<Connection>, ConnectFailure> Connection::open(std::string_view address,
                                                                            const ClientTlsConfig& tls,
                                                                            const ChannelTimings& timings) {
  // One deadline for connecting and for the wait on the settings. With a limit of 10 s, a connect
  // that takes 7 s leaves 3 s for the settings.
  const auto deadline = Clock::now() + timings.connect;
  auto stream = connect_collector_stream(address, tls, ConnectLimits{timings.connect, deadline});
  if (!stream) return std::unexpected(stream.error());
  auto connection = std::make_shared<Connection>(std::move(*stream), timings);
  std::string failure;
  if (!connection->wait_until_ready(deadline, failure)) {
    // No failure text means the time ran out, and this is the one case here that sets the flag to
    // true. Returning drops the only reference, which stops the driver and closes the connection.
    if (failure.empty()) return std::unexpected(ConnectFailure{fmt::format("{}{}", address, kHandshakeTimeoutSuffix), true});
    return std::unexpected(ConnectFailure{failure, false});
  }
  return connection;
}

bool Connection::wait_until_ready(Clock::time_point deadline, std::string& failure) {
  std::unique_lock lock(queue_mutex_);
  ready_changed_.wait_until(lock, deadline, [&] { return ready_ || finished_; });
  // Settings that arrived just before the connection broke do not count as ready.
  if (ready_ && !finished_) return true;
  failure = failure_;
  return false;
}

// The driver's loop. Each round runs the queued commands first, then writes, so the frames they
// cause leave in the same round. It then sees to the pings and sleeps in poll until the socket, a
// wake or the next ping time calls.
void Connection::run() {
  // Lets a program shutdown interrupt the poll. It lives as long as this function, and its
  // destructor waits for a callback in progress, so `wake` is not called on a connection that is
  // gone.
  std::stop_callback on_shutdown(shutdown_token(), [this] { wake(); });
  std::array<pollfd, 2> polled{};
  while (true) {
    {
      std::lock_guard lock(queue_mutex_);
      if (stopping_) break;
    }
    if (shutdown_token().stop_requested()) {
      fail("the program is shutting down");
      break;
    }
    run_commands();
    if (!write_pending()) break;
    const auto now = Clock::now();
    // Checked before a new ping is considered. With an interval of 30 s and a timeout of 10 s, a
    // ping sent at 30 s that is still unanswered at 40 s ends the connection.
    if (ping_deadline_ && now >= *ping_deadline_) {
      const auto text = fmt::format("the collector did not answer a keep-alive ping within {}",
                                    seconds_text(timings_.keepalive_timeout));
      log::get(kCollectorLogTarget)->warn("Closing the connection to a collector: {}", text);
      fail(text);
      break;
    }
    if (now >= next_ping_) {
      // At most one ping is outstanding. If the interval is shorter than the timeout, the next
      // time is moved on without sending another.
      if (!ping_deadline_) {
        nghttp2_submit_ping(session_.get(), NGHTTP2_FLAG_NONE, nullptr);
        ping_deadline_ = now + timings_.keepalive_timeout;
      }
      next_ping_ = now + timings_.keepalive_interval;
      // Goes round again so that the ping is written before the driver sleeps.
      continue;
    }
    // nghttp2 wants neither to read nor to write once the session is over, for example after a
    // GOAWAY when the last stream is done. Bytes still in `out_` are sent before the connection is
    // given up.
    if (nghttp2_session_want_read(session_.get()) == 0 && nghttp2_session_want_write(session_.get()) == 0 &&
        out_sent_ == out_.size()) {
      fail("the collector closed the connection");
      break;
    }
    auto wake_at = next_ping_;
    if (ping_deadline_) wake_at = std::min(wake_at, *ping_deadline_);
    // Rounded up: 0.4 ms left becomes 1 ms. Rounding down would give 0 and make the loop spin
    // until the time is reached.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake_at - now).count();
    const bool want_out = out_sent_ < out_.size() || nghttp2_session_want_write(session_.get()) != 0;
    polled[0] = {stream_.fd(), static_cast<short>(POLLIN | ((want_out || write_blocked_on_read_) ? POLLOUT : 0)), 0};
    polled[1] = {wake_fd_, POLLIN, 0};
    // Bytes that OpenSSL has already decrypted do not make the socket readable, so poll could
    // sleep on top of them. In that case it only looks, with a timeout of 0, and the read follows
    // regardless.
    const bool buffered = SSL_pending(stream_.ssl()) > 0;
    const int ready = ::poll(polled.data(), polled.size(), buffered ? 0 : static_cast<int>(std::max<long long>(wait, 0)));
    if (ready < 0 && errno != EINTR) {
      fail(std::strerror(errno));
      break;
    }
    if (polled[1].revents & POLLIN) {
      // Resets the counter before the next round takes the queue. A command posted after this read
      // raises it again, so its wake is not lost.
      std::uint64_t count = 0;
      [[maybe_unused]] auto read = ::read(wake_fd_, &count, sizeof count);
    }
    if (buffered || (polled[0].revents & (POLLIN | POLLHUP | POLLERR)) ||
        (write_blocked_on_read_ && (polled[0].revents & POLLOUT))) {
      if (!read_available()) break;
    }
  }
  {
    std::lock_guard lock(queue_mutex_);
    if (stopping_ && !finished_) {
      // The last owner is gone: say goodbye, without waiting for the collector.
      nghttp2_session_terminate_session(session_.get(), NGHTTP2_NO_ERROR);
      write_pending();
    }
  }
  fail(failure_.empty() ? std::string("the channel was closed") : failure_);
}

void Connection::run_commands() {
  std::deque<Command> commands;
  {
    std::lock_guard lock(queue_mutex_);
    // Takes the whole queue in one step, so the lock is free while commands run and callers can
    // keep posting. Their order is kept, which puts a call's Submit before its Consume and
    // Abandon.
    commands.swap(queue_);
  }
  for (auto& command : commands) run_command(command);
}

void Connection::run_command(Command& command) {
  if (auto* submit = std::get_if<Submit>(&command)) {
    start_stream(submit->call);
  } else if (auto* consume = std::get_if<Consume>(&command)) {
    std::int32_t id = 0;
    {
      std::lock_guard lock(consume->call->mutex);
      id = consume->call->stream_id;
    }
    give_back(id, consume->bytes);
  } else if (auto* abandon = std::get_if<Abandon>(&command)) {
    std::int32_t id = 0;
    std::size_t unread = 0;
    {
      std::lock_guard lock(abandon->call->mutex);
      id = abandon->call->stream_id;
      // The bytes received but not taken still hold window. Marking them as taken in the same
      // locked step keeps them from being counted twice.
      unread = abandon->call->data.size() - abandon->call->taken;
      abandon->call->taken = abandon->call->data.size();
    }
    // Comes before the reset, and also serves a stream that has already closed, whose unread bytes
    // still weigh on the connection's window.
    give_back(id, unread);
    if (id > 0 && calls_.contains(id)) {
      nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }
  }
}

void Connection::give_back(std::int32_t id, std::size_t bytes) {
  // Nothing to give back for a call that never got a stream, and the session is left alone once
  // the connection has failed.
  if (id <= 0 || bytes == 0 || failed_) return;
  // A closed stream has no window of its own left; the connection's still counts the bytes.
  if (calls_.contains(id)) {
    nghttp2_session_consume(session_.get(), id, bytes);
  } else {
    nghttp2_session_consume_connection(session_.get(), bytes);
  }
}

// Reads until OpenSSL has no more and feeds it to nghttp2, whose callbacks fill the call states
// meanwhile. Returns false after it has failed the connection, which tells the loop to stop.
bool Connection::read_available() {
  std::array<std::uint8_t, kReadChunk> buffer;
  write_blocked_on_read_ = false;
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, so an old entry left there would make
    // a harmless result look like a failure. The write path does the same.
    ERR_clear_error();
    const int got = SSL_read(stream_.ssl(), buffer.data(), static_cast<int>(buffer.size()));
    if (got > 0) {
      const auto used = nghttp2_session_mem_recv(session_.get(), buffer.data(), static_cast<std::size_t>(got));
      if (used < 0) {
        fail(fmt::format("HTTP/2 error: {}", nghttp2_strerror(static_cast<int>(used))));
        return false;
      }
      continue;
    }
    const int kind = SSL_get_error(stream_.ssl(), got);
    if (kind == SSL_ERROR_WANT_READ) return true;
    if (kind == SSL_ERROR_WANT_WRITE) {
      write_blocked_on_read_ = true;
      return true;
    }
    // The peer ended the connection, either with a proper TLS close or by just closing the socket.
    // Both are reported with the same text.
    if (kind == SSL_ERROR_ZERO_RETURN || (kind == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && got == 0)) {
      fail("the collector closed the connection");
    } else if (kind == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      fail(std::strerror(errno));
    } else {
      fail(openssl::error_text("TLS error"));
    }
    return false;
  }
}

// Alternates between gathering nghttp2's output and writing it, until there is none left or the
// socket takes no more. True means that the connection still works, not that everything was sent;
// what is left is retried on a later round.
bool Connection::write_pending() {
  for (;;) {
    if (out_sent_ == out_.size()) {
      out_.clear();
      out_sent_ = 0;
      while (out_.size() < kWriteBatch) {
        const std::uint8_t* bytes = nullptr;
        const auto produced = nghttp2_session_mem_send(session_.get(), &bytes);
        if (produced < 0) {
          fail(fmt::format("HTTP/2 error: {}", nghttp2_strerror(static_cast<int>(produced))));
          return false;
        }
        if (produced == 0) break;
        // Copied because nghttp2's pointer is good only until the next call into it. Gathering
        // also packs many small frames into one TLS write.
        out_.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(produced));
      }
      if (out_.empty()) return true;
    }
    ERR_clear_error();
    const int written = SSL_write(stream_.ssl(), out_.data() + out_sent_, static_cast<int>(out_.size() - out_sent_));
    if (written > 0) {
      out_sent_ += static_cast<std::size_t>(written);
      continue;
    }
    const int kind = SSL_get_error(stream_.ssl(), written);
    if (kind == SSL_ERROR_WANT_WRITE || kind == SSL_ERROR_WANT_READ) return true;
    if (kind == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      fail(errno == 0 ? std::string("the collector closed the connection") : std::string(std::strerror(errno)));
    } else {
      fail(openssl::error_text("TLS error"));
    }
    return false;
  }
}

// Ends the connection and every call on it. The order matters: `finished_` is set under the lock
// before the queue is drained, so later posts are answered by `post` itself. It may run more than
// once, with the first reason kept.
void Connection::fail(std::string text) {
  usable_ = false;
  failed_ = true;
  {
    std::lock_guard lock(queue_mutex_);
    if (failure_.empty()) failure_ = text;
    finished_ = true;
    ready_changed_.notify_all();
  }
  const Status status{StatusCode::Unavailable, failure_};
  for (auto& [id, call] : calls_) {
    std::lock_guard lock(call->mutex);
    call->close_with(status);
  }
  // Possible only because the driver does not feed the session again after a failure; nghttp2
  // still holds plain pointers to these states.
  calls_.clear();
  // Calls handed over but not yet started, and any that arrive from now on, end the same way.
  std::deque<Command> late;
  {
    std::lock_guard lock(queue_mutex_);
    late.swap(queue_);
  }
  // With `failed_` set, a late Submit closes its call with the failure, while Consume and Abandon
  // leave the session alone.
  for (auto& command : late) run_command(command);
}

void Connection::start_stream(const std::shared_ptr<CallState>& call) {
  std::unique_lock lock(call->mutex);
  // The caller may have given up while the command was still queued. No stream is opened then, and
  // the Abandon that follows finds stream id 0.
  if (call->abandoned || call->closed) return;
  if (failed_) {
    call->close_with(Status{StatusCode::Unavailable, failure_});
    return;
  }
  std::string timeout;
  // The unit "m" means milliseconds, and gRPC allows at most eight digits, hence the upper bound.
  // A timeout of 5 s is sent as "5000m"; a negative one becomes "0m".
  if (call->timeout) timeout = fmt::format("{}m", std::clamp<long long>(call->timeout->count(), 0, 99'999'999));
  const std::string_view encoding = "zstd";
  // Builds an entry that points into the given text without copying. nghttp2 copies names and
  // values when the request is submitted, so `timeout` and `path` need to live only until then.
  auto header = [](std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  std::vector<nghttp2_nv> headers{
      header(":method", "POST"),
      header(":scheme", kChannelScheme),
      header(":authority", kChannelAuthority),
      header(":path", call->path),
      header("content-type", "application/grpc"),
      header("te", "trailers"),
      header("grpc-encoding", encoding),
      header("grpc-accept-encoding", encoding),
      header("user-agent", "quelt-data/" QUELT_VERSION),
  };
  if (!timeout.empty()) headers.push_back(header("grpc-timeout", timeout));
  nghttp2_data_provider body{};
  // The body callback and the stream's user data get the same plain pointer. `calls_` below takes
  // the ownership that keeps it valid.
  body.source.ptr = call.get();
  body.read_callback = read_request;
  const std::int32_t id =
      nghttp2_submit_request(session_.get(), nullptr, headers.data(), headers.size(), &body, call.get());
  if (id < 0) {
    call->close_with(Status{StatusCode::Unavailable, fmt::format("the call could not start: {}", nghttp2_strerror(id))});
    return;
  }
  call->stream_id = id;
  // Entered right after submitting. Submitting only queues the request, so no callback for this
  // stream can run before the entry exists.
  calls_[id] = call;
}

// Called by nghttp2 while output is gathered, each time with room for part of the body. A body of
// 40,000 bytes asked for in pieces of 16,384 goes out as 16,384, 16,384 and 7,232, and the last
// piece carries the end flag.
ssize_t Connection::read_request(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                                 std::uint32_t* flags, nghttp2_data_source* source, void*) {
  auto* call = static_cast<CallState*>(source->ptr);
  const std::size_t count = std::min(length, call->request.size() - call->request_sent);
  std::memcpy(buffer, call->request.data() + call->request_sent, count);
  call->request_sent += count;
  if (call->request_sent == call->request.size()) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    // Swapping with an empty string frees the memory at once, where clear() would keep it for the
    // rest of a long reply. Resetting the counter keeps the size subtraction above valid.
    std::string().swap(call->request);
    call->request_sent = 0;
  }
  return static_cast<ssize_t>(count);
}

// Collects the few fields that decide how a call ends. It runs for the first headers and for
// trailers alike, so a reply that consists of one header block with its status is handled the same
// way.
int Connection::on_header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name_bytes,
                          std::size_t name_length, const std::uint8_t* value_bytes, std::size_t value_length,
                          std::uint8_t, void*) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  CallState* call = call_of(session, frame->hd.stream_id);
  // Leaving out a stream without a state is not an error; returning 0 tells nghttp2 to go on.
  if (call == nullptr) return 0;
  const std::string_view name(reinterpret_cast<const char*>(name_bytes), name_length);
  const std::string_view value(reinterpret_cast<const char*>(value_bytes), value_length);
  std::lock_guard lock(call->mutex);
  if (name == ":status") {
    int status = 0;
    std::from_chars(value.data(), value.data() + value.size(), status);
    call->http_status = status;
  } else if (name == "grpc-encoding" && frame->headers.cat == NGHTTP2_HCAT_RESPONSE) {
    call->encoding = value;
  } else if (name == "grpc-status") {
    if (!call->grpc_status) call->grpc_status = Status{};
    call->grpc_status->code = status_code_of(value);
  } else if (name == "grpc-message") {
    // A message that comes before its code starts as Unknown. The code replaces that when it
    // arrives, and the message is kept.
    if (!call->grpc_status) call->grpc_status = Status{StatusCode::Unknown, {}};
    call->grpc_status->message = percent_decoded(value);
  }
  return 0;
}

// Stores the bytes and wakes the caller without giving window back. That happens when the caller
// takes a message, so a caller that stops reading leaves at most one stream window of data in
// memory.
int Connection::on_data(nghttp2_session* session, std::uint8_t, std::int32_t stream_id, const std::uint8_t* bytes,
                        std::size_t length, void*) {
  CallState* call = call_of(session, stream_id);
  bool keep = false;
  if (call != nullptr) {
    std::lock_guard lock(call->mutex);
    if (!call->abandoned) {
      call->data.append(reinterpret_cast<const char*>(bytes), length);
      call->changed.notify_all();
      keep = true;
    }
  }
  // Bytes nobody will read give their window back at once.
  if (!keep) nghttp2_session_consume(session, stream_id, length);
  return 0;
}

int Connection::on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Connection*>(user);
  switch (frame->hd.type) {
    case NGHTTP2_SETTINGS:
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
        std::lock_guard lock(self->queue_mutex_);
        // The server's own settings, not its acknowledgement of ours, show that it speaks HTTP/2
        // and release the waiting `open`.
        self->ready_ = true;
        self->ready_changed_.notify_all();
      }
      break;
    case NGHTTP2_PING:
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) self->ping_deadline_.reset();
      break;
    case NGHTTP2_GOAWAY:
      // The collector takes no new streams here. Calls already running go on, and the next call
      // makes ChannelCore connect again.
      self->usable_ = false;
      break;
    default:
      break;
  }
  return 0;
}

int Connection::on_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user) {
  auto* self = static_cast<Connection*>(user);
  const auto found = self->calls_.find(stream_id);
  // The entry is missing when the call was already ended in another way.
  if (found == self->calls_.end()) return 0;
  // Moved out before the entry is erased, so the state outlives the callback. It is declared
  // before the lock, and so the mutex is released before the state can be destroyed.
  const std::shared_ptr<CallState> call = std::move(found->second);
  self->calls_.erase(found);
  std::lock_guard lock(call->mutex);
  // From the most to the least specific: the collector's gRPC status, an HTTP status other than
  // 200, the reset code, and at last a clean close that lacked a status. A reset that follows a
  // complete status therefore does not hide it.
  if (call->grpc_status) {
    call->close_with(*call->grpc_status);
  } else if (call->http_status != 0 && call->http_status != 200) {
    call->close_with(status_of_http(call->http_status));
  } else if (error_code != NGHTTP2_NO_ERROR) {
    call->close_with(status_of_reset(error_code));
  } else {
    call->close_with(Status{StatusCode::Unknown, "the collector ended the call without a status"});
  }
  return 0;
}

// ---- a started call --------------------------------------------------------------------------

// One call as its caller sees it: the connection it runs on (kept alive by it), its state, its
// deadline and cancel. After its end, every further `next_message` answers the same end.
class StreamCall final : public CallCore {
 public:
  StreamCall(std::shared_ptr<Connection> connection, std::shared_ptr<CallState> state, const CallOptions& options)
      : connection_(std::move(connection)), state_(std::move(state)), cancel_(options.cancel), timeout_(options.timeout) {
    // The limit covers the whole call, not each message, and counts from here, when the connection
    // is already made.
    if (timeout_) deadline_ = Clock::now() + *timeout_;
  }
  // A call that could not start.
  explicit StreamCall(Status failure) : finished_(std::move(failure)) {}

  ~StreamCall() override {
    // A call dropped before its end resets the stream and returns its window; without this the
    // collector would go on sending for nobody. A call that could not start has no connection and
    // skips this.
    if (connection_ && !done_) abandon();
  }

  // Waits for the next whole message. A value is a message, an empty optional is the end with
  // status Ok, and an error is final. Messages that arrived before the end are handed out first,
  // even if the stream has closed with an error since.
  std::expected<std::optional<std::string>, Status> next_message() override {
    if (finished_) return std::unexpected(*finished_);
    if (done_) return std::optional<std::string>{};
    // A cancel already made wins over messages still waiting: the caller asked to stop reading.
    if (cancel_.stop_requested()) return end_early(Status{StatusCode::Cancelled, "Cancelled"});
    std::unique_lock lock(state_->mutex);
    std::optional<std::size_t> length;
    // Reads the frame header at `taken` and leaves the body length in `length`. Length bytes 00 00
    // 01 2C mean 300, so 305 bytes must be there. A length over the limit counts as ready at once:
    // it is refused without waiting for a body that may not fit the window.
    const auto frame_ready = [&] {
      const std::size_t available = state_->data.size() - state_->taken;
      if (available < kFrameHeaderBytes) return false;
      const auto* header = reinterpret_cast<const unsigned char*>(state_->data.data() + state_->taken);
      length = (std::size_t{header[1]} << 24) | (std::size_t{header[2]} << 16) | (std::size_t{header[3]} << 8) |
               std::size_t{header[4]};
      return *length > kMaxMessageBytes || available >= kFrameHeaderBytes + *length;
    };
    const auto settled = [&] { return frame_ready() || state_->closed; };
    bool woke = false;
    if (deadline_) {
      // Yields the condition's value even when the time is up, so a message that has already
      // arrived is still delivered after the deadline.
      woke = state_->changed.wait_until(lock, cancel_, *deadline_, settled);
    } else {
      woke = state_->changed.wait(lock, cancel_, settled);
    }
    if (!woke) {
      // Released first because `end_early` locks the same mutex again in `abandon`.
      lock.unlock();
      if (cancel_.stop_requested()) return end_early(Status{StatusCode::Cancelled, "Cancelled"});
      return end_early(Status{StatusCode::DeadlineExceeded,
                              fmt::format("the collector did not answer within {}", seconds_text(*timeout_))});
    }
    // Evaluated again because the wait also ends when the stream closes, and then no whole message
    // may be there.
    if (frame_ready()) {
      if (*length > kMaxMessageBytes) {
        lock.unlock();
        return end_early(too_large(*length));
      }
      const char flag = state_->data[state_->taken];
      std::string message = state_->data.substr(state_->taken + kFrameHeaderBytes, *length);
      state_->taken += kFrameHeaderBytes + *length;
      // Erasing moves the unread rest to the front, so it waits until the taken part is at least
      // as large as that rest. With 1.5 MiB taken of 2 MiB, 0.5 MiB is moved; with 1.5 MiB of 8
      // MiB nothing is yet. The cost stays in proportion to the bytes read.
      if (state_->taken >= kCompactAfter && state_->taken * 2 >= state_->data.size()) {
        state_->data.erase(0, state_->taken);
        state_->taken = 0;
      }
      const std::string encoding = state_->encoding;
      lock.unlock();
      // Counts the frame header too, since it took window like the body. Leaving it out would
      // shrink the window by 5 bytes per message until the stream stalled.
      connection_->consume(state_, kFrameHeaderBytes + *length);
      // Flag 0 marks a message sent uncompressed, which is accepted even when the reply names a
      // compression.
      if (flag == 0) return std::optional<std::string>(std::move(message));
      if (flag != 1) return end_early(Status{StatusCode::Internal, "the reply carried a message with an unknown flag"});
      if (encoding != "zstd") {
        return end_early(Status{StatusCode::Internal,
                                encoding.empty() || encoding == "identity"
                                    ? std::string("the reply carried a compressed message without a compression")
                                    : fmt::format("the reply was compressed with {}, which was not offered", encoding)});
      }
      auto plain = decompress_reply(message);
      if (!plain) return end_early(plain.error());
      return std::optional<std::string>(std::move(*plain));
    }
    // Closed, and no whole message left.
    Status end = state_->end;
    const bool partial = state_->data.size() > state_->taken;
    lock.unlock();
    // Set before the status is looked at: the stream is closed already, so the destructor has
    // nothing to abandon. After an Ok end this flag alone makes further calls answer with an empty
    // optional.
    done_ = true;
    if (end.code != StatusCode::Ok) return std::unexpected(finish(std::move(end)));
    // The status was Ok, yet bytes of an unfinished message remain. Reporting success here would
    // hide lost data.
    if (partial) return std::unexpected(finish(Status{StatusCode::Internal, "the reply ended inside a message"}));
    return std::optional<std::string>{};
  }

 private:
  // Remembers the error so that later calls to `next_message` repeat it.
  Status finish(Status status) {
    finished_ = status;
    return status;
  }
  // Ends the call from this side while the stream may still be open. The caller must not hold the
  // state's mutex.
  std::unexpected<Status> end_early(Status status) {
    abandon();
    done_ = true;
    return std::unexpected(finish(std::move(status)));
  }
  void abandon() {
    {
      std::lock_guard lock(state_->mutex);
      // Set before the command is posted, so the driver stops storing bytes at once and the unread
      // count it takes later is final.
      state_->abandoned = true;
    }
    connection_->abandon(state_);
  }

  std::shared_ptr<Connection> connection_;
  std::shared_ptr<CallState> state_;
  std::stop_token cancel_;
  std::optional<std::chrono::milliseconds> timeout_;
  std::optional<Clock::time_point> deadline_;
  std::optional<Status> finished_;
  bool done_ = false;
};

}  // namespace

// ---- the channel -----------------------------------------------------------------------------

// What the copies of one client share: where the collector is, the TLS configuration, and the
// connection now in use (replaced when a call finds it broken).
class ChannelCore {
 public:
  ChannelCore(std::string address, ClientTlsConfig tls, ChannelTimings timings)
      : address_(std::move(address)), tls_(std::move(tls)), timings_(timings) {}

  // The connection for a new call, connecting again when the last one broke.
  std::expected<std::shared_ptr<Connection>, ConnectFailure> connection() {
    // Held while connecting, so calls that start together wait for one attempt and share its
    // result instead of each opening a connection.
    std::lock_guard lock(mutex_);
    if (current_ && current_->usable()) return current_;
    // Drops only this reference. Calls still running on the old connection, after a GOAWAY for
    // instance, keep it alive until they finish.
    current_.reset();
    auto made = Connection::open(address_, tls_, timings_);
    if (!made) return std::unexpected(made.error());
    current_ = *made;
    return current_;
  }

  [[nodiscard]] const ClientTlsConfig& tls() const noexcept { return tls_; }

 private:
  std::string address_;
  ClientTlsConfig tls_;
  ChannelTimings timings_;
  std::mutex mutex_;
  std::shared_ptr<Connection> current_;
};

// Starts a call without waiting for its reply. Failures are not returned separately: they come
// back as a call whose first `next_message` gives the error, so callers handle them in one place.
std::shared_ptr<CallCore> CollectorClient::start(Rpc rpc, std::string request, const CallOptions& options) const {
  // The limit applies to the message before compression, the size the receiver has to hold once it
  // is unpacked.
  if (request.size() > kMaxMessageBytes) {
    return std::make_shared<StreamCall>(Status{
        StatusCode::OutOfRange, fmt::format("Error, encoded message length too large: found {} bytes, the limit is: {} bytes",
                                            request.size(), kMaxMessageBytes)});
  }
  auto compressed = compress_request(request);
  if (!compressed) return std::make_shared<StreamCall>(compressed.error());
  // May connect first and take as long as the connect limit allows. That time is not part of
  // `options.timeout`, which starts with the StreamCall below.
  auto connection = channel_->connection();
  if (!connection) {
    return std::make_shared<StreamCall>(
        Status{StatusCode::Unknown, fmt::format("{}{}", kNotReadyPrefix, connection.error().text)});
  }
  auto state = std::make_shared<CallState>();
  state->path = rpc_path(rpc);
  state->timeout = options.timeout;
  state->request.reserve(kFrameHeaderBytes + compressed->size());
  const auto length = static_cast<std::uint32_t>(compressed->size());
  // The compressed flag, followed by the length in big-endian order: 300 bytes give 00 00 01 2C.
  // The length is that of the compressed body, without these five bytes.
  state->request.push_back('\1');
  for (int shift = 24; shift >= 0; shift -= 8) state->request.push_back(static_cast<char>((length >> shift) & 0xFF));
  state->request += *compressed;
  auto call = std::make_shared<StreamCall>(*connection, state, options);
  (*connection)->submit(state);
  return call;
}

Status decode_failure_status(const wire::DecodeError& error) { return {StatusCode::Internal, error.display()}; }

// Reads a call that should carry one message through to its end. Extra messages are read and
// dropped, and an error status discards a message that had already come.
std::expected<std::string, Status> unary_reply(CallCore& call) {
  auto first = call.next_message();
  if (!first) return std::unexpected(first.error());
  // The status at the end decides, even after a message.
  for (;;) {
    auto more = call.next_message();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
  }
  // The call ended with Ok but without a message. The loop above is harmless in this case, as a
  // finished call keeps answering with an empty optional.
  if (!*first) return std::unexpected(Status{StatusCode::Internal, std::string(kMissingResponseMessage)});
  return std::move(**first);
}

std::expected<OpenedChannel, ChannelFailure> open_collector_channel(std::string_view host, std::uint16_t port,
                                                                    const ClientIdentity& identity, const Pin& pin,
                                                                    const ChannelTimings& timings) {
  auto tls = client_tls_config(identity, pin, default_crypto_provider());
  if (!tls) return std::unexpected(ChannelFailure{tls.error(), {}});
  auto channel = std::make_shared<ChannelCore>(collector_address(host, port), std::move(*tls), timings);
  // Connects right away, so an unreachable collector shows up here and not at the first call. On
  // success the connection stays in the channel for that call to use.
  auto connected = channel->connection();
  // Read after the attempt and before its result is checked, because a refused certificate is the
  // case in which the caller needs the fingerprint.
  std::string seen = channel->tls().seen()->fingerprint();
  if (!connected) return std::unexpected(ChannelFailure{connected.error().text, std::move(seen)});
  return OpenedChannel{CollectorClient(std::move(channel)), std::move(seen)};
}

std::expected<CollectorClient, AppError> connect_to_link(const records::backup::CollectorLink& link,
                                                         const ClientIdentity& identity,
                                                         const ChannelTimings& timings) {
  auto opened = open_collector_channel(link.host, link.port, identity, Fingerprint{link.fingerprint}, timings);
  if (opened) return std::move(opened->client);
  const auto& failure = opened.error();
  // Separates a different certificate from an ordinary connection failure. An empty fingerprint
  // means that none was recorded, so nothing can be said about the collector's identity and the
  // plain unreachable error is used.
  if (!failure.fingerprint.empty() && !same_fingerprint(failure.fingerprint, link.fingerprint)) {
    return std::unexpected(make_sync_error(fmt::format(
        "The server at {} is not the collector paired with Quelt Secure Data (its certificate is different). If the "
        "collector was reinstalled, pair it again; otherwise do not connect.",
        collector_address(link.host, link.port))));
  }
  return std::unexpected(collector_unreachable_error(link.host, link.port, failure.text));
}

}  // namespace quelt::collector

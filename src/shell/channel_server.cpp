#include "shell/channel_server.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <expected>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "base/app_error.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "shell/bounded_json.hpp"
#include "shell/channel_auth.hpp"
#include "shell/http_framing.hpp"
#include "shell/log_throttle.hpp"

namespace quelt::shell {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// A body sent from the pieces of a `JsonTextList`: the serializer copies them, in order, into
// a buffer of `kChunkBytes` that each write sends whole, so the answer is never joined into a
// text of its own. A list of 100,000 jobs (60 MB) then goes out in about 250 writes where one
// buffer per piece (64 to a write, a record and a comma each) took 3,000, each a wake-up of the
// io thread and of the reader: under load those wake-ups, not the copying, were what the answer
// waited for.
struct TextListBody {
  using value_type = JsonTextList;

  static std::uint64_t size(const value_type& list) { return list.text_size(); }

  class writer {
   public:
    static constexpr std::size_t kChunkBytes = std::size_t{256} * 1024;
    using const_buffers_type = net::const_buffer;

    template <bool IsRequest, class Fields>
    writer(const http::header<IsRequest, Fields>& /*head*/, const value_type& list) : list_(list) {}

    void init(beast::error_code& ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      const std::size_t count = list_.piece_count();
      if (next_ == count && offset_ == 0) return boost::none;
      chunk_.clear();
      if (chunk_.capacity() < kChunkBytes) chunk_.reserve(kChunkBytes);
      while (next_ < count && chunk_.size() < kChunkBytes) {
        // A piece larger than the room left is split: the rest starts the next chunk.
        const std::string_view piece = list_.piece(next_).substr(offset_);
        const std::size_t take = std::min(piece.size(), kChunkBytes - chunk_.size());
        chunk_.append(piece.data(), take);
        if (take == piece.size()) {
          ++next_;
          offset_ = 0;
        } else {
          offset_ += take;
        }
      }
      return std::pair{net::const_buffer(chunk_.data(), chunk_.size()), next_ < count};
    }

   private:
    const value_type& list_;
    std::size_t next_ = 0;
    std::size_t offset_ = 0;  // into piece `next_`, when a chunk ended within it
    std::string chunk_;
  };
};
using TextListResponse = http::response<TextListBody>;

/// A request head or body must arrive within this time; an idle kept-alive connection is
/// closed after it.
constexpr auto kReadTimeout = std::chrono::seconds(60);
/// An answer must be taken by the client within this time.
constexpr auto kWriteTimeout = std::chrono::seconds(60);
/// How long a connection that is closed after its answer goes on taking unread bytes.
constexpr auto kLingerTimeout = std::chrono::seconds(2);
constexpr std::size_t kDrainChunkBytes = 16 * 1024;
/// How long `stop` waits for the io thread.
constexpr auto kStopWait = std::chrono::seconds(5);

/// Threads that read large bodies and page messages, so that the io thread never parses one.
constexpr std::size_t kParseThreads = 2;
/// Bodies and page messages up to this size are read on the io thread: they take well under a
/// millisecond, and a normal request then never waits behind a large one.
constexpr std::size_t kInlineParseBytes = std::size_t{64} * 1024;
/// After a body or page message this large, the freed memory is handed back to the system:
/// the allocator keeps the many small blocks of a parsed value otherwise.
constexpr std::size_t kTrimAfterBytes = std::size_t{4} * 1024 * 1024;
/// After a large body, the heap is trimmed again this long after each earlier trim: a command
/// that runs as a task frees its arguments only when it ends, at a time the channel cannot see.
constexpr std::array kTrimIntervals{std::chrono::milliseconds(250), std::chrono::milliseconds(1000),
                                    std::chrono::milliseconds(2000), std::chrono::milliseconds(4000),
                                    std::chrono::milliseconds(8000), std::chrono::milliseconds(16000),
                                    std::chrono::milliseconds(32000)};
/// A page's read buffer larger than this is given back after its message.
constexpr std::size_t kKeptReadBufferBytes = std::size_t{64} * 1024;

/// How long accepting pauses after a failure (out of file handles, most often) before it tries
/// again: short enough to notice freed handles soon, long enough never to spin.
constexpr auto kAcceptPause = std::chrono::milliseconds(200);

/// Refusal lines: this many at once, then one more each `kRefusalLogRefill`.
constexpr std::size_t kRefusalLogBurst = 5;
constexpr auto kRefusalLogRefill = std::chrono::seconds(1);

constexpr std::string_view kLoopbackAddress = "127.0.0.1";
constexpr std::string_view kJsonType = "application/json";
constexpr std::string_view kTextType = "text/plain; charset=utf-8";
constexpr std::pair<std::string_view, std::string_view> kNoSniff{"X-Content-Type-Options", "nosniff"};
constexpr std::pair<std::string_view, std::string_view> kNoReferrer{"Referrer-Policy", "no-referrer"};

std::shared_ptr<spdlog::logger> logger() { return log::get("quelt_data_lib::shell"); }

std::string json_string(std::string_view text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string event_message(std::string_view event, const nlohmann::json& payload) {
  return nlohmann::json{{"event", event}, {"payload", payload}}.dump(-1, ' ', false,
                                                                   nlohmann::json::error_handler_t::replace);
}

struct TargetParts {
  std::string_view path;
  std::string_view query;
};

TargetParts split_target(std::string_view target) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

bool is_blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// The argument object of a command body; an empty body is the empty object. Answers the
// message for the page when the body is not a JSON object.
// A parse under way is called off when `cancel` becomes true (the channel stops).
std::expected<nlohmann::json, std::string> parse_arguments(std::string_view body, const std::atomic<bool>* cancel) {
  if (is_blank(body)) return nlohmann::json::object();
  std::expected<nlohmann::json, JsonRefusal> args;
  try {
    // The depth check keeps later recursive walks over the arguments off the end of the stack.
    args = parse_bounded_json(body, kMaxArgumentDepth, cancel);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("The request body is too large to read"));
  }
  if (!args) {
    return std::unexpected(args.error() == JsonRefusal::TooDeep
                               ? fmt::format("The request body nests deeper than {} levels", kMaxArgumentDepth)
                               : std::string("The request body is not valid JSON"));
  }
  if (!args->is_object()) return std::unexpected(std::string("The request body must be a JSON object of arguments"));
  return std::move(*args);
}

// A page's event message, read and checked, with the text that the other pages receive.
struct PageMessage {
  std::string event;
  nlohmann::json payload;
  std::shared_ptr<const std::string> text;
};

// Reads `{"event": name, "payload": value}`; answers why it is ignored otherwise. Nothing
// deeper than the argument limit is ever built, so the copies and writers that follow are safe.
std::expected<PageMessage, std::string> read_page_message(std::string_view text, const std::atomic<bool>* cancel) {
  try {
    auto message = parse_bounded_json(text, kMaxArgumentDepth, cancel);
    if (!message && message.error() == JsonRefusal::TooDeep) {
      return std::unexpected(fmt::format("Refused a page message that nests deeper than {} levels", kMaxArgumentDepth));
    }
    const auto ignored = [] {
      return std::unexpected(std::string("Ignored a page message that is not {\"event\": name, \"payload\": value}"));
    };
    if (!message || !message->is_object()) return ignored();
    const auto event = message->find("event");
    if (event == message->end() || !event->is_string()) return ignored();
    PageMessage out;
    out.event = std::move(event->get_ref<std::string&>());
    if (const auto found = message->find("payload"); found != message->end()) out.payload = std::move(*found);
    out.text = std::make_shared<const std::string>(event_message(out.event, out.payload));
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("Ignored a page message that is too large to read"));
  }
}

// Gives freed memory back to the system (glibc keeps it in its arenas otherwise).
void trim_heap() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

class EventSession;
class HttpSession;

}  // namespace

namespace detail {

// What the server and its sessions share. Sessions keep it alive; everything but the session
// lists is touched only on the io thread.
struct ChannelCore {
  ChannelCore(net::io_context& io, InvokeHandler h, std::shared_ptr<const PageHandler> p, ChannelOptions o)
      : acceptor(io),
        accept_pause(io),
        handler(std::move(h)),
        pages(std::move(p)),
        options(std::move(o)),
        parse_pool(std::make_unique<net::thread_pool>(kParseThreads)),
        trim_timer(io) {}

  tcp::acceptor acceptor;
  net::steady_timer accept_pause;
  InvokeHandler handler;
  std::shared_ptr<const PageHandler> pages;
  ChannelOptions options;
  std::uint16_t port = 0;
  EventListeners listeners;
  std::atomic<bool> stopped{false};

  std::mutex sessions_mutex;
  std::uint64_t next_session = 1;
  std::map<std::uint64_t, std::weak_ptr<HttpSession>> http_sessions;
  std::map<std::uint64_t, std::weak_ptr<EventSession>> event_sessions;

  // Open connections, counted by the sessions that own them.
  std::atomic<std::size_t> connections{0};
  // Io thread only: the current episodes of failed accepts and of a full channel.
  std::uint64_t accept_failures = 0;
  bool at_capacity = false;
  LogThrottle refusal_log{kRefusalLogBurst, kRefusalLogRefill};

  std::mutex pool_mutex;
  std::unique_ptr<net::thread_pool> parse_pool;
  std::atomic<bool> trim_pending{false};
  // Io thread only: the trims after the last large body.
  net::steady_timer trim_timer;
  std::size_t trim_step = 0;

  // Runs `work` on the parse threads; false once the channel stopped.
  template <class Work>
  bool post_work(Work&& work) {
    std::scoped_lock lock(pool_mutex);
    if (!parse_pool) return false;
    net::post(*parse_pool, std::forward<Work>(work));
    return true;
  }

  // Trims the heap on a parse thread; requests while one is pending are folded into it.
  void trim_memory_later() {
    if (trim_pending.exchange(true)) return;
    if (!post_work([flag = &trim_pending] {
          flag->store(false);
          trim_heap();
        })) {
      trim_pending = false;
    }
  }

  // Trims the heap now and then a few times more over the next half minute; a later large
  // body starts the series again. Io thread only.
  void trim_soon(const std::shared_ptr<ChannelCore>& self) {
    if (stopped) return;
    trim_memory_later();
    trim_step = 0;
    arm_trim(self);
  }

  void arm_trim(const std::shared_ptr<ChannelCore>& self) {
    if (trim_step >= kTrimIntervals.size()) return;
    trim_timer.expires_after(kTrimIntervals[trim_step]);
    trim_timer.async_wait([self, step = trim_step](beast::error_code ec) {
      // A cancelled wait is either the stop or a newer series, which has armed its own.
      if (ec || self->stopped) return;
      self->trim_memory_later();
      self->trim_step = step + 1;
      self->arm_trim(self);
    });
  }

  // Destroys a value on a parse thread: freeing millions of small values takes seconds, which
  // the io thread must not spend. Large ones are followed by a trim of the heap.
  void release_later(nlohmann::json value, bool trim) {
    if (value.is_null()) return;
    auto owned = std::make_shared<nlohmann::json>(std::move(value));
    const bool posted = post_work([owned, trim]() mutable {
      owned.reset();
      if (trim) trim_heap();
    });
    // Once the channel stopped, the value goes where it is.
    if (!posted) owned.reset();
  }

  // Stops the parse threads (work not yet started is dropped) and waits for them. On the
  // caller's thread, never on a parse thread.
  void release_pool() {
    std::unique_ptr<net::thread_pool> pool;
    {
      std::scoped_lock lock(pool_mutex);
      pool = std::move(parse_pool);
    }
    if (!pool) return;
    pool->stop();
    pool->join();
  }

  // A refusal for the log, within the line budget; the first line after a quiet spell tells how
  // many were left out. Io thread only.
  void log_refusal(std::string line) {
    if (!refusal_log.allow(LogThrottle::Clock::now())) return;
    if (const auto left_out = refusal_log.take_suppressed(); left_out > 0) {
      line += fmt::format(" ({} more refusals were not logged)", left_out);
    }
    logger()->warn("{}", line);
  }

  std::uint64_t add(std::weak_ptr<HttpSession> s) {
    std::scoped_lock lock(sessions_mutex);
    http_sessions.emplace(next_session, std::move(s));
    return next_session++;
  }
  void add_events(std::uint64_t id, std::weak_ptr<EventSession> s) {
    std::scoped_lock lock(sessions_mutex);
    event_sessions.emplace(id, std::move(s));
  }
  void remove(std::uint64_t id) {
    std::scoped_lock lock(sessions_mutex);
    http_sessions.erase(id);
    event_sessions.erase(id);
  }

  void broadcast(const std::shared_ptr<const std::string>& text, std::uint64_t except);
  void accept_next(const std::shared_ptr<ChannelCore>& self);
  void accept_failed(const std::shared_ptr<ChannelCore>& self, beast::error_code ec);
  void accepted(const std::shared_ptr<ChannelCore>& self, tcp::socket socket);
  void shutdown();
};

}  // namespace detail

namespace {

using detail::ChannelCore;

// A place in the channel's count of open connections, held by the session that owns one.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::atomic<std::size_t>& count) : count_(&count) { ++*count_; }
  ~ConnectionSlot() { --*count_; }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

 private:
  std::atomic<std::size_t>* count_;
};

// One WebSocket of a page: a queue of outgoing event messages and a read loop for the page's own.
class EventSession : public std::enable_shared_from_this<EventSession> {
 public:
  EventSession(beast::tcp_stream stream, std::shared_ptr<ChannelCore> core, std::uint64_t id)
      : ws_(std::move(stream)), core_(std::move(core)), slot_(core_->connections), id_(id) {}

  void accept(Request request) {
    request_ = std::move(request);
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(kMaxEventMessageBytes);
    // Registered before the handshake is answered: an event sent once the page holds the answer
    // (that of a command it sends next, say) waits in the queue until the socket is open.
    core_->add_events(id_, weak_from_this());
    ws_.async_accept(request_, [self = shared_from_this()](beast::error_code ec) { self->on_accept(ec); });
  }

  // Thread-safe: the message is queued on the session's strand. A page that has fallen behind
  // by more than the queue's bounds is disconnected; one message alone is always taken.
  void send(std::shared_ptr<const std::string> text) {
    net::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
      if (self->closed_) return;
      if (!self->queue_.empty() && (self->queue_.size() >= kMaxQueuedEvents ||
                                    self->queued_bytes_ + text->size() > kMaxQueuedEventBytes)) {
        logger()->warn("A page does not read its events ({} messages, {} bytes waiting); closing its event socket",
                       self->queue_.size(), self->queued_bytes_);
        self->close_now();
        return;
      }
      self->queued_bytes_ += text->size();
      self->queue_.push_back(std::move(text));
      if (self->open_ && self->queue_.size() == 1) self->write_next();
    });
  }

  void close() {
    net::post(ws_.get_executor(), [self = shared_from_this()] { self->close_now(); });
  }

 private:
  void on_accept(beast::error_code ec) {
    if (ec || core_->stopped) {
      close_now();
      return;
    }
    open_ = true;
    if (!queue_.empty()) write_next();
    read();
  }

  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  // The next message is read only once this one has been handled, so a page's messages reach
  // the listeners in their order.
  void on_read(beast::error_code ec) {
    if (ec) {
      close_now();
      return;
    }
    if (!ws_.got_text()) {
      buffer_.consume(buffer_.size());
      read();
      return;
    }
    std::string text = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    if (buffer_.capacity() > kKeptReadBufferBytes) buffer_.shrink_to_fit();
    const std::size_t size = text.size();
    if (size <= kInlineParseBytes) {
      on_page_message(read_page_message(text, nullptr), size);
      return;
    }
    const bool posted = core_->post_work([self = shared_from_this(), text = std::move(text), size]() mutable {
      auto message = read_page_message(text, &self->core_->stopped);
      std::string().swap(text);
      net::post(self->ws_.get_executor(), [self, message = std::move(message), size]() mutable {
        self->on_page_message(std::move(message), size);
      });
    });
    if (!posted) close_now();
  }

  void on_page_message(std::expected<PageMessage, std::string> message, std::size_t size) {
    if (closed_) return;
    if (!message) {
      core_->log_refusal(std::move(message.error()));
    } else {
      core_->listeners.deliver(message->event, message->payload);
      core_->broadcast(message->text, id_);
      if (size > kInlineParseBytes) core_->release_later(std::move(message->payload), size >= kTrimAfterBytes);
    }
    read();
  }

  void write_next() {
    ws_.text(true);
    // The message under way stays alive with the write, even when a close empties the queue.
    auto current = queue_.front();
    ws_.async_write(net::buffer(*current), [self = shared_from_this(), current](beast::error_code ec, std::size_t) {
      // A close while the write was under way has emptied the queue already.
      if (ec || self->closed_) {
        self->close_now();
        return;
      }
      self->queued_bytes_ -= self->queue_.front()->size();
      self->queue_.pop_front();
      if (!self->queue_.empty()) self->write_next();
    });
  }

  void close_now() {
    if (closed_) return;
    closed_ = true;
    const bool large_queue = queued_bytes_ >= kTrimAfterBytes;
    queue_.clear();
    queued_bytes_ = 0;
    core_->remove(id_);
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
    if (large_queue) core_->trim_soon(core_);
  }

  websocket::stream<beast::tcp_stream> ws_;
  std::shared_ptr<ChannelCore> core_;
  ConnectionSlot slot_;
  std::uint64_t id_;
  Request request_;
  beast::flat_buffer buffer_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  std::size_t queued_bytes_ = 0;
  bool open_ = false;  // the handshake is answered: queued events are written
  bool closed_ = false;
};

// One HTTP connection: requests are read and answered one after the other; while a command
// runs, nothing more is read.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, std::shared_ptr<ChannelCore> core)
      : stream_(std::move(socket)), core_(std::move(core)), slot_(core_->connections) {}

  void start() {
    id_ = core_->add(weak_from_this());
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_header(); });
  }

  void close() {
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->close_now(); });
  }

 private:
  void read_header() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(kMaxRequestHeaderBytes));
    // The body limit is applied once the request has passed its checks, so that a refused
    // request is told so rather than that its body is too large.
    parser_->body_limit(boost::none);
    stream_.expires_after(kReadTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
  }

  void on_header(beast::error_code ec) {
    if (ec) {
      read_failed(ec);
      return;
    }
    const Request& req = parser_->get();
    // A head that could be read two ways is refused before anything else looks at it.
    if (const auto fault = framing_refusal(req)) {
      core_->log_refusal(
          fmt::format("Refused a request for {}: {}", loggable_path(split_target(req.target()).path), fault->text));
      send_text(fault->status, fault->text, false);
      return;
    }
    if (const auto refusal = refusal_of(req)) {
      core_->log_refusal(
          fmt::format("Refused a request for {}: {}", loggable_path(split_target(req.target()).path), *refusal));
      send_text(http::status::forbidden, fmt::format("Forbidden: {}", *refusal), false);
      return;
    }
    if (parser_->is_done()) {
      route();
      return;
    }
    // Page loads and the event socket's upgrade take no body, and page loads need no token: a
    // body there is refused unread, so nobody without the token can make the channel hold one.
    const bool takes_body = req.method() != http::verb::get && req.method() != http::verb::head;
    const std::size_t limit = takes_body ? core_->options.max_body_bytes : 0;
    body_limit_ = limit;
    if (const auto length = parser_->content_length(); length && *length > limit) {
      read_failed(http::error::body_limit);
      return;
    }
    parser_->body_limit(limit);
    if (beast::iequals(req[http::field::expect], "100-continue")) {
      // Clients that ask first (curl, for large bodies) wait for this before they send the body.
      auto interim = std::make_shared<http::response<http::empty_body>>(http::status::continue_, req.version());
      http::async_write(stream_, *interim,
                        [self = shared_from_this(), interim](beast::error_code wec, std::size_t) {
                          if (wec) {
                            self->close_now();
                            return;
                          }
                          self->read_body();
                        });
      return;
    }
    read_body();
  }

  void read_body() {
    stream_.expires_after(kReadTimeout);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->read_failed(ec);
        return;
      }
      self->route();
    });
  }

  void read_failed(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      send_text(http::status::payload_too_large,
                body_limit_ == 0 ? std::string("This request takes no body")
                                 : fmt::format("The request body is larger than {} bytes", body_limit_),
                false);
    } else if (ec == http::error::header_limit) {
      send_text(http::status::request_header_fields_too_large, "The request head is too large", false);
    } else if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::operation_aborted ||
               ec == net::error::connection_reset || ec == net::error::eof) {
      close_now();
    } else {
      send_text(http::status::bad_request, "Bad request", false);
    }
  }

  // Why a request is refused, or none. Page loads need no token; commands take it only from
  // the Authorization header, the event socket also from its query. Cookies never count.
  std::optional<std::string_view> refusal_of(const Request& req) const {
    const std::uint16_t port = core_->port;
    if (!is_own_host(req[http::field::host], port)) return "unknown host";
    if (const auto origin = req.find(http::field::origin); origin != req.end() && !is_own_origin(origin->value(), port))
      return "foreign origin";

    const auto [path, query] = split_target(req.target());
    const TokenPlace place = token_place(req.method_string(), path, kEventsPath, kCommandPathPrefix);
    std::optional<std::string_view> authorization;
    if (const auto auth = req.find(http::field::authorization); auth != req.end()) authorization = auth->value();
    if (carries_token(place, authorization, query, core_->options.token)) return std::nullopt;
    return "missing or wrong token";
  }

  void route() {
    Request& req = parser_->get();
    const auto [path, query] = split_target(req.target());

    if (path == kEventsPath) {
      if (!websocket::is_upgrade(req)) {
        Response res = make_response(http::status::upgrade_required, kTextType, "WebSocket upgrade expected");
        res.set(http::field::upgrade, "websocket");
        send(std::move(res));
        return;
      }
      // The event session takes over the connection and registers under the same id.
      core_->remove(id_);
      const auto session = std::make_shared<EventSession>(std::move(stream_), core_, id_);
      session->accept(parser_->release());
      return;
    }
    if (path.starts_with(kCommandPathPrefix)) {
      if (req.method() != http::verb::post) {
        Response res = make_response(http::status::method_not_allowed, kTextType, "Commands are sent with POST");
        res.set(http::field::allow, "POST");
        send(std::move(res));
        return;
      }
      invoke(std::string(path.substr(kCommandPathPrefix.size())), req.body());
      return;
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      Response res = make_response(http::status::method_not_allowed, kTextType, "Pages are read with GET");
      res.set(http::field::allow, "GET, HEAD");
      send(std::move(res));
      return;
    }
    // A launch address's token is the page's to take; the page handler never sees it.
    const TokenQuery token_query = split_token_query(query);
    std::string target(path);
    if (!token_query.rest.empty()) target += "?" + token_query.rest;
    serve_page(target, std::string(req[http::field::accept_encoding]), req.method() == http::verb::head);
  }

  void serve_page(const std::string& target, const std::string& accept_encoding, bool head_only) {
    PageResponse answer;
    try {
      answer = core_->pages->serve(target, accept_encoding);
    } catch (const std::exception& e) {
      logger()->error("Serving a page failed: {}", e.what());
      send_text(http::status::internal_server_error, "The page could not be served", false);
      return;
    }
    Response res{static_cast<http::status>(answer.status), parser_->get().version()};
    res.keep_alive(parser_->get().keep_alive());
    res.set(kNoSniff.first, kNoSniff.second);
    for (auto& [name, value] : answer.headers) res.set(name, value);
    // The page is opened with the token in its address; no request it makes may pass that on.
    res.set(kNoReferrer.first, kNoReferrer.second);
    if (answer.header("Content-Security-Policy").empty()) {
      res.set("Content-Security-Policy", std::string(kDefaultContentSecurityPolicy));
    }
    if (head_only) {
      res.content_length(answer.body.size());
    } else {
      res.body() = std::move(answer.body);
      res.prepare_payload();
    }
    send(std::move(res));
  }

  // Whether the answer of one command was sent; a second reply is a fault of the handler.
  struct ReplyState {
    std::atomic<bool> answered{false};
  };

  // Takes the body out of the request; a large one is read on a parse thread, and the
  // connection waits for it while the io thread serves the others.
  void invoke(std::string command, std::string& body) {
    std::string text = std::move(body);
    const std::size_t size = text.size();
    trim_after_answer_ = size >= kTrimAfterBytes;
    if (size <= kInlineParseBytes) {
      invoke_parsed(std::move(command), parse_arguments(text, nullptr), size);
      return;
    }
    const bool posted = core_->post_work(
        [self = shared_from_this(), command = std::move(command), text = std::move(text), size]() mutable {
          auto args = parse_arguments(text, &self->core_->stopped);
          std::string().swap(text);
          net::post(self->stream_.get_executor(),
                    [self, command = std::move(command), args = std::move(args), size]() mutable {
                      self->invoke_parsed(std::move(command), std::move(args), size);
                    });
        });
    if (!posted) close_now();
  }

  // `size`: the body's length, which tells whether the arguments are worth releasing elsewhere.
  void invoke_parsed(std::string command, std::expected<nlohmann::json, std::string> args, std::size_t size) {
    if (closed_) return;
    if (!args) {
      send(make_response(http::status::bad_request, kJsonType, json_string(args.error())));
      return;
    }
    if (core_->stopped || !core_->handler) {
      close_now();
      return;
    }
    auto state = std::make_shared<ReplyState>();
    InvokeRequest request{command, std::move(*args), [self = shared_from_this(), state, command](InvokeAnswer answer) {
                            if (state->answered.exchange(true)) {
                              logger()->error("The command {} answered more than once; the later answer is dropped",
                                              command);
                              return;
                            }
                            // The reply may come from a task thread; the connection is written on its strand.
                            net::post(self->stream_.get_executor(), [self, answer = std::move(answer)]() mutable {
                              self->send_answer(std::move(answer));
                            });
                          }};
    bool taken = false;
    try {
      taken = core_->handler(std::move(request));
      if (!taken && !state->answered.exchange(true)) {
        send(make_response(http::status::not_found, kJsonType, json_string(command_not_found_text(command))));
      }
    } catch (const std::exception& e) {
      logger()->error("The command {} failed before it answered: {}", command, e.what());
      if (!state->answered.exchange(true)) {
        send(make_response(http::status::internal_server_error, kJsonType, json_string(e.what())));
      }
    }
    // A handler that answered at once has left the arguments here; large ones are freed away
    // from the io thread (a task's arguments are freed on its own thread).
    if (size > kInlineParseBytes) core_->release_later(std::move(request.args), size >= kTrimAfterBytes);
  }

  void send_answer(InvokeAnswer&& answer) {
    if (closed_) return;
    const auto status = answer.ok ? http::status::ok : http::status::bad_request;
    // Moved, not copied: a queue's list can be tens of MB, and goes out from its kept pieces.
    if (answer.texts) {
      send(make_response<TextListBody>(status, kJsonType, std::move(*answer.texts)));
    } else {
      send(make_response(status, kJsonType, std::move(answer.body)));
    }
  }

  template <class Body = http::string_body>
  http::response<Body> make_response(http::status status, std::string_view content_type,
                                     typename Body::value_type body) const {
    const Request& req = parser_->get();
    http::response<Body> res{status, req.version()};
    res.set(http::field::content_type, content_type);
    res.set(http::field::cache_control, "no-store");
    res.set(kNoSniff.first, kNoSniff.second);
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
  }

  void send_text(http::status status, std::string_view text, bool keep_alive) {
    // Before the head is complete the request's version is not known.
    Response res{status, parser_ && parser_->is_header_done() ? parser_->get().version() : 11};
    res.set(http::field::content_type, kTextType);
    res.set(http::field::cache_control, "no-store");
    res.set(kNoSniff.first, kNoSniff.second);
    res.keep_alive(keep_alive);
    res.body() = std::string(text);
    res.prepare_payload();
    send(std::move(res));
  }

  template <class Body>
  void send(http::response<Body> res) {
    if (closed_) return;
    auto out = std::make_shared<http::response<Body>>(std::move(res));
    stream_.expires_after(kWriteTimeout);
    http::async_write(stream_, *out, [self = shared_from_this(), out](beast::error_code ec, std::size_t) {
                        if (std::exchange(self->trim_after_answer_, false)) self->core_->trim_soon(self->core_);
                        if (ec) {
                          self->close_now();
                          return;
                        }
                        if (out->need_eof()) {
                          self->finish_and_close();
                          return;
                        }
                        self->read_header();
                      });
  }

  void close_now() {
    if (closed_) return;
    closed_ = true;
    core_->remove(id_);
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  // Ends the connection after an answer while the client may still be sending a body nobody
  // reads: closing at once would reset the connection and could destroy the answer before the
  // client reads it. So the answer is followed by the end of our side, and what still arrives
  // is read and dropped for a short while.
  void finish_and_close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLingerTimeout);
    drain();
  }

  void drain() {
    if (closed_) return;
    stream_.async_read_some(net::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->close_now();
        return;
      }
      self->drain();
    });
  }

  beast::tcp_stream stream_;
  std::shared_ptr<ChannelCore> core_;
  ConnectionSlot slot_;
  std::uint64_t id_ = 0;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::array<char, kDrainChunkBytes> scratch_{};
  // Whether the memory of a large body is handed back once its answer is written.
  bool trim_after_answer_ = false;
  std::size_t body_limit_ = 0;
  bool closed_ = false;
};

}  // namespace

namespace detail {

void ChannelCore::broadcast(const std::shared_ptr<const std::string>& text, std::uint64_t except) {
  std::vector<std::shared_ptr<EventSession>> targets;
  {
    std::scoped_lock lock(sessions_mutex);
    for (const auto& [id, weak] : event_sessions) {
      if (id == except) continue;
      if (auto session = weak.lock()) targets.push_back(std::move(session));
    }
  }
  for (const auto& session : targets) session->send(text);
}

void ChannelCore::accept_next(const std::shared_ptr<ChannelCore>& self) {
  acceptor.async_accept(net::make_strand(acceptor.get_executor()), [self](beast::error_code ec, tcp::socket socket) {
    if (self->stopped) return;
    if (ec == net::error::operation_aborted) return;
    if (ec) {
      self->accept_failed(self, ec);
      return;
    }
    self->accepted(self, std::move(socket));
    self->accept_next(self);
  });
}

// A failed accept (out of file handles, mostly) would fail again at once while the connection
// waits in the backlog: accepting pauses and tries again, and the episode is logged once.
void ChannelCore::accept_failed(const std::shared_ptr<ChannelCore>& self, beast::error_code ec) {
  if (accept_failures++ == 0) {
    logger()->warn("Accepting a connection failed: {}; trying again every {} ms", ec.message(), kAcceptPause.count());
  }
  accept_pause.expires_after(kAcceptPause);
  accept_pause.async_wait([self](beast::error_code wait_ec) {
    if (wait_ec || self->stopped) return;
    self->accept_next(self);
  });
}

void ChannelCore::accepted(const std::shared_ptr<ChannelCore>& self, tcp::socket socket) {
  if (accept_failures > 0) {
    logger()->info("Accepting connections again after {} failed attempts", std::exchange(accept_failures, 0));
  }
  if (connections.load() >= kMaxConnections) {
    if (!std::exchange(at_capacity, true)) {
      logger()->warn("The channel has {} connections open; new ones are closed until some end", kMaxConnections);
    }
    beast::error_code ignored;
    socket.close(ignored);
    return;
  }
  if (std::exchange(at_capacity, false)) logger()->info("The channel takes new connections again");
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  std::make_shared<HttpSession>(std::move(socket), self)->start();
}

void ChannelCore::shutdown() {
  beast::error_code ignored;
  acceptor.close(ignored);
  accept_pause.cancel();
  trim_timer.cancel();
  std::vector<std::shared_ptr<HttpSession>> http;
  std::vector<std::shared_ptr<EventSession>> events;
  {
    std::scoped_lock lock(sessions_mutex);
    for (const auto& [id, weak] : http_sessions) {
      if (auto s = weak.lock()) http.push_back(std::move(s));
    }
    for (const auto& [id, weak] : event_sessions) {
      if (auto s = weak.lock()) events.push_back(std::move(s));
    }
  }
  for (const auto& s : http) s->close();
  for (const auto& s : events) s->close();
  // The handler refers to the dispatcher of the caller, which may go away after `stop`.
  handler = nullptr;
}

}  // namespace detail

ChannelServer::ChannelServer(net::io_context& io, InvokeHandler handler, std::shared_ptr<const PageHandler> pages,
                             ChannelOptions options)
    : io_(io) {
  if (options.token.empty()) options.token = generate_channel_token();
  if (!pages) pages = std::make_shared<NotFoundPageHandler>();
  core_ = std::make_shared<detail::ChannelCore>(io, std::move(handler), std::move(pages), std::move(options));
}

ChannelServer::~ChannelServer() { stop(); }

void ChannelServer::start() {
  beast::error_code ec;
  const tcp::endpoint endpoint(net::ip::make_address_v4(kLoopbackAddress), core_->options.port);
  auto& acceptor = core_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    acceptor.close(ignored);
    throw AppError::io(fmt::format("Cannot listen on {}:{}: {}", kLoopbackAddress, core_->options.port, ec.message()));
  }
  core_->port = acceptor.local_endpoint().port();
  logger()->info("Command channel listening on http://{}:{}/", kLoopbackAddress, core_->port);
  net::post(core_->acceptor.get_executor(), [core = core_] { core->accept_next(core); });
}

void ChannelServer::stop() {
  if (core_->stopped.exchange(true)) return;
  if (io_.get_executor().running_in_this_thread()) {
    core_->shutdown();
    core_->release_pool();
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  net::post(io_, [core = core_, done] {
    core->shutdown();
    done->set_value();
  });
  if (finished.wait_for(kStopWait) != std::future_status::ready) {
    logger()->warn("The command channel did not stop within {} seconds", kStopWait.count());
  }
  core_->release_pool();
}

std::uint16_t ChannelServer::port() const { return core_->port; }

const std::string& ChannelServer::token() const { return core_->options.token; }

std::string ChannelServer::origin() const { return fmt::format("http://{}:{}", kLoopbackAddress, core_->port); }

std::string ChannelServer::launch_url() const {
  return fmt::format("{}/?{}={}", origin(), kTokenQueryParameter, core_->options.token);
}

void ChannelServer::emit_to_pages(std::string_view event, const nlohmann::json& payload) {
  core_->broadcast(std::make_shared<const std::string>(event_message(event, payload)), 0);
}

EventListeners& ChannelServer::listeners() { return core_->listeners; }

}  // namespace quelt::shell

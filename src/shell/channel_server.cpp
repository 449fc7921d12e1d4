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

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "base/app_error.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "shell/channel_auth.hpp"

namespace quelt::shell {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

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

struct TooDeep {};

// The argument object of a command body; an empty body is the empty object. Answers the
// message for the page when the body is not a JSON object.
std::expected<nlohmann::json, std::string> parse_arguments(const std::string& body) {
  if (is_blank(body)) return nlohmann::json::object();
  nlohmann::json args;
  try {
    // The depth check keeps later recursive walks over the arguments off the end of the stack.
    args = nlohmann::json::parse(body, [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
      if (static_cast<std::size_t>(depth) > kMaxArgumentDepth) throw TooDeep{};
      return true;
    });
  } catch (const TooDeep&) {
    return std::unexpected(fmt::format("The request body nests deeper than {} levels", kMaxArgumentDepth));
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(std::string("The request body is not valid JSON"));
  }
  if (!args.is_object()) return std::unexpected(std::string("The request body must be a JSON object of arguments"));
  return args;
}

class EventSession;
class HttpSession;

}  // namespace

namespace detail {

// What the server and its sessions share. Sessions keep it alive; everything but the session
// lists is touched only on the io thread.
struct ChannelCore {
  ChannelCore(net::io_context& io, InvokeHandler h, std::shared_ptr<const PageHandler> p, ChannelOptions o)
      : acceptor(io), handler(std::move(h)), pages(std::move(p)), options(std::move(o)) {}

  tcp::acceptor acceptor;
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
  void shutdown();
};

}  // namespace detail

namespace {

using detail::ChannelCore;

// One WebSocket of a page: a queue of outgoing event messages and a read loop for the page's own.
class EventSession : public std::enable_shared_from_this<EventSession> {
 public:
  EventSession(beast::tcp_stream stream, std::shared_ptr<ChannelCore> core, std::uint64_t id)
      : ws_(std::move(stream)), core_(std::move(core)), id_(id) {}

  void accept(Request request) {
    request_ = std::move(request);
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(kMaxEventMessageBytes);
    ws_.async_accept(request_, [self = shared_from_this()](beast::error_code ec) { self->on_accept(ec); });
  }

  // Thread-safe: the message is queued on the session's strand.
  void send(std::shared_ptr<const std::string> text) {
    net::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
      if (self->closed_) return;
      if (self->queue_.size() >= kMaxQueuedEvents) {
        logger()->warn("A page does not read its events; closing its event socket");
        self->close_now();
        return;
      }
      self->queue_.push_back(std::move(text));
      if (self->queue_.size() == 1) self->write_next();
    });
  }

  void close() {
    net::post(ws_.get_executor(), [self = shared_from_this()] { self->close_now(); });
  }

 private:
  void on_accept(beast::error_code ec) {
    if (ec) return;
    if (core_->stopped) {
      close_now();
      return;
    }
    core_->add_events(id_, weak_from_this());
    read();
  }

  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec) {
      close_now();
      return;
    }
    if (ws_.got_text()) handle_page_message(beast::buffers_to_string(buffer_.data()));
    buffer_.consume(buffer_.size());
    read();
  }

  void handle_page_message(const std::string& text) {
    const auto message = nlohmann::json::parse(text, nullptr, false);
    const auto event = message.is_object() ? message.find("event") : message.end();
    if (event == message.end() || !event->is_string()) {
      logger()->warn("Ignored a page message that is not {{\"event\": name, \"payload\": value}}");
      return;
    }
    const auto found = message.find("payload");
    const nlohmann::json payload = found == message.end() ? nlohmann::json() : *found;
    const auto& name = event->get_ref<const std::string&>();
    core_->listeners.deliver(name, payload);
    core_->broadcast(std::make_shared<const std::string>(event_message(name, payload)), id_);
  }

  void write_next() {
    ws_.text(true);
    ws_.async_write(net::buffer(*queue_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      // A close while the write was under way has emptied the queue already.
      if (ec || self->closed_) {
        self->close_now();
        return;
      }
      self->queue_.pop_front();
      if (!self->queue_.empty()) self->write_next();
    });
  }

  void close_now() {
    if (closed_) return;
    closed_ = true;
    queue_.clear();
    core_->remove(id_);
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
  }

  websocket::stream<beast::tcp_stream> ws_;
  std::shared_ptr<ChannelCore> core_;
  std::uint64_t id_;
  Request request_;
  beast::flat_buffer buffer_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  bool closed_ = false;
};

// One HTTP connection: requests are read and answered one after the other; while a command
// runs, nothing more is read.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, std::shared_ptr<ChannelCore> core)
      : stream_(std::move(socket)), core_(std::move(core)) {}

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
    if (const auto refusal = refusal_of(req)) {
      logger()->warn("Refused a request for {}: {}", split_target(req.target()).path, *refusal);
      send_text(http::status::forbidden, fmt::format("Forbidden: {}", *refusal), false);
      return;
    }
    if (parser_->is_done()) {
      route();
      return;
    }
    const std::size_t limit = core_->options.max_body_bytes;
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
                fmt::format("The request body is larger than {} bytes", core_->options.max_body_bytes), false);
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
      // The event session takes over the connection and registers under the same id once open.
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

  void invoke(std::string command, const std::string& body) {
    auto args = parse_arguments(body);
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
                            net::post(self->stream_.get_executor(),
                                      [self, answer = std::move(answer)]() mutable { self->send_answer(answer); });
                          }};
    bool taken = false;
    try {
      taken = core_->handler(std::move(request));
    } catch (const std::exception& e) {
      logger()->error("The command {} failed before it answered: {}", command, e.what());
      if (!state->answered.exchange(true)) {
        send(make_response(http::status::internal_server_error, kJsonType, json_string(e.what())));
      }
      return;
    }
    if (!taken && !state->answered.exchange(true)) {
      send(make_response(http::status::not_found, kJsonType, json_string(command_not_found_text(command))));
    }
  }

  void send_answer(const InvokeAnswer& answer) {
    if (closed_) return;
    send(make_response(answer.ok ? http::status::ok : http::status::bad_request, kJsonType, answer.body));
  }

  Response make_response(http::status status, std::string_view content_type, std::string body) const {
    const Request& req = parser_->get();
    Response res{status, req.version()};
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

  void send(Response res) {
    if (closed_) return;
    outgoing_ = std::make_shared<Response>(std::move(res));
    stream_.expires_after(kWriteTimeout);
    http::async_write(stream_, *outgoing_,
                      [self = shared_from_this(), out = outgoing_](beast::error_code ec, std::size_t) {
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
  std::uint64_t id_ = 0;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<Response> outgoing_;
  std::array<char, kDrainChunkBytes> scratch_{};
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
    if (ec) {
      if (ec == net::error::operation_aborted) return;
      logger()->warn("Accepting a connection failed: {}", ec.message());
    } else {
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::make_shared<HttpSession>(std::move(socket), self)->start();
    }
    self->accept_next(self);
  });
}

void ChannelCore::shutdown() {
  beast::error_code ignored;
  acceptor.close(ignored);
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

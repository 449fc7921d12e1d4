#include "support/channel_client.hpp"

#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/text.hpp"

namespace quelt::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::make_address_v4("127.0.0.1"), port}; }

// Runs the io_context until the pending operation completes or the time is up.
void run_until_done(asio::io_context& io, bool& done, std::chrono::milliseconds timeout, beast::tcp_stream* stream) {
  // A context that ran out of work in an earlier step stays stopped, and run_for would then return
  // at once without doing anything.
  io.restart();
  io.run_for(timeout);
  if (!done) {
    // Cancelling completes the operation with an error, and the run below lets its handler execute
    // before this returns. The handlers write to locals of the caller through references, so none
    // may be left pending.
    if (stream) stream->cancel();
    io.restart();
    io.run();
  }
}

}  // namespace

namespace {

// Reads one answer from `stream`; `write_ec` is how writing the request ended.
HttpReply read_reply(asio::io_context& io, beast::tcp_stream& stream, bool head, beast::error_code write_ec,
                     std::chrono::milliseconds timeout) {
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Lifts the parser's default limit on body size, which would turn a large answer into a read
  // error.
  parser.body_limit(boost::none);
  // An answer to HEAD may announce a Content-Length yet carry no body, so the parser must not wait
  // for one.
  parser.skip(head);
  bool done = false;
  beast::error_code read_ec;
  stream.expires_after(timeout);
  http::async_read(stream, buffer, parser, [&](beast::error_code e, std::size_t) {
    read_ec = e;
    done = true;
  });
  run_until_done(io, done, timeout, &stream);
  // A failed write alone does not throw: it is added to this message, or shows as sent_fully being
  // false when an answer still arrived.
  if (read_ec) throw std::runtime_error("reading the answer failed: " + read_ec.message() +
                                        (write_ec ? " (writing: " + write_ec.message() + ")" : std::string()));
  HttpReply reply;
  auto& res = parser.get();
  reply.status = static_cast<int>(res.result_int());
  // A header that occurs more than once keeps its last value, since each assignment replaces the
  // one before.
  for (const auto& field : res) reply.headers[ascii_lower(std::string(field.name_string()))] = std::string(field.value());
  // Moved: a queue's list answer is tens of MB.
  reply.body = std::move(res.body());
  reply.sent_fully = !write_ec;
  return reply;
}

}  // namespace

HttpReply http_call(std::uint16_t port, const HttpCall& call) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(call.timeout);
  stream.connect(loopback(port));

  http::request<http::string_body> req{http::string_to_verb(call.method), call.target, 11};
  // Set before the caller's headers, so a Host among those replaces this one, and is sent even
  // with omit_host.
  if (!call.omit_host) req.set(http::field::host, call.host.empty() ? "127.0.0.1:" + std::to_string(port) : call.host);
  for (const auto& [name, value] : call.headers) req.set(name, value);
  req.body() = call.body;
  // Sets Content-Length from the body, replacing one given in the headers. A POST without a body
  // announces a length of 0, while a GET without one sends no length.
  if (!call.body.empty() || call.method == "POST") req.prepare_payload();

  beast::error_code ec;
  bool done = false;
  http::async_write(stream, req, [&](beast::error_code e, std::size_t) {
    ec = e;
    done = true;
  });
  run_until_done(io, done, call.timeout, &stream);
  // A server that refuses early may close before the whole body is written; its answer still counts.
  return read_reply(io, stream, call.method == "HEAD", ec, call.timeout);
}

HttpReply raw_http_call(std::uint16_t port, const std::string& request) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(kClientTimeout);
  stream.connect(loopback(port));
  beast::error_code ec;
  bool done = false;
  asio::async_write(stream, asio::buffer(request), [&](beast::error_code e, std::size_t) {
    ec = e;
    done = true;
  });
  run_until_done(io, done, kClientTimeout, &stream);
  // The answer is read as one that may have a body, which does not suit a raw HEAD request.
  return read_reply(io, stream, false, ec, kClientTimeout);
}

HttpCall get_call(std::string target, std::vector<std::pair<std::string, std::string>> headers, std::string method) {
  HttpCall call;
  call.method = std::move(method);
  call.target = std::move(target);
  call.headers = std::move(headers);
  return call;
}

HttpCall post_call(std::string target, std::vector<std::pair<std::string, std::string>> headers, std::string body) {
  HttpCall call = get_call(std::move(target), std::move(headers), "POST");
  call.body = std::move(body);
  return call;
}

HttpReply post_command(std::uint16_t port, const std::string& token, const std::string& command,
                       const std::string& body, std::chrono::milliseconds timeout) {
  HttpCall call;
  call.timeout = timeout;
  call.method = "POST";
  // The command goes into the path unescaped: "ping" gives "/ipc/ping".
  call.target = "/ipc/" + command;
  call.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  call.body = body;
  return http_call(port, call);
}

struct EventClient::Impl {
  // Declared before ws, which is built on it and must be destroyed first.
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  beast::flat_buffer buffer;
  bool closed = false;
  // A read left waiting by a receive that timed out: the next receive goes on with it, since a
  // cancelled read would leave the stream unusable.
  bool reading = false;
  // Set by the read's handler and cleared by the receive that takes the result, so one finished
  // read is reported once.
  bool done = false;
  beast::error_code ec;
};

namespace {

// Connects and upgrades `ws`. A failed connect throws, while a failed handshake is reported in
// `ec`, with the server's refusal left in `response`.
void open_events(websocket::stream<beast::tcp_stream>& ws, std::uint16_t port,
                 const std::vector<std::pair<std::string, std::string>>& headers, const std::string& target,
                 websocket::response_type& response, beast::error_code& ec) {
  beast::get_lowest_layer(ws).expires_after(kClientTimeout);
  beast::get_lowest_layer(ws).connect(loopback(port));
  // Has to be set before the handshake, which calls it to add the headers to the upgrade request.
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  ws.handshake(response, "127.0.0.1:" + std::to_string(port), target, ec);
  // The limit was meant for the upgrade. Left on, it would expire during a later quiet receive and
  // close the connection.
  beast::get_lowest_layer(ws).expires_never();
}

}  // namespace

EventClient::EventClient(std::uint16_t port, std::vector<std::pair<std::string, std::string>> headers,
                         const std::string& target)
    : impl_(std::make_unique<Impl>()) {
  websocket::response_type response;
  beast::error_code ec;
  open_events(impl_->ws, port, headers, target, response, ec);
  if (ec) throw std::runtime_error("the event socket upgrade failed: " + ec.message());
}

EventClient::~EventClient() {
  // The overload with an error code keeps the destructor from throwing. No WebSocket close frame
  // is sent, so the server just sees the connection end.
  beast::error_code ignored;
  beast::get_lowest_layer(impl_->ws).socket().close(ignored);
  // A read still waiting ends now, with the socket.
  if (impl_->reading) {
    impl_->io.restart();
    // Lets the aborted read's handler run while the Impl it points to still exists, for at most
    // five seconds.
    impl_->io.run_for(std::chrono::seconds(5));
  }
}

void EventClient::send(const std::string& text) {
  impl_->ws.text(true);
  // Blocks until written and throws on failure. It may be called while a read is pending, as Beast
  // allows one read and one write at the same time.
  impl_->ws.write(asio::buffer(text));
}

std::optional<std::string> EventClient::receive(std::chrono::milliseconds timeout) {
  if (impl_->closed) return std::nullopt;
  if (!impl_->reading) {
    impl_->reading = true;
    impl_->done = false;
    impl_->ws.async_read(impl_->buffer, [impl = impl_.get()](beast::error_code e, std::size_t) {
      impl->ec = e;
      impl->done = true;
      impl->reading = false;
    });
  }
  // The read stays pending when nothing came in time.
  impl_->io.restart();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // One message can take several handlers to arrive, so this goes on until the read itself is
  // done. A result of 0 means the deadline passed.
  while (!impl_->done && impl_->io.run_one_until(deadline) > 0) {
  }
  if (!impl_->done) return std::nullopt;
  impl_->done = false;
  if (impl_->ec) {
    // Any read error counts as closed, and later calls then return none at once.
    impl_->closed = true;
    return std::nullopt;
  }
  std::string text = beast::buffers_to_string(impl_->buffer.data());
  // Empties the buffer, because the next read appends to it and would return this message again in
  // front of the new one.
  impl_->buffer.consume(impl_->buffer.size());
  return text;
}

bool EventClient::closed() const { return impl_->closed; }

int event_upgrade_status(std::uint16_t port, std::vector<std::pair<std::string, std::string>> headers,
                         const std::string& target) {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws(io);
  websocket::response_type response;
  beast::error_code ec;
  open_events(ws, port, headers, target, response, ec);
  // A refusal with 401, for example, makes the handshake fail and returns 401.
  return ec ? static_cast<int>(response.result_int()) : 0;
}

}  // namespace quelt::testing

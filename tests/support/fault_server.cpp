/*
 * Accepts connections on one io thread and gives each a worker thread, where the test's handler
 * talks to the client over a blocking socket. The destructor raises the stopping flag, ends the io
 * thread and then joins the workers. A handler therefore has to return for the destructor to
 * finish; `stall` watches the flag for that reason.
 */
#include "support/fault_server.hpp"

#include <charconv>
#include <istream>

#include <fmt/format.h>

namespace quelt::testing {
namespace {

using boost::asio::ip::tcp;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

}  // namespace

// The first match wins, whatever its case; a missing header and an empty one both give "".
std::string FaultServer::Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (lower(k) == lower(name)) return v;
  }
  return {};
}

// `buffer_` outlives the call, so bytes that arrive behind this request stay there for the next
// one.
std::optional<FaultServer::Request> FaultServer::Connection::read_request() {
  boost::system::error_code ec;
  boost::asio::read_until(socket_, buffer_, "\r\n\r\n", ec);
  if (ec) return std::nullopt;
  std::istream in(&buffer_);
  Request r;
  std::string line;
  std::getline(in, line);
  const auto first = line.find(' ');
  // For "GET /a HTTP/1.1" the blanks are at 3 and 6, so the target is the 2 characters from 4 on.
  const auto second = line.find(' ', first + 1);
  r.method = line.substr(0, first);
  r.target = line.substr(first + 1, second - first - 1);
  // `getline` takes off only the \n, so the empty line that ends the headers reads as "\r".
  while (std::getline(in, line) && line != "\r") {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
  }
  std::size_t length = 0;
  const std::string cl = r.header("content-length");
  // A missing or non-numeric value leaves `length` at 0, and the body is then empty.
  std::from_chars(cl.data(), cl.data() + cl.size(), length);
  // Has to go out before the wait for the body, which such a client may hold back until it sees
  // this.
  if (lower(r.header("expect")) == "100-continue") write("HTTP/1.1 100 Continue\r\n\r\n");
  while (buffer_.size() < length) {
    boost::asio::read(socket_, buffer_, boost::asio::transfer_at_least(1), ec);
    if (ec) return std::nullopt;
  }
  r.body.resize(length);
  in.read(r.body.data(), static_cast<std::streamsize>(length));
  return r;
}

bool FaultServer::Connection::write(std::string_view bytes) {
  boost::system::error_code ec;
  boost::asio::write(socket_, boost::asio::buffer(bytes.data(), bytes.size()), ec);
  return !ec;
}

// Each line in `extra_headers` brings its own \r\n, as in "ETag: x\r\n"; the format adds only the
// blank line after them.
bool FaultServer::Connection::answer(int status, std::string_view body, std::string_view extra_headers) {
  return write(fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\n{}\r\n{}", status, reason(status), body.size(),
                           extra_headers, body));
}

void FaultServer::Connection::close() {
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

void FaultServer::Connection::stall(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!server_.stopping() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

FaultServer::FaultServer(Handler handler)
    : handler_(std::move(handler)), acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
  // An accept must be pending before the thread starts, or `run` would find no work and return at
  // once.
  accept_next();
  io_thread_ = std::thread([this] { io_.run(); });
}

FaultServer::~FaultServer() {
  stopping_ = true;
  io_.stop();
  // Joined before the workers: from here on no accept can add another one to the list.
  io_thread_.join();
  std::lock_guard lock(mutex_);
  for (auto& t : workers_) t.join();
}

std::string FaultServer::endpoint() const { return fmt::format("http://127.0.0.1:{}", acceptor_.local_endpoint().port()); }

void FaultServer::accept_next() {
  acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    if (ec) return;
    ++connections_;
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, s = std::move(socket)]() mutable {
      Connection connection(std::move(s), *this);
      handler_(connection);
    });
    accept_next();
  });
}

}  // namespace quelt::testing

#pragma once
// A tiny HTTP server on 127.0.0.1 for what a real server will not do on demand: error
// answers, dropped connections, stalls, odd listing pages. Each connection runs the test's
// handler on its own thread with a blocking socket.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

namespace quelt::testing {

class FaultServer {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    [[nodiscard]] std::string header(std::string_view name) const;
  };

  class Connection {
   public:
    Connection(boost::asio::ip::tcp::socket socket, FaultServer& server) : socket_(std::move(socket)), server_(server) {}
    /// The next request with its body (a "100 Continue" is sent when asked); none when the
    /// client closed the connection.
    std::optional<Request> read_request();
    /// Writes raw bytes; false when the client has gone.
    bool write(std::string_view bytes);
    /// A whole answer with Content-Length.
    bool answer(int status, std::string_view body, std::string_view extra_headers = "");
    /// Closes the connection at once.
    void close();
    /// Waits until the server stops or `limit` passes.
    void stall(std::chrono::milliseconds limit);

   private:
    boost::asio::ip::tcp::socket socket_;
    boost::asio::streambuf buffer_;
    FaultServer& server_;
  };

  using Handler = std::function<void(Connection&)>;

  explicit FaultServer(Handler handler);
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  /// "http://127.0.0.1:PORT".
  [[nodiscard]] std::string endpoint() const;
  /// Connections accepted so far.
  [[nodiscard]] int connections() const { return connections_.load(); }
  [[nodiscard]] bool stopping() const { return stopping_.load(); }

 private:
  void accept_next();

  Handler handler_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread io_thread_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
};

/// The region a request was signed for: the third field of its credential scope.
inline std::string signed_region(const FaultServer::Request& r) {
  const std::string auth = r.header("authorization");
  auto at = auth.find("Credential=");
  if (at == std::string::npos) return {};
  at = auth.find('/', at);
  at = auth.find('/', at + 1);
  const auto end = auth.find('/', at + 1);
  return auth.substr(at + 1, end - at - 1);
}

}  // namespace quelt::testing

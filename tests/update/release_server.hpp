/*
 * Answers HTTPS requests from one background thread inside the test process. The certificate files
 * must exist in the folder before a server is constructed, since the constructor loads them;
 * make_test_ca creates them. Connections are handled one after another, each with a single request
 * and then a close. The test thread registers files and reads request counts while the server
 * thread looks them up, so both maps are guarded by one mutex. Destruction sets a flag and then
 * connects to the server's own port to wake the blocked accept.
 */
#pragma once
// A release server for the update tests: HTTPS on 127.0.0.1 with a certificate for "localhost"
// issued by a test CA that the openssl tool makes in the given folder. Files are served by path;
// each can be sent whole, slowly in pieces, cut short after half of what its Content-Length
// announces, or streamed: `stream_bytes` made up as they go, chunked without any length, until
// they are sent or the client stops reading.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

namespace quelt::testing {

/// Makes `ca.pem` and a certificate `server.pem` / `server.key` for localhost signed by it.
/// False when the openssl tool is missing or fails.
inline bool make_test_ca(const std::filesystem::path& dir) {
  const auto p = [&](const char* name) { return (dir / name).string(); };
  const std::string quiet = " >/dev/null 2>&1";
  // The order matters: the last command signs the request with the CA key and reads the extension
  // file, all made by the commands before it. The subjectAltName entry is there because TLS
  // clients match the host name against it.
  const std::string commands[] = {
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=quelt-test-ca -keyout " + p("ca.key") + " -out " +
          p("ca.pem") + quiet,
      "openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout " + p("server.key") + " -out " +
          p("server.csr") + quiet,
      "printf 'subjectAltName=DNS:localhost\\n' > " + p("san.ext"),
      "openssl x509 -req -in " + p("server.csr") + " -CA " + p("ca.pem") + " -CAkey " + p("ca.key") +
          " -CAcreateserial -days 2 -extfile " + p("san.ext") + " -out " + p("server.pem") + quiet,
  };
  for (const auto& command : commands) {
    // Stops at the first failure; files made by earlier commands stay in the folder.
    if (std::system(command.c_str()) != 0) return false;
  }
  return true;
}

class ReleaseServer {
 public:
  enum class Delivery { Whole, Slow, CutShort, Stream };
  struct File {
    std::string body;
    Delivery delivery = Delivery::Whole;
    int status = 200;
    /// What `Stream` sends.
    std::uint64_t stream_bytes = 0;
  };

  // Port 0 lets the system choose a free port, which url() reads back from the acceptor. The
  // acceptor already listens once constructed, so a client can connect before the thread reaches
  // accept.
  explicit ReleaseServer(const std::filesystem::path& dir)
      : context_(boost::asio::ssl::context::tls_server),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    context_.use_certificate_chain_file((dir / "server.pem").string());
    context_.use_private_key_file((dir / "server.key").string(), boost::asio::ssl::context::pem);
    // Started last, so an exception while loading the certificate leaves no running thread behind.
    thread_ = std::thread([this] { serve(); });
  }
  // The flag has to be set before the connection is made, so that the woken loop sees it and ends.
  // The error code overload keeps a failed connect from throwing out of the destructor.
  ~ReleaseServer() {
    stopping_ = true;
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  // The host must be "localhost", the name in the certificate, not the numeric address.
  [[nodiscard]] std::string url(const std::string& path) const {
    return "https://localhost:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }
  void put(const std::string& path, File file) {
    std::scoped_lock lock(mutex_);
    files_[path] = std::move(file);
  }
  // An unknown path gives 0 and gains an entry in the map, which is why the method is not const.
  // Requests answered with 404 count too.
  [[nodiscard]] int requests(const std::string& path) {
    std::scoped_lock lock(mutex_);
    return requests_[path];
  }

 private:
  void serve() {
    namespace asio = boost::asio;
    while (!stopping_) {
      asio::ssl::stream<asio::ip::tcp::socket> stream(io_, context_);
      boost::system::error_code ec;
      acceptor_.accept(stream.next_layer(), ec);
      if (ec || stopping_) continue;
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (ec) continue;
      asio::streambuf buffer;
      asio::read_until(stream, buffer, "\r\n\r\n", ec);
      if (ec) continue;
      std::string head(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
      // For "GET /a HTTP/1.1" the first space is at 3, so the path starts at 4 and runs to the
      // space at 6, giving "/a".
      const auto start = head.find(' ') + 1;
      const std::string path = head.substr(start, head.find(' ', start) - start);
      File file{"not found", Delivery::Whole, 404};
      {
        // The request is counted before any answer is sent, so a client that has its response
        // finds it in requests(). The file is copied so that slow sending does not hold the lock.
        std::scoped_lock lock(mutex_);
        ++requests_[path];
        if (const auto it = files_.find(path); it != files_.end()) file = it->second;
      }
      // The full size is announced even for CutShort, which is what makes its half body detectable
      // as incomplete.
      const std::string length = file.delivery == Delivery::Stream
                                     ? "Transfer-Encoding: chunked"
                                     : "Content-Length: " + std::to_string(file.body.size());
      const std::string answer_head =
          "HTTP/1.1 " + std::to_string(file.status) + " X\r\nConnection: close\r\n" + length + "\r\n\r\n";
      asio::write(stream, asio::buffer(answer_head), ec);
      if (file.delivery == Delivery::Stream) {
        const std::string piece(1 << 20, 'x');
        // The chunk size is hexadecimal: 100000 is 1048576, the length of the piece. Only whole
        // chunks are sent, so 1500000 requested bytes become two chunks, 2097152 bytes.
        const std::string chunk = "100000\r\n" + piece + "\r\n";
        for (std::uint64_t sent = 0; sent < file.stream_bytes && !ec && !stopping_; sent += piece.size()) {
          asio::write(stream, asio::buffer(chunk), ec);
        }
        // The zero-length chunk marks the end of the body.
        if (!ec) asio::write(stream, asio::buffer(std::string_view("0\r\n\r\n")), ec);
      } else if (file.delivery == Delivery::Whole) {
        asio::write(stream, asio::buffer(file.body), ec);
      } else if (file.delivery == Delivery::CutShort) {
        asio::write(stream, asio::buffer(file.body.data(), file.body.size() / 2), ec);
      } else {
        constexpr std::size_t kPieces = 12;
        // Adding one keeps the step above zero for bodies shorter than 12 bytes. A body of 100
        // bytes gives pieces of 9, so 12 writes, the last of 1 byte, with about 1.4 seconds of
        // pauses in all.
        const std::size_t piece = file.body.size() / kPieces + 1;
        for (std::size_t at = 0; at < file.body.size() && !ec && !stopping_; at += piece) {
          asio::write(stream, asio::buffer(file.body.data() + at, std::min(piece, file.body.size() - at)), ec);
          std::this_thread::sleep_for(std::chrono::milliseconds(120));
        }
      }
      // Without the TLS shutdown, the client sees a cut connection instead of an orderly end.
      if (file.delivery != Delivery::CutShort) stream.shutdown(ec);
      stream.next_layer().close(ec);
    }
  }

  // Must be declared before the acceptor, which is built on it and destroyed before it.
  boost::asio::io_context io_;
  boost::asio::ssl::context context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::map<std::string, File> files_;
  std::map<std::string, int> requests_;
};

}  // namespace quelt::testing

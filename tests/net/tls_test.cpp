// TLS through the libcurl transport: certificates and host names are always verified. A
// loopback HTTPS server with a self-signed certificate for "localhost" is trusted only when
// its certificate is given as the CA file, and only under the name it was issued for.

#include <cstdlib>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>

#include "net/curl_transport.hpp"
#include "s3/client.hpp"
#include "support/temp_dir.hpp"

namespace quelt::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// One bucket, whose name the S3 test expects back from the client; the other tests look only at
// the status or the error.
constexpr const char* kListing =
    "<ListAllMyBucketsResult><Buckets><Bucket><Name>tls-bucket</Name></Bucket></Buckets></ListAllMyBucketsResult>";

/// Answers every request on every connection with a bucket listing, recording the last
/// request head it read.
class TlsServer {
 public:
  // Port 0 lets the system pick a free port, which port() then reports. The acceptor already
  // listens once it is constructed, so a client may connect before the thread reaches accept.
  explicit TlsServer(const std::filesystem::path& cert, const std::filesystem::path& key)
      : context_(asio::ssl::context::tls_server),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // These calls throw on a bad file; at this point no thread runs yet that would have to be
    // joined.
    context_.use_certificate_chain_file(cert.string());
    context_.use_private_key_file(key.string(), asio::ssl::context::pem);
    // Started in the body because stopping_, mutex_ and last_head_ are declared after thread_ and
    // would not exist yet in the initializer list.
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsServer() {
    // Must be set before the poke: otherwise serve() could take the poke for a client and wait for
    // a handshake that never comes, and the join would hang.
    stopping_ = true;
    boost::system::error_code ec;
    // Wakes the blocking accept.
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  [[nodiscard]] std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  [[nodiscard]] std::string last_head() {
    // The test's thread reads what the server's thread writes, so both take the lock, and the
    // caller gets a copy.
    std::lock_guard lock(mutex_);
    return last_head_;
  }

 private:
  void serve() {
    while (!stopping_) {
      // A TLS stream serves one connection only, so each round makes a new one. Connections are
      // handled one after the other.
      asio::ssl::stream<tcp::socket> stream(io_, context_);
      boost::system::error_code ec;
      acceptor_.accept(stream.next_layer(), ec);
      // On stopping, continue leads back to the loop's condition, which ends the thread.
      if (ec || stopping_) continue;
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (ec) continue;  // the client refused the certificate
      asio::streambuf buffer;
      asio::read_until(stream, buffer, "\r\n\r\n", ec);
      if (ec) continue;
      {
        // Recorded before the answer goes out, so a client that has its answer finds its own
        // request in last_head().
        std::lock_guard lock(mutex_);
        last_head_.assign(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
      }
      const std::string body = kListing;
      const std::string answer = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\n\r\n" + body;
      asio::write(stream, asio::buffer(answer), ec);
      // Tells the client that the TLS stream ends here. An error is ignored, since the client may
      // already have gone.
      stream.shutdown(ec);
    }
  }

  asio::io_context io_;
  asio::ssl::context context_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::string last_head_;
};

class Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a new certificate that names only the DNS name localhost and no IP address.
    // With -nodes the key is not encrypted, so the server can load it without a passphrase.
    const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -addext "
                                "subjectAltName=DNS:localhost -keyout " +
                                (dir_ / "key.pem").string() + " -out " + (dir_ / "cert.pem").string() + " 2>/dev/null";
    // Skipping returns from SetUp and the test body does not run, so nothing uses the server_ that
    // is still null.
    if (std::system(command.c_str()) != 0) GTEST_SKIP() << "the openssl program is missing (scripts/setup installs it)";
    server_ = std::make_unique<TlsServer>(dir_ / "cert.pem", dir_ / "key.pem");
  }

  // The host is both the address to connect to and the name the certificate is checked against;
  // the port is the same server's either way.
  std::expected<std::unique_ptr<HttpResponse>, HttpError> get(HttpTransport& t, const std::string& host) {
    HttpRequest r;
    r.url = "https://" + host + ":" + std::to_string(server_->port()) + "/";
    return t.send(std::move(r));
  }

  testing::TempDir dir_;
  std::unique_ptr<TlsServer> server_;
};

TEST_F(Tls, UntrustedCertificateIsRefused) {
  auto transport = make_curl_transport();
  auto refused = get(*transport, "localhost");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, HttpErrorKind::SendFailed);
  // SendFailed alone could also be a failed connection; the message shows that the certificate was
  // the cause.
  EXPECT_NE(refused.error().message.find("certificate"), std::string::npos) << refused.error().message;
}

TEST_F(Tls, TrustedCertificateIsAcceptedOnlyForItsName) {
  auto transport = make_curl_transport({.ca_file = dir_ / "cert.pem"});
  auto accepted = get(*transport, "localhost");
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message;
  EXPECT_EQ((*accepted)->status(), 200);
  // Same server and same trusted certificate as above; only the name in the URL differs, so the
  // refusal comes from the name check.
  auto wrong_name = get(*transport, "127.0.0.1");
  ASSERT_FALSE(wrong_name.has_value());
  EXPECT_EQ(wrong_name.error().kind, HttpErrorKind::SendFailed);
}

TEST_F(Tls, S3OverTlsSendsAnUnsignedPayload) {
  auto transport = make_curl_transport({.ca_file = dir_ / "cert.pem"});
  auto client = s3::S3Client::create(
      {"https://localhost:" + std::to_string(server_->port()), "us-east-1", true, {"AK", "SK", std::nullopt}}, transport);
  ASSERT_TRUE(client.has_value());
  auto buckets = (*client)->list_buckets();
  ASSERT_TRUE(buckets.has_value()) << buckets.error().detailed_text();
  ASSERT_EQ(buckets->buckets.size(), 1u);
  EXPECT_EQ(buckets->buckets[0].name, "tls-bucket");
  // The marker stands where the SHA-256 of the body would otherwise be. The search is
  // case-sensitive, so the header's spelling matters too.
  EXPECT_NE(server_->last_head().find("X-Amz-Content-SHA256: UNSIGNED-PAYLOAD"), std::string::npos)
      << server_->last_head();
}

}  // namespace
}  // namespace quelt::net

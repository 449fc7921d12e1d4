// The client and its libcurl transport against a loopback server that misbehaves on purpose:
// throttling answers, dropped connections, stalls, odd listing pages, a failing upload body.

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "net/curl_transport.hpp"
#include "s3/client.hpp"
#include "s3/crypto.hpp"
#include "support/eventually.hpp"
#include "support/fault_server.hpp"
#include "support/pattern_body.hpp"

namespace quelt::s3 {
namespace {

using namespace std::chrono_literals;
using testing::FaultServer;

// Puts the client and curl in front of a FaultServer whose handler scripts a connection: it reads
// requests and then answers, stalls or hangs up. A get_object call can fail at two points, when
// the call returns or later when the body is read, and several tests depend on which of the two it
// is. Variables that a handler captures are declared before the server, so they outlive it.
std::shared_ptr<S3Client> client_for(const FaultServer& server) {
  return *S3Client::create({server.endpoint(), "us-east-1", true, {"AK", "SK", std::nullopt}}, net::make_curl_transport());
}

// Also used for head_object, which accepts this request type.
GetObjectRequest get(std::string key) {
  GetObjectRequest r;
  r.bucket = "bucket";
  r.key = std::move(key);
  return r;
}

ListObjectsV2Request list(std::optional<std::string> token) {
  ListObjectsV2Request r;
  r.bucket = "bucket";
  r.continuation_token = std::move(token);
  return r;
}

// Limits the wait for the answer to begin. The other limits keep their defaults, so a timeout in
// the test can be put down to this one.
CallOptions response_limit(std::chrono::milliseconds limit) {
  CallOptions o;
  o.timeouts.response = limit;
  return o;
}

// Limits a silence during the exchange; below it ends a body that stops arriving after its first
// bytes.
CallOptions idle_limit(std::chrono::milliseconds limit) {
  CallOptions o;
  o.timeouts.idle = limit;
  return o;
}

TEST(Faults, ThrottlingAnswerIsAServiceErrorWithItsCode) {
  FaultServer server([](FaultServer::Connection& c) {
    // Looping keeps the connection open and answers every request on it in the same way.
    while (c.read_request()) {
      // The code and message come from the body and the request id from the header, and the
      // failure has to bring the two together.
      c.answer(503, "<Error><Code>SlowDown</Code><Message>Please reduce your request rate.</Message></Error>",
               "x-amz-request-id: req-7\r\n");
    }
  });
  auto result = client_for(server)->get_object(get("k"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), S3FailureKind::ServiceError);
  EXPECT_EQ(result.error().http_status(), 503);
  EXPECT_EQ(result.error().code(), "SlowDown");
  EXPECT_EQ(result.error().error_text(), "SlowDown: Please reduce your request rate.");
  EXPECT_EQ(result.error().service()->request_id, "req-7");
}

TEST(Faults, ConnectionDroppedBeforeTheAnswerIsADispatchFailure) {
  FaultServer server([](FaultServer::Connection& c) {
    // The request is taken and the connection closed without a single byte in reply. With no
    // answer to interpret, the result is a dispatch failure, unlike the drop in the middle of a
    // body below.
    if (c.read_request()) c.close();
  });
  auto result = client_for(server)->head_object(get("k"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), S3FailureKind::DispatchFailure) << result.error().detailed_text();
}

TEST(Faults, ConnectionDroppedMidBodyFailsTheReadAndTheNextRequestReconnects) {
  FaultServer server([](FaultServer::Connection& c) {
    while (auto r = c.read_request()) {
      if (r->target.find("/broken") != std::string::npos) {
        // The head promises 1,000,000 bytes and 1,000 follow, so only the declared length tells
        // the client that the body is cut short.
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n");
        c.write(std::string(1000, 'x'));
        c.close();
        // Leaving the handler ends its work for this connection, so the next request can only
        // succeed on a new one.
        return;
      }
      c.answer(200, "whole");
    }
  });
  auto client = client_for(server);
  auto broken = client->get_object(get("broken"));
  // The call succeeds once the head is in; the drop comes to light only when the body is read.
  ASSERT_TRUE(broken.has_value()) << broken.error().detailed_text();
  EXPECT_EQ(broken->head.content_length, 1000000);
  // The cap of 2,000,000 is above the declared length, so the error cannot come from the cap.
  auto body = broken->body.read_all(2'000'000);
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().kind(), S3FailureKind::ResponseError);

  auto next = client->get_object(get("fine"));
  ASSERT_TRUE(next.has_value()) << next.error().detailed_text();
  EXPECT_EQ(next->body.read_all(100).value_or(""), "whole");
  // Exactly two: the broken connection was not used again, and the failed read did not cause a
  // further connection.
  EXPECT_EQ(server.connections(), 2);
}

TEST(Faults, ConnectionsAreReused) {
  FaultServer server([](FaultServer::Connection& c) {
    while (c.read_request()) c.answer(200, "");
  });
  auto client = client_for(server);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client->head_object(get("k")).has_value());
  // Five requests in a row share one connection, which requires the client to keep it open between
  // calls.
  EXPECT_EQ(server.connections(), 1);
}

TEST(Faults, CallerLimitsEndStalledExchanges) {
  FaultServer server([](FaultServer::Connection& c) {
    while (auto r = c.read_request()) {
      // Reads the request and sends nothing back, so only the limit on the response can end the
      // wait before the 30 seconds are over.
      if (r->target.find("/silent") != std::string::npos) {
        c.stall(30s);
        return;
      }
      // Sends a complete head and 3 of the 10 promised bytes, so the response limit is already met
      // and the idle limit has to act.
      c.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
      c.stall(30s);
      return;
    }
  });
  auto client = client_for(server);

  auto silent = client->get_object(get("silent"), response_limit(300ms));
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error().kind(), S3FailureKind::TimedOut);

  auto stalled = client->get_object(get("stalled"), idle_limit(300ms));
  // The head arrived, so the call itself must succeed; the timeout belongs to the read that
  // follows.
  ASSERT_TRUE(stalled.has_value()) << stalled.error().detailed_text();
  auto body = stalled->body.read_all(100);
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().kind(), S3FailureKind::TimedOut);
}

TEST(Faults, StopSignalCancelsARequestInFlight) {
  FaultServer server([](FaultServer::Connection& c) {
    if (c.read_request()) c.stall(30s);
  });
  auto client = client_for(server);
  std::stop_source stop;
  CallOptions options;
  options.stop = stop.get_token();
  const auto started = std::chrono::steady_clock::now();
  // head_object blocks, so it runs on another thread while this one asks for the stop. The lambda
  // borrows client and options, which stay alive until pending.get() has returned.
  auto pending = std::async(std::launch::async, [&] { return client->head_object(get("k"), options); });
  // Once the request is at the server.
  EXPECT_TRUE(testing::eventually([&] { return server.connections() > 0; }));
  stop.request_stop();
  auto result = pending.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), S3FailureKind::Cancelled);
  // The server would have held the request for 30 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(Faults, ListingTokensPassThroughAsTheServiceSendsThem) {
  std::vector<std::string> targets;
  std::mutex mutex;
  FaultServer server([&](FaultServer::Connection& c) {
    while (auto r = c.read_request()) {
      {
        // The handler runs apart from the test's thread, so targets is guarded. The block releases
        // the lock before the answer is written.
        std::lock_guard lock(mutex);
        targets.push_back(r->target);
      }
      // The token in the request picks the page: none gives a token full of special characters,
      // that token gives a truncated page without one, and "repeat" gets itself back.
      if (r->target.find("continuation-token") == std::string::npos) {
        c.answer(200, "<ListBucketResult><IsTruncated>true</IsTruncated><Contents><Key>a</Key></Contents>"
                      "<NextContinuationToken>a+b/c= d</NextContinuationToken></ListBucketResult>");
      } else if (r->target.find("repeat") == std::string::npos) {
        // Truncated, and yet no token to go on with; the caller decides what that means.
        c.answer(200, "<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>");
      } else {
        c.answer(200, "<ListBucketResult><IsTruncated>true</IsTruncated>"
                      "<NextContinuationToken>repeat</NextContinuationToken></ListBucketResult>");
      }
    }
  });
  auto client = client_for(server);
  auto first = client->list_objects_v2(list(std::nullopt));
  ASSERT_TRUE(first.has_value()) << first.error().detailed_text();
  EXPECT_EQ(first->next_continuation_token, "a+b/c= d");
  auto second = client->list_objects_v2(list(first->next_continuation_token));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->is_truncated, true);
  // At this level a truncated page without a token is a valid result; list_folder_objects is the
  // caller that turns it into an error.
  EXPECT_FALSE(second->next_continuation_token.has_value());
  auto repeated = client->list_objects_v2(list("repeat"));
  ASSERT_TRUE(repeated.has_value());
  // The client does not compare the token it received with the one it sent, so a repeated token is
  // passed on as it is.
  EXPECT_EQ(repeated->next_continuation_token, "repeat");
  std::lock_guard lock(mutex);
  ASSERT_EQ(targets.size(), 3u);
  // The plus, slash, equals sign and space turn into %2B, %2F, %3D and %20. A bare plus could be
  // read as a space by the server, and the listing would then go on from a different token.
  EXPECT_NE(targets[1].find("continuation-token=a%2Bb%2Fc%3D%20d"), std::string::npos) << targets[1];
}

TEST(Faults, UploadBodyIsStreamedAndItsFailureReported) {
  // 8,388,625 bytes; the odd 17 keep the size from being a multiple of a usual buffer size, so the
  // last piece is a partial one.
  constexpr std::uint64_t kSize = 8 * 1024 * 1024 + 17;
  std::string received_sha;
  std::string declared_sha;
  FaultServer server([&](FaultServer::Connection& c) {
    while (auto r = c.read_request()) {
      // Hashes what actually arrived. Both strings are set before the answer goes out and are read
      // only after put_object has returned.
      received_sha = to_hex(sha256(r->body));
      declared_sha = r->header("x-amz-content-sha256");
      c.answer(200, "", "ETag: \"e\"\r\n");
    }
  });
  auto client = client_for(server);
  PutObjectRequest put;
  put.bucket = "bucket";
  put.key = "big";
  put.body = std::make_shared<testing::PatternBody>(1, 0, kSize);
  auto ok = client->put_object(put);
  ASSERT_TRUE(ok.has_value()) << ok.error().detailed_text();
  EXPECT_EQ(ok->etag, "\"e\"");
  // The same three arguments describe the same pattern, so the expected hash needs no copy of the
  // body.
  EXPECT_EQ(received_sha, testing::pattern_sha256(1, 0, kSize));
  // Plain HTTP: the payload's own hash is signed.
  EXPECT_EQ(declared_sha, received_sha);

  auto failing = std::make_shared<testing::PatternBody>(1, 0, kSize);
  // The body breaks at byte 4,194,312. The payload hash travels in a header, so the body has to be
  // read through before the headers can go out.
  failing->fail_at(kSize / 2);
  put.body = failing;
  auto refused = client->put_object(put);
  ASSERT_FALSE(refused.has_value());
  // A body that cannot be read counts as a request that could not be built, not as a network
  // failure. The reader's own message must survive in the detailed text.
  EXPECT_EQ(refused.error().kind(), S3FailureKind::ConstructionFailure);
  EXPECT_NE(refused.error().detailed_text().find("the disk went away"), std::string::npos);
}

}  // namespace
}  // namespace quelt::s3

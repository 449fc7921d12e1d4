// MultipartUploadGuard: which drops and aborts send AbortMultipartUpload, the time limit, and
// the missed abort off the runtime, against a loopback server that counts the aborts.

#include <atomic>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "base/log.hpp"
#include "base/task_runtime.hpp"
#include "net/curl_transport.hpp"
#include "s3/multipart_guard.hpp"
#include "support/fault_server.hpp"

namespace quelt::s3 {
namespace {

using namespace std::chrono_literals;
using testing::FaultServer;

// Tests a guard that holds the id of an open multipart upload and sends an abort if it is
// destroyed while armed. That abort is posted to the TaskRuntime the guard dies on, so on_runtime
// joins the runtime before a test looks at the count or the log. abort_upload_with_timeout also
// works on a plain thread and returns its outcome to the caller. A failure in the background has
// no caller, so CapturedLog is used to see it.
class AbortServer {
 public:
  explicit AbortServer(bool stall = false)
      : server_([this, stall](FaultServer::Connection& c) {
          while (auto r = c.read_request()) {
            // Counts before stalling or answering, so an abort that gets no reply is counted too.
            // The uploadId check leaves out an ordinary object delete, which uses the same method.
            if (r->method == "DELETE" && r->target.find("uploadId=") != std::string::npos) ++aborts_;
            if (stall) return c.stall(30s);
            c.answer(204, "");
          }
        }) {}
  std::string endpoint() const { return server_.endpoint(); }
  int aborts() const { return aborts_.load(); }

 private:
  // Raised by the server's handler and read by the test, hence atomic. It stands before server_ so
  // that it exists for as long as the handler may run.
  std::atomic<int> aborts_{0};
  FaultServer server_;
};

// Captures the lines of the multipart log target while alive.
class CapturedLog {
 public:
  // Works only while log::get returns the same logger that the guard writes to. spdlog does not
  // lock the list of sinks, so build and destroy this object while nothing is logging to that
  // target.
  CapturedLog() : logger_(log::get("quelt_data_lib::s3::multipart")) {
    logger_->sinks().push_back(sink_);
    // The level must be saved before it is lowered, or the destructor would leave the logger at
    // trace for later tests.
    previous_ = logger_->level();
    logger_->set_level(spdlog::level::trace);
  }
  ~CapturedLog() {
    logger_->set_level(previous_);
    // Removes only the sink added here, by comparing pointers, and leaves the logger's other sinks
    // in place.
    std::erase(logger_->sinks(), sink_);
  }
  std::vector<std::string> lines() const { return sink_->last_formatted(); }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  // Keeps the last 16 lines and drops older ones, which is ample for tests that expect one.
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  spdlog::level::level_enum previous_{};
};

std::shared_ptr<const S3Client> guard_client_for(const AbortServer& server) {
  return *S3Client::create({server.endpoint(), "us-east-1", true, {"AK", "SK", std::nullopt}}, net::make_curl_transport());
}

// Runs `work` on a runtime and waits for it and for everything it posted.
void on_runtime(std::function<void()> work) {
  TaskRuntime runtime(2);
  runtime.spawn(std::move(work));
  runtime.join();
}

TEST(MultipartGuard, OnlyAnArmedDropAbortsAndExactlyOnce) {
  struct Case {
    const char* name;
    std::function<void(MultipartUploadGuard&)> before_drop;
    int aborts;
  };
  // The third case would count 2 if an explicit abort left the guard armed, because the drop would
  // then send another.
  const Case cases[] = {
      {"dropped armed", [](MultipartUploadGuard&) {}, 1},
      {"disarmed after completion", [](MultipartUploadGuard& g) { EXPECT_EQ(g.disarm(), "u-1"); }, 0},
      {"explicit abort then drop", [](MultipartUploadGuard& g) { EXPECT_TRUE(abort_upload_with_timeout(g)); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AbortServer server;
    {
      auto client = guard_client_for(server);
      on_runtime([&] {
        // Created inside the task so that it is also destroyed there, right after before_drop; a
        // drop on the test's thread would find no runtime.
        auto guard = multipart_guard(client, "b", "k", "u-1");
        EXPECT_EQ(guard.upload_id(), "u-1");
        c.before_drop(guard);
      });
    }
    EXPECT_EQ(server.aborts(), c.aborts);
  }
}

TEST(MultipartGuard, AskingADisarmedGuardForItsIdIsAProgrammingError) {
  AbortServer server;
  // This guard is destroyed on a plain thread, which does no harm since it is disarmed by then.
  auto guard = multipart_guard(guard_client_for(server), "b", "k", "u-1");
  guard.disarm();
  // The inner catch checks the message and throws again, because EXPECT_THROW sees only the type
  // and needs the exception to reach it.
  EXPECT_THROW(
      {
        try {
          (void)guard.upload_id();
        } catch (const std::logic_error& e) {
          EXPECT_STREQ(e.what(), "multipart upload guard must be armed");
          throw;
        }
      },
      std::logic_error);
}

TEST(MultipartGuard, MovedGuardAbortsOnceFromItsNewOwner) {
  AbortServer server;
  {
    auto client = guard_client_for(server);
    on_runtime([&] {
      auto first = multipart_guard(client, "b", "k", "u-1");
      // The move has to disarm first. Both objects are destroyed at the end of the task, and two
      // armed guards would send two aborts for one upload.
      MultipartUploadGuard second(std::move(first));
      EXPECT_FALSE(first.armed());
      EXPECT_TRUE(second.armed());
    });
  }
  EXPECT_EQ(server.aborts(), 1);
}

TEST(MultipartGuard, AbortThatGetsNoAnswerTimesOut) {
  AbortServer server(/*stall=*/true);
  auto client = guard_client_for(server);
  auto guard = multipart_guard(client, "b", "k", "u-9");
  auto done = abort_upload_with_timeout(guard, 300ms);
  ASSERT_FALSE(done.has_value());
  // The message counts whole seconds, so the limit of 300 ms is shown as 0.
  EXPECT_EQ(done.error().display(), "S3 error: Aborting multipart upload u-9 timed out after 0 seconds");
  // A timed-out abort still uses up the guard, so dropping it afterwards does not try again.
  EXPECT_FALSE(guard.armed());
}

TEST(MultipartGuard, FailedAbortsAreReportedAndLoggedFromTheBackground) {
  FaultServer server([](FaultServer::Connection& c) {
    while (c.read_request()) c.answer(404, "<Error><Code>NoSuchUpload</Code><Message>gone</Message></Error>");
  });
  CapturedLog log;
  {
    auto client =
        *S3Client::create({server.endpoint(), "us-east-1", true, {"AK", "SK", std::nullopt}}, net::make_curl_transport());
    // The explicit abort returns its error to the caller and writes no log line, which is why only
    // u-3 appears in the log below.
    auto guard = multipart_guard(client, "b", "k", "u-2");
    auto done = abort_upload_with_timeout(guard);
    ASSERT_FALSE(done.has_value());
    EXPECT_TRUE(done.error().text().starts_with("Failed to abort multipart upload u-2 for s3://b/k: service error"))
        << done.error().text();
    // The error text carries details of the failure, and the request's signature must not be among
    // them.
    EXPECT_EQ(done.error().text().find("Signature="), std::string::npos);

    on_runtime([&] { auto dropped = multipart_guard(client, "b", "k", "u-3"); });
  }
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The logged line wraps the same wording that the explicit abort returns, after naming the
  // upload and its location.
  EXPECT_NE(lines[0].find("Best-effort abort failed for multipart upload u-3 at s3://b/k: S3 error: Failed to abort "
                          "multipart upload u-3 for s3://b/k: "),
            std::string::npos)
      << lines[0];
}

TEST(MultipartGuard, DropOutsideTheRuntimeSendsNothingAndSaysSo) {
  AbortServer server;
  CapturedLog log;
  {
    // The guard holds the only reference to this client. It is dropped on the test's own thread,
    // where there is no runtime to post to.
    auto guard = multipart_guard(guard_client_for(server), "b", "k", "u-4");
  }
  // The destructor does not fall back to a blocking request. The upload stays open on the server,
  // and the log line is the only trace of it.
  EXPECT_EQ(server.aborts(), 0);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Could not schedule abort for multipart upload u-4"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("no async runtime is available"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace quelt::s3

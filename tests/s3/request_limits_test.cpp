// The limits every S3 request gets for what its caller leaves open, and the reading of the figure
// with which the test build of the program shortens them.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "s3/client.hpp"
#include "s3/request_limits.hpp"
#include "support/recording_transport.hpp"
#include "wait_program/wait_hooks.hpp"

namespace quelt::s3 {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// The fields are in the order connect, response, idle and total: 30 s, 120 s and 60 s, with no
// limit on the request as a whole.
TEST(RequestLimits, TheProgramKeepsItsOwnLimits) {
  EXPECT_EQ(default_request_limits(), (net::Timeouts{30s, 120s, 60s, std::nullopt}));
}

TEST(RequestLimits, TheTestBuildTakesOnlyAWholeFigureInRange) {
  using testing::hook_milliseconds;
  using testing::kMaxRequestLimitMs;
  // Both ends of the range are accepted: 1 and 3,600,000 ms, which is one hour.
  EXPECT_EQ(hook_milliseconds("1500", kMaxRequestLimitMs), milliseconds(1500));
  EXPECT_EQ(hook_milliseconds("1", kMaxRequestLimitMs), milliseconds(1));
  EXPECT_EQ(hook_milliseconds("3600000", kMaxRequestLimitMs), milliseconds(3'600'000));
  // A bad figure is dropped, not clamped or read in part: 3600001 is one past the maximum, "12x"
  // does not become 12, and the last one would not fit in 64 bits.
  for (const char* ignored : {"", "0", "-5", "1.5", "12x", " 100", "3600001", "99999999999999999999"}) {
    EXPECT_EQ(hook_milliseconds(ignored, kMaxRequestLimitMs), std::nullopt) << '"' << ignored << '"';
  }
  // A null pointer is what std::getenv returns for a variable that is not set, so it has to read
  // as no figure.
  EXPECT_EQ(hook_milliseconds(nullptr, kMaxRequestLimitMs), std::nullopt);
}

TEST(RequestLimits, EveryCallGetsTheLimitsItLeavesOpenAndKeepsItsOwn) {
  auto transport = std::make_shared<testing::RecordingTransport>();
  auto client = *S3Client::create({"http://127.0.0.1:9", "us-east-1", true, {"AK", "SK", std::nullopt}}, transport);
  const auto& defaults = default_request_limits();
  // The table below copies these three limits into what it expects, and it relies on `total` being
  // open.
  ASSERT_TRUE(defaults.connect && defaults.response && defaults.idle);
  EXPECT_FALSE(defaults.total);

  struct Case {
    const char* name;
    net::Timeouts given;
    net::Timeouts sent;
  };
  // Limits are filled in field by field. With only `response` at 5 s, the request goes out with
  // the default connect and idle limits, 5 s for the head and still no total.
  const std::vector<Case> cases = {
      {"none given", {}, defaults},
      {"a whole-request limit (GetBucketLocation's)",
       {.total = 10s},
       {defaults.connect, defaults.response, defaults.idle, 10s}},
      {"every limit of its own", {1s, 2s, 3s, 4s}, {1s, 2s, 3s, 4s}},
      {"a head limit only", {.response = 5s}, {defaults.connect, 5s, defaults.idle, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallOptions options;
    options.timeouts = c.given;
    ASSERT_TRUE(client->head_bucket("bucket", options).has_value());
    EXPECT_EQ(transport->last().timeouts, c.sent);
  }
  // Leaving the options out altogether must give the same limits as passing empty ones.
  ASSERT_TRUE(client->head_bucket("bucket").has_value());
  EXPECT_EQ(transport->last().timeouts, defaults);
}

}  // namespace
}  // namespace quelt::s3

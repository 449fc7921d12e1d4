// The limits every S3 request gets for what its caller leaves open, and the test hook that shortens
// them.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "s3/client.hpp"
#include "s3/request_limits.hpp"
#include "support/recording_transport.hpp"

namespace quelt::s3 {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

const net::Timeouts kProgramLimits{kConnectTimeout, kResponseHeadTimeout, kIdleTimeout, std::nullopt};

EnvLookup env_with(std::optional<std::string> hook) {
  return [hook](std::string_view name) -> std::optional<std::string> {
    if (name == kTestRequestLimitVariable) return hook;
    return std::nullopt;
  };
}

TEST(RequestLimits, TheTestHookReplacesTheThreeLimitsOnlyWithAValidFigure) {
  EXPECT_EQ(request_limits_from(env_with(std::nullopt)), kProgramLimits);
  const net::Timeouts hooked{1500ms, 1500ms, 1500ms, std::nullopt};
  EXPECT_EQ(request_limits_from(env_with("1500")), hooked);
  EXPECT_EQ(request_limits_from(env_with("3600000")), (net::Timeouts{3600s, 3600s, 3600s, std::nullopt}));
  for (const char* ignored : {"", "0", "-5", "1.5", "12x", " 100", "3600001", "99999999999999999999"}) {
    EXPECT_EQ(request_limits_from(env_with(ignored)), kProgramLimits) << '"' << ignored << '"';
  }
}

TEST(RequestLimits, EveryCallGetsTheLimitsItLeavesOpenAndKeepsItsOwn) {
  auto transport = std::make_shared<testing::RecordingTransport>();
  auto client = *S3Client::create({"http://127.0.0.1:9", "us-east-1", true, {"AK", "SK", std::nullopt}}, transport);
  const auto& defaults = default_request_limits();
  ASSERT_TRUE(defaults.connect && defaults.response && defaults.idle);
  EXPECT_FALSE(defaults.total);

  struct Case {
    const char* name;
    net::Timeouts given;
    net::Timeouts sent;
  };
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
  ASSERT_TRUE(client->head_bucket("bucket").has_value());
  EXPECT_EQ(transport->last().timeouts, defaults);
}

}  // namespace
}  // namespace quelt::s3

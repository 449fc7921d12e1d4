// Region discovery and the one repeat in the bucket's region, against a loopback server that
// refuses requests signed for any region but the bucket's own.

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "net/curl_transport.hpp"
#include "s3/region.hpp"
#include "support/fault_server.hpp"
#include "support/profiles.hpp"

namespace quelt::s3 {
namespace {

using namespace std::chrono_literals;
using testing::FaultServer;

// A bucket that lives in `home`. GetBucketLocation answers `location` (none: no
// LocationConstraint; "stall": no answer; "error": 403); object requests signed for another
// region get a 301; keys containing "missing" are 404.
class RegionServer {
 public:
  // The handler keeps reading from a connection until read_request() gives nothing, so several
  // requests on one kept-alive connection are all answered.
  explicit RegionServer(std::string home, std::optional<std::string> location)
      : home_(std::move(home)), location_(std::move(location)), server_([this](FaultServer::Connection& c) {
          while (auto r = c.read_request()) handle(c, *r);
        }) {}

  std::string endpoint() const { return server_.endpoint(); }
  int location_requests() const { return location_requests_.load(); }
  // Hands out a copy made under the lock, so a test can compare the list even while a handler is
  // still able to append to it.
  std::vector<std::string> object_request_regions() const {
    std::lock_guard lock(mutex_);
    return object_regions_;
  }

 private:
  void handle(FaultServer::Connection& c, const FaultServer::Request& r) {
    // Location lookups are sorted out first. They are counted but never reach object_regions_, and
    // they are answered whatever region signed them, because a client that does not yet know the
    // region has to be able to ask.
    if (r.target.find("?location") != std::string::npos) {
      ++location_requests_;
      // Comparing an empty optional with a string is simply false, so a server without a location
      // passes both special cases and reaches the 200 answer below.
      if (location_ == "stall") return c.stall(30s);
      if (location_ == "error") {
        c.answer(403, "<Error><Code>AccessDenied</Code><Message>no</Message></Error>");
        return;
      }
      c.answer(200, location_ ? "<LocationConstraint>" + *location_ + "</LocationConstraint>"
                              : std::string("<LocationConstraint/>"));
      return;
    }
    const std::string region = signed_region(r);
    {
      // The region is recorded before any answer goes out. A test that reads the list after its
      // call has returned therefore finds that call's requests in it.
      std::lock_guard lock(mutex_);
      object_regions_.push_back(region);
    }
    // The region is checked before the key, so a "missing" key signed for the wrong region gets
    // the 301 and not the 404. A test that wants the 404 must sign for `home_`.
    if (region != home_) {
      c.answer(301, "", "x-amz-bucket-region: " + home_ + "\r\n");
    } else if (r.target.find("missing") != std::string::npos) {
      c.answer(404, "");
    } else {
      c.answer(200, "", "ETag: \"e\"\r\n");
    }
  }

  std::string home_;
  std::optional<std::string> location_;
  std::atomic<int> location_requests_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> object_regions_;
  // Declared last because its handler uses the members above: they are built before the server can
  // call handle(), and they are destroyed only after the server is gone.
  FaultServer server_;
};

HeadObjectRequest region_head(std::string key) {
  HeadObjectRequest r;
  r.bucket = "b";
  r.key = std::move(key);
  return r;
}

// Two layers of outcome come back. The outer expected is checked first, and the request's own
// success or failure sits in `result` inside the RegionAttempt, next to `repeated` and `region`.
// `passed` is the region a caller names itself.
std::expected<RegionAttempt<ObjectHead>, AppError> head_with_retry(S3ClientManager& manager,
                                                                   const records::Profile& profile, std::string key,
                                                                   std::optional<std::string> passed = std::nullopt) {
  auto log = log::get("quelt_data_lib::commands::objects");
  // The lambda may run twice, once for each region's client. It copies `key` into a new request
  // each time; moving it would leave the repeat with an emptied key.
  return with_region_retry<ObjectHead>(
      manager, profile, "b", passed, *log, "head_object failed, attempting region discovery: ",
      [&](const S3Client& c) { return c.head_object(region_head(key)); });
}

TEST(DetectBucketRegion, AnswersTheLocationAsSentWithUsEast1ForNone) {
  // The middle case pins that "EU" comes back as sent and is not translated to a region name such
  // as eu-west-1. Only a missing constraint is replaced, by us-east-1.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "us-east-1"}, {"EU", "EU"}, {"eu-west-1", "eu-west-1"}};
  for (const auto& [location, want] : cases) {
    // Each case gets its own server. The home region has no effect here, since no object request
    // is made.
    RegionServer server("eu-west-1", location);
    auto client = *S3Client::create({server.endpoint(), "us-east-1", true, {"AK", "SK", std::nullopt}}, net::make_curl_transport());
    auto region = detect_bucket_region(*client, "b");
    ASSERT_TRUE(region.has_value()) << region.error().display();
    EXPECT_EQ(*region, want);
  }
}

TEST(DetectBucketRegion, FailuresNameTheBucket) {
  {
    RegionServer silent("eu-west-1", "stall");
    auto client = *S3Client::create({silent.endpoint(), "us-east-1", true, {"AK", "SK", std::nullopt}},
                                    net::make_curl_transport());
    // The limit of 300 ms is far below the 30 s for which the server stalls, so the call ends by
    // its own timeout and not by an answer.
    auto timed_out = detect_bucket_region(*client, "b", {}, 300ms);
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(timed_out.error().display(), "S3 error: GetBucketLocation timed out for 'b'");
  }
  RegionServer refusing("eu-west-1", "error");
  auto client = *S3Client::create({refusing.endpoint(), "us-east-1", true, {"AK", "SK", std::nullopt}},
                                  net::make_curl_transport());
  auto refused = detect_bucket_region(*client, "b");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), AppError::Kind::S3Error);
  // text() leaves out the "S3 error: " prefix that display() puts in front, as the timeout check
  // above shows. The service's own code and message, AccessDenied and "no", do not appear in it.
  EXPECT_EQ(refused.error().text(), "GetBucketLocation failed for 'b': service error");
}

// Traced: the first head is signed for us-east-1 and gets a 301, the lookup answers eu-west-1, and
// the repeat signed for eu-west-1 gets a 200. That makes two object requests and one lookup.
TEST(RegionRetry, WrongRegionIsRepeatedOnceInTheDetectedRegionAndRemembered) {
  RegionServer server("eu-west-1", "eu-west-1");
  // A transport of its own, so that no kept-alive connection outlives the server.
  S3ClientManager manager(basic_profile_endpoint_check, net::make_curl_transport());
  const auto profile = testing::custom_profile(server.endpoint());

  auto first = head_with_retry(manager, profile, "k");
  ASSERT_TRUE(first.has_value()) << first.error().display();
  ASSERT_TRUE(first->result.has_value()) << first->result.error().detailed_text();
  EXPECT_TRUE(first->repeated);
  EXPECT_EQ(first->region, "eu-west-1");
  EXPECT_EQ(manager.cached_bucket_region(profile, "b"), "eu-west-1");

  // The next command goes to the bucket's region at once, without asking again.
  auto next = head_with_retry(manager, profile, "k2", "us-west-2");
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(next->result.has_value());
  EXPECT_FALSE(next->repeated);
  EXPECT_EQ(server.location_requests(), 1);
  // The first two entries belong to "k" and the third to "k2". The order matters as much as the
  // count, since it shows that the second command never tried another region.
  EXPECT_EQ(server.object_request_regions(), (std::vector<std::string>{"us-east-1", "eu-west-1", "eu-west-1"}));
}

TEST(RegionRetry, OtherFailuresAreRepeatedOnceEvenInTheSameRegion) {
  RegionServer server("us-east-1", "us-east-1");
  // A transport of its own, so that no kept-alive connection outlives the server.
  S3ClientManager manager(basic_profile_endpoint_check, net::make_curl_transport());
  const auto profile = testing::custom_profile(server.endpoint());
  // The home region equals the first region tried, so the answer is a 404 and not a 301. The
  // lookup then names the same us-east-1, and the request is repeated all the same.
  auto outcome = head_with_retry(manager, profile, "missing");
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->result.has_value());
  EXPECT_TRUE(outcome->repeated);
  // The server sends the 404 with an empty body, so this code is not taken from an error document.
  EXPECT_EQ(outcome->result.error().code(), "NotFound");
  EXPECT_EQ(server.location_requests(), 1);
  EXPECT_EQ(server.object_request_regions().size(), 2u);
}

TEST(RegionRetry, WithoutARegionTheFirstFailureStands) {
  RegionServer server("eu-west-1", "error");
  // A transport of its own, so that no kept-alive connection outlives the server.
  S3ClientManager manager(basic_profile_endpoint_check, net::make_curl_transport());
  const auto profile = testing::custom_profile(server.endpoint());
  // The object request gets a 301 and the lookup a 403. The failed lookup does not replace the
  // outcome: the caller still sees the 301, with `repeated` false and nothing remembered.
  auto outcome = head_with_retry(manager, profile, "k");
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->result.has_value());
  EXPECT_FALSE(outcome->repeated);
  EXPECT_EQ(outcome->result.error().http_status(), 301);
  EXPECT_EQ(server.object_request_regions().size(), 1u);
  EXPECT_FALSE(manager.cached_bucket_region(profile, "b"));

  auto discovered = discover_bucket_region(manager, profile, "b");
  ASSERT_TRUE(discovered.has_value());
  // A lookup that fails is a value holding no region, not an error, so both levels have to be
  // checked.
  EXPECT_FALSE(discovered->has_value());
}

TEST(RegionRetry, ExcludedFailuresAreNotRetried) {
  RegionServer server("eu-west-1", "eu-west-1");
  // A transport of its own, so that no kept-alive connection outlives the server.
  S3ClientManager manager(basic_profile_endpoint_check, net::make_curl_transport());
  const auto profile = testing::custom_profile(server.endpoint());
  auto log = log::get("quelt_data_lib::commands::objects");
  auto outcome = with_region_retry<ObjectHead>(
      manager, profile, "b", std::nullopt, *log, "x: ", [](const S3Client& c) { return c.head_object(region_head("k")); },
      [](const S3Failure& f) { return f.http_status() != 301; });
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->result.has_value());
  EXPECT_EQ(server.location_requests(), 0);
}

TEST(RetryableErrors, FollowKindStatusAndCode) {
  // Builds a failure the service itself answered. The code is optional, so that a status can be
  // tested on its own.
  auto service = [](int status, std::optional<std::string> code) {
    ServiceError e;
    e.http_status = status;
    e.code = std::move(code);
    return S3Failure(S3FailureKind::ServiceError, "GetObject", {}, e);
  };
  // Status and code each suffice alone: 500 and 429 count without any code, while RequestTimeout
  // and SlowDown count although their status is 400. A request that could not be constructed is
  // not worth repeating, unlike one that timed out or failed in dispatch.
  const std::pair<S3Failure, bool> cases[] = {
      {S3Failure(S3FailureKind::TimedOut, "GetObject", {}), true},
      {S3Failure(S3FailureKind::DispatchFailure, "GetObject", {}), true},
      {S3Failure(S3FailureKind::ResponseError, "GetObject", {}), true},
      {S3Failure::construction("GetObject", "bad"), false},
      {service(503, "ServiceUnavailable"), true},
      {service(500, std::nullopt), true},
      {service(429, std::nullopt), true},
      {service(400, "RequestTimeout"), true},
      {service(400, "SlowDown"), true},
      {service(404, "NoSuchKey"), false},
      {service(403, "AccessDenied"), false},
  };
  for (const auto& [failure, want] : cases) {
    EXPECT_EQ(is_retryable_s3_error(failure), want) << failure.detailed_text();
  }
}

}  // namespace
}  // namespace quelt::s3

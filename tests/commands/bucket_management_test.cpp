// The rules of the bucket-management commands that need no service: bucket names, the policy
// rule and its comparison, and the texts of a failed bucket request.

#include "commands/bucket_management.hpp"

#include <gtest/gtest.h>

#include "commands/profiles.hpp"
#include "credentials/endpoints.hpp"
#include "credentials/profile_manager.hpp"
#include "s3/client_manager.hpp"
#include "support/failure_text.hpp"
#include "support/profiles.hpp"
#include "support/recording_transport.hpp"
#include "support/temp_dir.hpp"

namespace quelt::commands {
namespace {

// Checks the bucket rules without a gateway. Names and policy texts go straight to their rule
// functions, and run_bucket_request is given lambdas that return made-up results, so the wording
// of a failure can be tested with no request behind it. The last test runs creation and deletion
// whole over a recording transport, then reads the method, the body and the signing region from
// the recorded requests. parse_bucket_policy and run_bucket_request hand their error back as a
// value, while failure_text collects the error of a command.
TEST(BucketNameRule, AcceptsAndRefuses) {
  const std::string rule =
      "Configuration error: Use a bucket name with 3 to 63 lowercase letters, numbers, dots or hyphens. Start and end "
      "with a letter or number.";
  const struct {
    std::string name;
    bool ok;
  } table[] = {
      {"abc", true},
      {std::string(63, 'a'), true},
      {"ab", false},
      {std::string(64, 'a'), false},
      {"", false},
      {"my-bucket.v2", true},
      {"My-bucket", false},
      {"-bucket", false},
      {"bucket-", false},
      {".bucket", false},
      {"bucket.", false},
      {"my..bucket", false},
      {"my_bucket", false},
      {" bucket", false},
      {"bucket ", false},
      {"192.168.1.1", false},
      {"0.0.0.0", false},
      {"255.255.255.255", false},
      {"256.1.1.1", true},
      {"192.168.01.1", true},
      {"1.2.3", true},
      {"1.2.3.4.5", true},
      {"caf\xc3\xa9", false},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    const std::string error = testing::failure_text([&] { validate_bucket_name(c.name); });
    EXPECT_EQ(error, c.ok ? "(no error)" : rule);
  }
}

std::string policy_error(std::string_view text) {
  auto parsed = parse_bucket_policy(text);
  return parsed ? "(no error)" : parsed.error().display();
}

TEST(BucketPolicyRule, SizeJsonAndShape) {
  // The wrapping {"a":" and "} take 6 + 2 = 8 bytes, so 20,472 letters give exactly 20,480, the
  // largest size accepted.
  const std::string exact = R"({"a":")" + std::string(20'472, 'x') + R"("})";
  ASSERT_EQ(exact.size(), 20'480u);
  EXPECT_EQ(policy_error(exact), "(no error)");
  // JSON ignores a trailing space, but the limit counts the raw text, so this one byte is too
  // many.
  EXPECT_EQ(policy_error(exact + " "), "Configuration error: Bucket policies must be at most 20 KB.");
  // The size comes first, before the JSON is read at all.
  EXPECT_EQ(policy_error(std::string(20'481, '[')), "Configuration error: Bucket policies must be at most 20 KB.");

  EXPECT_EQ(policy_error(" \n{\"Version\": \"2012-10-17\"}\t "), "(no error)");
  // The parser must consume the whole text: a second document or stray letters after a complete
  // object fail just as an unclosed one does. The detail after the prefix is left unchecked.
  for (const std::string_view bad : {"", "{", "{} {}", "{\"a\":1,}", "{} x"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(policy_error(bad).starts_with("Configuration error: Invalid policy JSON: ")) << policy_error(bad);
  }
  // All of these are valid JSON, so they get past the parser and fail on the shape rule instead.
  for (const std::string_view shape : {"[]", "\"text\"", "1", "true", "null"}) {
    SCOPED_TRACE(shape);
    EXPECT_EQ(policy_error(shape), "Configuration error: A bucket policy must be a JSON object.");
  }
}

TEST(BucketPolicyRule, SameDocument) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } table[] = {
      {R"({"a":1,"b":[1,2]})", "{ \"b\" : [ 1, 2 ],\n \"a\" : 1 }", true},
      {R"({"a":"A"})", R"({"a":"\u0041"})", true},
      {R"({"a":1})", R"({"a":1.0})", false},
      {R"({"a":1.0})", R"({"a":1.00})", true},
      {R"({"a":1.5})", R"({"a":15e-1})", true},
      {R"({"a":-1})", R"({"a":-1})", true},
      {R"({"a":-1})", R"({"a":-1.0})", false},
      {R"({"a":[1,2]})", R"({"a":[2,1]})", false},
      {R"({"a":null})", R"({})", false},
      {R"({"a":{"x":true}})", R"({"a":{"x":false}})", false},
      {R"({"a":{"x":true}})", R"({"a":{"x":true,"y":null}})", false},
      {R"({"a":"1"})", R"({"a":1})", false},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const auto a = parse_bucket_policy(c.a);
    const auto b = parse_bucket_policy(c.b);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(same_bucket_policy(*a, *b), c.same);
    // Compared the other way round as well, because a walk over the members of one side could miss
    // an extra member, such as y, on the other.
    EXPECT_EQ(same_bucket_policy(*b, *a), c.same);
  }
  EXPECT_TRUE(same_bucket_policy(std::nullopt, std::nullopt));
  // No policy and an empty policy object are different states, which the stale check of a save
  // relies on.
  EXPECT_FALSE(same_bucket_policy(std::nullopt, *parse_bucket_policy("{}")));
  EXPECT_FALSE(same_bucket_policy(*parse_bucket_policy("{}"), std::nullopt));
}

TEST(BucketRequest, FailureTextsNameTheAction) {
  using Result = std::expected<void, s3::S3Failure>;
  s3::CallOptions seen;
  auto ok = run_bucket_request(kCreateBucketAction, [&](const s3::CallOptions& options) {
    seen = options;
    return Result();
  });
  EXPECT_TRUE(ok.has_value());
  // The limit of 120,000 ms, two minutes, reaches the request only through the options handed to
  // the callable, so a callable has to pass them on.
  EXPECT_EQ(seen.timeouts.total, std::chrono::milliseconds(120'000));

  auto timed_out = run_bucket_request(kDeleteBucketAction, [](const s3::CallOptions&) {
    return Result(std::unexpected(s3::S3Failure(s3::S3FailureKind::TimedOut, "DeleteBucket", {"limit passed"})));
  });
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().display(),
            "S3 error: Could not delete bucket. It must be empty, including object versions and delete markers timed "
            "out. Check the connection and refresh before retrying.");

  s3::ServiceError answer;
  answer.http_status = 409;
  answer.code = "BucketNotEmpty";
  // With no message from the service, the code is what still tells the user the cause, so the text
  // must contain it.
  answer.message = "";
  auto refused = run_bucket_request(kSaveBucketPolicyAction, [&](const s3::CallOptions&) {
    return Result(std::unexpected(s3::S3Failure(s3::S3FailureKind::ServiceError, "PutBucketPolicy", {}, answer)));
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), AppError::Kind::S3Error);
  EXPECT_TRUE(refused.error().text().starts_with("Could not save bucket policy: service error")) << refused.error().text();
  EXPECT_NE(refused.error().text().find("BucketNotEmpty"), std::string::npos) << refused.error().text();
}

// Returns an empty string when the header is absent, so the region checks below fail with a
// readable result.
std::string authorization_of(const net::HttpRequest& request) {
  for (const auto& h : request.headers) {
    if (h.name == "Authorization") return h.value;
  }
  return "";
}

TEST(BucketActions, RequestsGoToTheTrimmedOrDefaultRegionAndNameOnlyTheBucket) {
  testing::TempDir dir;
  auto store = *credentials::ProfileManager::open(dir.path(), true);
  // As the first profile in the store it becomes active, and its region, eu-central-1, is the one
  // delete_bucket falls back to when given nullopt.
  const records::Profile profile =
      add_profile(testing::custom_profile("http://127.0.0.1:9", "", std::nullopt, "eu-central-1"), *store);
  auto transport = std::make_shared<testing::RecordingTransport>();
  s3::S3ClientManager clients([](const records::Profile& p) { return credentials::validate_profile_endpoint(p); },
                              transport);

  // The bytes e3 80 80 are U+3000, the ideographic space, so trimming has to reach beyond ASCII
  // blanks.
  create_bucket("new-bucket", " \xe3\x80\x80us-west-2\t ", profile.id, *store, clients);
  delete_bucket("new-bucket", std::nullopt, "new-bucket", profile.id, *store, clients);
  const auto sent = transport->requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, net::Method::Put);
  // The credential scope of an AWS signature ends in region/s3/aws4_request. Matching from the
  // slash before the region means a leftover blank would fail the check.
  EXPECT_NE(authorization_of(sent[0]).find("/us-west-2/s3/aws4_request"), std::string::npos) << authorization_of(sent[0]);
  // No CreateBucketConfiguration: the region reaches the service only through the signature.
  EXPECT_TRUE(sent[0].body == nullptr || sent[0].body->size() == std::optional<std::uint64_t>(0));
  EXPECT_EQ(sent[1].method, net::Method::Delete);
  EXPECT_NE(authorization_of(sent[1]).find("/eu-central-1/s3/aws4_request"), std::string::npos);
  // Bucket actions build their own clients; the cache is not filled.
  EXPECT_EQ(clients.client_count(), 0u);
}

}  // namespace
}  // namespace quelt::commands

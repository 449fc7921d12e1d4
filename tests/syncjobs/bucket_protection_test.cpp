/*
 * Checks how read_bucket_protection turns S3's answers about versioning and object lock into one
 * result, with no server involved. Each case queues two canned answers on a recording transport,
 * makes the call through an S3Client built on it, then compares the result and the two requests
 * that were sent.
 */
#include "syncjobs/bucket_protection.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/recording_transport.hpp"

namespace quelt::syncjobs {
namespace {

using records::backup::BucketProtection;
using testing::CannedAnswer;

CannedAnswer versioning(std::string_view status) {
  return {200, {}, fmt::format("<VersioningConfiguration><Status>{}</Status></VersioningConfiguration>", status)};
}
CannedAnswer lock_configuration(std::string_view inner) {
  return {200, {}, fmt::format("<ObjectLockConfiguration>{}</ObjectLockConfiguration>", inner)};
}
CannedAnswer error_answer(int status, std::string_view code) {
  return {status, {}, fmt::format("<Error><Code>{}</Code><Message></Message></Error>", code)};
}

TEST(BucketProtection, AnswersOfTheTwoQuestions) {
  struct Case {
    const char* name;
    CannedAnswer versioning;
    CannedAnswer lock;
    BucketProtection expected;
  };
  // A successful answer without a Status element must be read as "Disabled", unlike a refused
  // request, which gives "Unknown".
  const CannedAnswer no_status{200, {}, "<VersioningConfiguration/>"};
  // The lock has three outcomes: true for exactly "Enabled", false when the answer shows no
  // enabled lock (either 404 code, an empty configuration, "enabled"), and nullopt when the state
  // cannot be learned (403, 500, an unexpected root element).
  const std::vector<Case> cases = {
      {"both on", versioning("Enabled"), lock_configuration("<ObjectLockEnabled>Enabled</ObjectLockEnabled>"),
       {"b", "Enabled", true}},
      {"never versioned", no_status, error_answer(404, "ObjectLockConfigurationNotFoundError"),
       {"b", "Disabled", false}},
      {"suspended, other code of no configuration", versioning("Suspended"),
       error_answer(404, "ObjectLockConfigurationNotFound"), {"b", "Suspended", false}},
      {"a state of the service's own", versioning("Paused"), lock_configuration(""), {"b", "Paused", false}},
      {"lock state in another letter case", versioning("Enabled"),
       lock_configuration("<ObjectLockEnabled>enabled</ObjectLockEnabled>"), {"b", "Enabled", false}},
      {"versioning refused, lock still read", error_answer(403, "AccessDenied"),
       lock_configuration("<ObjectLockEnabled>Enabled</ObjectLockEnabled>"), {"b", "Unknown", true}},
      {"lock refused", versioning("Enabled"), error_answer(403, "AccessDenied"), {"b", "Enabled", std::nullopt}},
      {"lock error without a code", versioning("Enabled"), {500, {}, ""}, {"b", "Enabled", std::nullopt}},
      {"lock answer unreadable", versioning("Enabled"), {200, {}, "<Other/>"}, {"b", "Enabled", std::nullopt}},
  };
  for (const auto& c : cases) {
    auto transport = std::make_shared<testing::RecordingTransport>();
    // Queued in the order the questions are asked: versioning first, then the lock.
    transport->answer(c.versioning);
    transport->answer(c.lock);
    auto client = s3::S3Client::create({"http://127.0.0.1:9", "us-east-1", true, {"AK", "SK", std::nullopt}}, transport);
    ASSERT_TRUE(client) << client.error().detailed_text();
    EXPECT_EQ(read_bucket_protection(**client, "b"), c.expected) << c.name;
    const auto sent = transport->requests();
    // Two requests in each case: a refused versioning question does not skip the lock question,
    // and the 500 is not retried. Stopping here also guards the indexing below.
    ASSERT_EQ(sent.size(), 2u) << c.name;
    // A query key without a value may be written with or without the equals sign.
    EXPECT_TRUE(sent[0].url.ends_with("/b?versioning=") || sent[0].url.ends_with("/b?versioning")) << sent[0].url;
    EXPECT_TRUE(sent[1].url.ends_with("/b?object-lock=") || sent[1].url.ends_with("/b?object-lock")) << sent[1].url;
  }
}

}  // namespace
}  // namespace quelt::syncjobs

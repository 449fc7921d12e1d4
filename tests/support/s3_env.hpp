#pragma once
// The S3 gateway that scripts/test starts, as the integration tests see it: S3_ENDPOINT,
// S3_REGION and the two users' keys from the environment.

#include <optional>
#include <string>

#include "s3/client.hpp"

namespace quelt::testing {

struct S3Env {
  std::string endpoint;
  std::string region;
  s3::Credentials main_user;
  s3::Credentials second_user;
};

/// The gateway's settings, or none when S3_ENDPOINT is not set.
std::optional<S3Env> s3_env();

/// The value of environment variable `name`; empty when it is not set (a server's variables, as
/// scripts/servers.sh exports them).
std::string env_text(const char* name);

/// Whether a missing server must fail the test (QUELT_REQUIRE_SERVERS=1) rather than skip it.
bool servers_required();

/// A bucket name no other test run uses: "qt-" + `tag` + a random suffix.
std::string unique_bucket_name(const std::string& tag);

/// Deletes every object of `bucket` (in batches of 1,000), then the bucket; failures are ignored
/// (a test's clean-up must not hide the test's own outcome).
void remove_bucket(const s3::S3Client& client, const std::string& bucket);

/// Removes the bucket with the main user's keys when it goes out of scope, whatever the test did.
struct BucketCleanup {
  const S3Env& env;
  std::string bucket;
  ~BucketCleanup();
};

}  // namespace quelt::testing

/// Loads the gateway's settings into `target` (a std::optional<S3Env>); when the gateway is not
/// there, skips the test (or fails it under QUELT_REQUIRE_SERVERS=1) and returns from the caller.
#define QUELT_LOAD_S3_ENV(target)                                                               \
  target = ::quelt::testing::s3_env();                                                         \
  if (!target) {                                                                               \
    if (::quelt::testing::servers_required()) FAIL() << "S3_ENDPOINT is not set";              \
    GTEST_SKIP() << "no S3 server: S3_ENDPOINT is not set (scripts/test starts one)";          \
  }

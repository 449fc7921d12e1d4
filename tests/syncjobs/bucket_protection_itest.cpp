// The command `sync_bucket_protection` through the real program's channel, on the gateway:
// buckets with and without versioning and object lock, a profile that may read only one of the
// two settings, and an unknown profile.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "commands/copy_gateway.hpp"
#include "support/program.hpp"

namespace quelt::syncjobs {
namespace {

using Json = nlohmann::json;
using testing::TestProgram;

class BucketProtectionChannel : public testing::GatewayBuckets {
 protected:
  void SetUp() override { QUELT_CONNECT_GATEWAY(); }

  // A profile of the second user, who owns none of the test's buckets.
  Json second_user_profile() const {
    Json profile = testing::gateway_profile_json("Second user");
    profile["credential_type"]["access_key_id"] = env_->second_user.access_key_id;
    profile["credential_type"]["secret_access_key"] = env_->second_user.secret_access_key;
    return profile;
  }
};

TEST_F(BucketProtectionChannel, ReadsVersioningAndObjectLock) {
  const std::string plain = make_bucket("bpplain");
  const std::string versioned = make_bucket("bpver");
  const std::string suspended = make_bucket("bpsus");
  const std::string locked = testing::unique_bucket_name("bplock");
  ASSERT_TRUE(s3_->create_bucket({locked, std::nullopt, std::nullopt, true}).has_value());
  buckets_.push_back(locked);
  ASSERT_TRUE(s3_->put_bucket_versioning(versioned, "Enabled").has_value());
  ASSERT_TRUE(s3_->put_bucket_versioning(suspended, "Enabled").has_value());
  ASSERT_TRUE(s3_->put_bucket_versioning(suspended, "Suspended").has_value());

  TestProgram program(QUELT_DATA_EXECUTABLE);
  program.start();
  EXPECT_EQ(program.call("sync_bucket_protection", {{"profileId", "gone"}, {"bucket", plain}}).error(),
            "Profile not found: gone");
  const std::string id = program.call_ok("add_profile", {{"profile", testing::gateway_profile_json("Main")}}).at("id");
  const std::string other = program.call_ok("add_profile", {{"profile", second_user_profile()}}).at("id");
  // The answer does not depend on the active profile.
  program.call_ok("set_active_profile", {{"id", other}});

  const auto ask = [&](const std::string& profile, const std::string& bucket) {
    return program.call_ok("sync_bucket_protection", {{"profileId", profile}, {"bucket", bucket}});
  };
  EXPECT_EQ(ask(id, plain), (Json{{"bucket", plain}, {"versioning", "Disabled"}, {"object_lock", false}}));
  EXPECT_EQ(ask(id, versioned), (Json{{"bucket", versioned}, {"versioning", "Enabled"}, {"object_lock", false}}));
  EXPECT_EQ(ask(id, suspended), (Json{{"bucket", suspended}, {"versioning", "Suspended"}, {"object_lock", false}}));
  EXPECT_EQ(ask(id, locked), (Json{{"bucket", locked}, {"versioning", "Enabled"}, {"object_lock", true}}));

  // Another user's bucket: both questions refused.
  EXPECT_EQ(ask(other, locked), (Json{{"bucket", locked}, {"versioning", "Unknown"}, {"object_lock", nullptr}}));
  // Allowed to read the lock but not the versioning state.
  const std::string policy = fmt::format(
      R"({{"Version":"2012-10-17","Statement":[{{"Effect":"Allow","Principal":{{"AWS":["arn:aws:iam:::user/quelt2"]}},)"
      R"("Action":["s3:GetBucketObjectLockConfiguration"],"Resource":["arn:aws:s3:::{}"]}}]}})",
      locked);
  ASSERT_TRUE(s3_->put_bucket_policy(locked, policy).has_value());
  EXPECT_EQ(ask(other, locked), (Json{{"bucket", locked}, {"versioning", "Unknown"}, {"object_lock", true}}));
}

}  // namespace
}  // namespace quelt::syncjobs

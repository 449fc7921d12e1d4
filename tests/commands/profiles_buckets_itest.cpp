// The profile and bucket commands through the real program's command channel, on a fresh data
// folder: a profile for the gateway, its connection test, buckets, a policy saved with the
// concurrent-change check, deletion after the typed confirmation, and a restart after which the
// profile and its secret still work.

#include <gtest/gtest.h>

#include "s3/client.hpp"
#include "support/program.hpp"
#include "support/s3_env.hpp"

namespace quelt::testing {
namespace {

using Json = nlohmann::json;

bool lists_bucket(const Json& rows, const std::string& bucket, const std::string& region) {
  for (const auto& row : rows) {
    if (row.at("name") == bucket) return row.at("region") == region;
  }
  return false;
}

TEST(ProfilesAndBucketsThroughTheChannel, FromFirstProfileToRestart) {
  std::optional<S3Env> env;
  QUELT_LOAD_S3_ENV(env);
  const std::string bucket = unique_bucket_name("chan");
  // Whatever happens below, the bucket does not outlive the test.
  struct Cleanup {
    const S3Env& env;
    const std::string& bucket;
    ~Cleanup() {
      if (auto s3 = s3::S3Client::create({env.endpoint, env.region, true, env.main_user})) (*s3)->delete_bucket(bucket);
    }
  } cleanup{*env, bucket};

  TestProgram program(QUELT_DATA_EXECUTABLE);
  program.start();
  EXPECT_EQ(program.call_ok("list_profiles"), Json::array());
  EXPECT_EQ(program.call_ok("get_active_profile"), nullptr);
  EXPECT_EQ(program.call("list_buckets").error(), "No active profile selected");

  const Json added = program.call_ok("add_profile", {{"profile", gateway_profile_json("Gateway")}});
  const std::string id = added.at("id");
  EXPECT_EQ(added.at("is_default"), true);
  EXPECT_FALSE(added.at("credential_type").contains("secret_access_key"));
  EXPECT_EQ(program.call("add_profile", {{"profile", gateway_profile_json("Gateway")}}).error(),
            "Profile already exists: Gateway");

  const Json tested = program.call_ok("test_connection", {{"profile", gateway_profile_json("Unsaved form")}});
  EXPECT_EQ(tested.at("success"), true) << tested;
  EXPECT_EQ(tested.at("region"), env->region);

  EXPECT_TRUE(program.call_ok("list_buckets_with_regions").is_array());
  EXPECT_EQ(program.call("create_bucket", {{"bucketName", bucket}, {"region", env->region}}).error(),
            "command create_bucket missing required key expectedProfileId");
  EXPECT_EQ(program.call_ok("create_bucket", {{"bucketName", bucket}, {"region", env->region}, {"expectedProfileId", id}}),
            nullptr);
  EXPECT_TRUE(lists_bucket(program.call_ok("list_buckets_with_regions"), bucket, env->region));

  // The policy: saved from "no policy", then a second save from the same stale start is refused.
  const Json where = {{"bucketName", bucket}, {"bucketRegion", nullptr}, {"expectedProfileId", id}};
  EXPECT_EQ(program.call_ok("get_bucket_policy", where), nullptr);
  const std::string policy = R"({"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Principal": {"AWS": ["*"]},
      "Action": ["s3:GetObject"], "Resource": ["arn:aws:s3:::)" + bucket + R"(/*"]}]})";
  Json save = where;
  save["policy"] = policy;
  save["expectedPolicy"] = nullptr;
  EXPECT_EQ(program.call_ok("put_bucket_policy", save), nullptr);
  EXPECT_EQ(program.call("put_bucket_policy", save).error(),
            "Configuration error: The bucket policy changed since it was opened. Reload it before saving.");
  const Json stored = program.call_ok("get_bucket_policy", where);
  ASSERT_TRUE(stored.is_string());
  EXPECT_EQ(Json::parse(stored.get<std::string>()), Json::parse(policy));
  Json removal = where;
  removal["policy"] = nullptr;
  removal["expectedPolicy"] = policy;  // as opened: another spelling of the stored document
  EXPECT_EQ(program.call_ok("put_bucket_policy", removal), nullptr);
  EXPECT_EQ(program.call_ok("get_bucket_policy", where), nullptr);

  Json deletion = where;
  deletion["confirmation"] = bucket + " ";
  EXPECT_EQ(program.call("delete_bucket", deletion).error(),
            "Configuration error: Type the bucket name exactly to confirm deletion.");
  deletion["confirmation"] = bucket;
  EXPECT_EQ(program.call_ok("delete_bucket", deletion), nullptr);
  EXPECT_FALSE(lists_bucket(program.call_ok("list_buckets_with_regions"), bucket, env->region));

  // After a restart the profile is there, active, and its secret still signs requests.
  program.restart();
  const Json profiles = program.call_ok("list_profiles");
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles[0].at("id"), id);
  EXPECT_EQ(program.call_ok("get_active_profile").at("id"), id);
  EXPECT_EQ(program.call_ok("refresh_s3_client"), nullptr);
  EXPECT_TRUE(program.call_ok("list_buckets").is_array());
  EXPECT_EQ(program.call_ok("get_bucket_region", {{"bucketName", bucket}}), env->region);
  EXPECT_EQ(program.call_ok("list_locked_profiles"), Json::array());
  EXPECT_EQ(program.call("login_sso", {{"profileName", "default"}}).error(),
            "This build connects with an access key and an endpoint; AWS credentials from this computer are not "
            "supported.");
}

}  // namespace
}  // namespace quelt::testing

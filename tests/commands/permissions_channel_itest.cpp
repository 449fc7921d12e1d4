// `get_object_permissions` and `set_object_permissions` through the real program's command
// channel: the canned-ACL check before the profile, a folder changed and read back.

#include <gtest/gtest.h>

#include "s3/client.hpp"
#include "s3/folder_pager.hpp"
#include "support/program.hpp"
#include "support/s3_env.hpp"

namespace quelt::testing {
namespace {

using Json = nlohmann::json;

// Drives the permission commands as JSON calls to a running program, first without a profile to
// pin the order of the checks, then with one to change a folder and read it back. Both commands
// share one description of the folder, and the change adds the canned ACL to it. The profile has
// to be added before the bucket and objects can be made, and its id then replaces the placeholder
// in both requests.
TEST(PermissionsThroughTheChannel, AFolderMadePublicAndReadBack) {
  std::optional<S3Env> env;
  QUELT_LOAD_S3_ENV(env);
  // Locals are destroyed in reverse order, so the program object goes before the bucket cleanup
  // does.
  BucketCleanup cleanup{*env, unique_bucket_name("aclchan")};
  const std::string& bucket = cleanup.bucket;

  TestProgram program(QUELT_DATA_EXECUTABLE);
  program.start();
  Json folder = {{"bucketName", bucket},
                 {"bucketRegion", nullptr},
                 {"key", "photos/"},
                 {"isFolder", true},
                 {"expectedProfileId", "none"}};
  Json change = folder;
  // Canned ACL names are matched with their case, so the capital P alone makes this one
  // unsupported.
  change["cannedAcl"] = "Private";
  // The ACL is checked before anything else, even without an active profile.
  EXPECT_EQ(program.call("set_object_permissions", change).error(),
            "Configuration error: Unsupported object ACL 'Private'");
  // With a valid ACL the same request gets past the first check and stops at the missing profile.
  change["cannedAcl"] = "public-read";
  EXPECT_EQ(program.call("set_object_permissions", change).error(), "Profile not found: No active profile");

  const std::string id = program.call_ok("add_profile", {{"profile", gateway_profile_json("Gateway")}}).at("id");
  ASSERT_EQ(
      program.call_ok("create_bucket", {{"bucketName", bucket}, {"region", env->region}, {"expectedProfileId", id}}),
      nullptr);
  // The folder's own marker counts as an object beside the two photos, which gives the 3 expected
  // below.
  for (const char* key : {"photos/", "photos/b.jpg", "photos/a.jpg"}) {
    ASSERT_EQ(program.call_ok("put_object", {{"bucketName", bucket}, {"key", key}, {"expectedProfileId", id}}),
              nullptr);
  }
  folder["expectedProfileId"] = id;
  change["expectedProfileId"] = id;
  EXPECT_EQ(program.call_ok("set_object_permissions", change), Json({{"affected_count", 3}}));

  const Json read = program.call_ok("get_object_permissions", folder);
  // The exact field count makes the test fail when a field is added to or dropped from the answer.
  EXPECT_EQ(read.size(), 8u) << read;
  EXPECT_EQ(read.at("key"), "photos/");
  EXPECT_EQ(read.at("is_folder"), true);
  EXPECT_EQ(read.at("status"), "available");
  EXPECT_EQ(read.at("message"), nullptr);
  EXPECT_EQ(read.at("target_count"), 3);
  // One matching grant is enough, wherever it stands in the list; the owner's grant may be there
  // too.
  bool public_read = false;
  for (const auto& g : read.at("grants")) {
    EXPECT_EQ(g.size(), 6u) << g;
    public_read |= g.at("uri") == "http://acs.amazonaws.com/groups/global/AllUsers" && g.at("permission") == "READ";
  }
  EXPECT_TRUE(public_read) << read;
}

}  // namespace
}  // namespace quelt::testing

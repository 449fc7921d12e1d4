// The metadata, Content-Type, copy, move and delete commands through the real program's command
// channel, on the gateway: the profile guard, the answers as the page reads them, and what
// awscli sees afterwards.

#include <gtest/gtest.h>

#include "commands/copy_gateway.hpp"
#include "records/time_text.hpp"
#include "support/program.hpp"

namespace quelt::commands {
namespace {

using Json = nlohmann::json;
using testing::TestProgram;

// Every test gets its own bucket. The gateway macro has to stay ahead of make_bucket, since the
// bucket is created on that gateway.
class ObjectCommandsChannel : public testing::GatewayBuckets {
 protected:
  void SetUp() override {
    QUELT_CONNECT_GATEWAY();
    bucket_ = make_bucket("chop");
  }
  std::string bucket_;
};

TEST_F(ObjectCommandsChannel, GuardAnswersAndEffects) {
  // This object gets a type and metadata so that both can be followed through the later steps;
  // docs/b.txt is there to make the folder hold more than one object.
  s3::ObjectAttributes a;
  a.content_type = "text/plain";
  a.metadata = {{"owner", "alice"}};
  put(bucket_, "docs/a.txt", "alpha", a);
  put(bucket_, "docs/b.txt", "beta");

  TestProgram program(QUELT_DATA_EXECUTABLE);
  program.start();
  const Json where = {{"bucketName", bucket_}, {"bucketRegion", nullptr}, {"key", "docs/a.txt"},
                      {"expectedProfileId", "nobody"}};
  // With no profile stored, the missing profile is reported and not the mismatch with nobody,
  // which fixes the order of the two checks.
  EXPECT_EQ(program.call("get_object_metadata", where).error(), "Profile not found: No active profile");

  const std::string id = program.call_ok("add_profile", {{"profile", testing::gateway_profile_json("Gateway")}}).at("id");
  // The same arguments now meet an active profile whose id differs. The refused deletion must
  // leave docs/a.txt alone, because the steps below read it.
  EXPECT_EQ(program.call("delete_object", where).error(),
            "Configuration error: The active profile changed. Copy or select the items again.");
  Json mine = where;
  mine["expectedProfileId"] = id;

  // Metadata as the page reads it.
  const Json meta = program.call_ok("get_object_metadata", mine);
  EXPECT_EQ(meta.at("key"), "docs/a.txt");
  // The body alpha is five bytes long.
  EXPECT_EQ(meta.at("size"), 5);
  EXPECT_EQ(meta.at("content_type"), "text/plain");
  EXPECT_EQ(meta.at("user_metadata"), (Json{{"owner", "alice"}}));
  auto head = aws_head(bucket_, "docs/a.txt");
  EXPECT_EQ(meta.at("e_tag"), head.at("ETag"));
  // Both times are parsed first, so the program and awscli may write the same instant differently
  // and still compare equal.
  auto stamped = records::parse_rfc3339(meta.at("last_modified").get<std::string>());
  auto listed = records::parse_rfc3339(head.at("LastModified").get<std::string>());
  ASSERT_TRUE(stamped && listed);
  EXPECT_EQ(*stamped, *listed);

  // Content-Type: refused before anything is asked, then changed.
  Json typed = mine;
  typed["contentType"] = "text/*";
  EXPECT_EQ(program.call("set_object_content_type", typed).error(),
            "Configuration error: Content-Type cannot contain a wildcard");
  // The mixed case is deliberate: the type is stored in lower case, as the awscli answer below
  // shows.
  typed["contentType"] = "Text/Markdown";
  EXPECT_EQ(program.call_ok("set_object_content_type", typed), nullptr);
  EXPECT_EQ(aws_head(bucket_, "docs/a.txt").value("ContentType", ""), "text/markdown");

  // Copy and move: onto itself answers without the profile; the expected id is required.
  Json copy = {{"sourceBucket", bucket_}, {"sourceRegion", nullptr}, {"sourceKey", "docs/"},
               {"destinationBucket", bucket_}, {"destinationRegion", nullptr}, {"destinationKey", "docs/"},
               {"expectedProfileId", "stale"}};
  EXPECT_EQ(program.call_ok("copy_object", copy), nullptr);
  // The id is still stale here, yet the subtree error comes back, so the paths are checked before
  // the profile.
  copy["destinationKey"] = "docs/inner/";
  EXPECT_EQ(program.call("copy_object", copy).error(),
            "Configuration error: Cannot copy or move folder 'docs/' into its own subtree 'docs/inner/'");
  // The destination has no trailing slash although the source is a folder; the copy still lands
  // under kept/.
  copy["destinationKey"] = "kept";
  // A null id counts as a mismatch, not as permission to skip the guard.
  copy["expectedProfileId"] = nullptr;
  EXPECT_EQ(program.call("copy_object", copy).error(),
            "Configuration error: The active profile changed. Copy or select the items again.");
  copy["expectedProfileId"] = id;
  EXPECT_EQ(program.call_ok("copy_object", copy), nullptr);
  // No docs/ object was ever put, but the copied folder has a marker object kept/ of its own
  // beside the two files.
  EXPECT_EQ(keys(bucket_, "kept/"), (std::vector<std::string>{"kept/", "kept/a.txt", "kept/b.txt"}));
  // The owner entry has passed through the type change as well as the copy, so neither step may
  // drop user metadata.
  EXPECT_EQ(aws_head(bucket_, "kept/a.txt")["Metadata"], (Json{{"owner", "alice"}}));

  // Starting from copy keeps the buckets and the valid profile id; just the two keys change.
  Json move = copy;
  move["sourceKey"] = "kept/";
  move["destinationKey"] = "moved/";
  EXPECT_EQ(program.call_ok("move_object", move), nullptr);
  EXPECT_TRUE(keys(bucket_, "kept/").empty());
  EXPECT_EQ(keys(bucket_, "moved/"), (std::vector<std::string>{"moved/", "moved/a.txt", "moved/b.txt"}));

  // Deletion.
  EXPECT_EQ(program.call_ok("delete_object", mine), nullptr);
  EXPECT_TRUE(aws_head(bucket_, "docs/a.txt").is_null());
  // These four keys are all that is left after the single deletion above, the folder marker moved/
  // included, so the bucket must end up empty.
  const Json batch = {{"bucketName", bucket_}, {"bucketRegion", nullptr},
                      {"keys", {"docs/b.txt", "moved/", "moved/a.txt", "moved/b.txt"}}, {"expectedProfileId", id}};
  EXPECT_EQ(program.call_ok("delete_objects", batch), nullptr);
  EXPECT_TRUE(keys(bucket_).empty());
}

}  // namespace
}  // namespace quelt::commands

// Metadata, Content-Type changes and deletion on the real gateway, checked with awscli.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/copy_gateway.hpp"
#include "commands/operations.hpp"
#include "records/time_text.hpp"

namespace quelt::commands {
namespace {

// Runs the metadata, Content-Type and delete commands on a live gateway and compares what they did
// with what awscli sees. SetUp connects and makes the bucket; each test then stores objects, calls
// a command with the shared profile and client manager, and reads the outcome back. The two cache
// helpers use one fixed listing key: a test plants an empty listing, runs a command, and learns
// from its presence or absence whether the command dropped it. A test that wants to check this
// again has to plant the listing anew.
class OperationsGateway : public testing::GatewayBuckets {
 protected:
  void SetUp() override {
    QUELT_CONNECT_GATEWAY();
    bucket_ = make_bucket("ops");
  }

  // set_object_content_type takes a callable that yields the profile, not the profile itself. The
  // lambda holds its own copy, so it does not depend on the fixture's member, and it never yields
  // the error.
  ActiveProfile active() const {
    return [p = profile_] { return std::expected<records::Profile, AppError>(p); };
  }

  // The key must match the one in listing_cached() part by part, or the lookup would miss whatever
  // the command did. An empty listing is enough because only its presence is tested.
  void cache_listing() {
    manager_.store_cached_listing({s3::compute_profile_identity(profile_), bucket_, "", "name", "asc"},
                                  std::make_shared<s3::SortedListing>());
  }
  bool listing_cached() const {
    return manager_.find_cached_listing({s3::compute_profile_identity(profile_), bucket_, "", "name", "asc"}) != nullptr;
  }

  std::string bucket_;
};

TEST_F(OperationsGateway, MetadataAsTheServiceReportsIt) {
  s3::ObjectAttributes a;
  a.content_type = "application/json";
  a.metadata = {{"owner", "alice"}};
  put(bucket_, "m/data.json", "{}", a);

  auto m = get_object_metadata(bucket_, env_->region, "m/data.json", profile_, manager_);
  ASSERT_TRUE(m.has_value()) << m.error().display();
  auto head = aws_head(bucket_, "m/data.json");
  ASSERT_TRUE(head.is_object());
  EXPECT_EQ(m->key, "m/data.json");
  // The body "{}" is two bytes long.
  EXPECT_EQ(m->size, 2);
  EXPECT_EQ(m->content_type, "application/json");
  EXPECT_EQ(m->e_tag, head.value("ETag", ""));
  EXPECT_EQ(m->user_metadata, (std::map<std::string, std::string>{{"owner", "alice"}}));
  // The head reports the time as text, so it is parsed first and the two are compared as times.
  auto listed = records::parse_rfc3339(head.value("LastModified", ""));
  ASSERT_TRUE(listed.has_value()) << head.dump();
  ASSERT_TRUE(m->last_modified.has_value());
  EXPECT_EQ(*m->last_modified, *listed);

  auto missing = get_object_metadata(bucket_, std::nullopt, "m/none", profile_, manager_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "S3 error: Retry head failed: service error");
}

TEST_F(OperationsGateway, ContentTypeChangeKeepsMetadataTagsAndGrants) {
  s3::ObjectAttributes a;
  a.content_type = "text/plain";
  a.cache_control = "no-cache";
  a.content_language = "de";
  a.metadata = {{"owner", "alice"}};
  // Changing the type of a stored S3 object means copying it onto itself with new headers, so
  // everything set here could be lost on the way.
  put(bucket_, "page", "<p>hi</p>", a, "kind=page", "public-read");
  cache_listing();

  ASSERT_TRUE(set_object_content_type(bucket_, std::nullopt, "page", " Text/HTML; Charset=UTF-8 ", active(), manager_)
                  .has_value());
  EXPECT_FALSE(listing_cached());
  auto head = aws_head(bucket_, "page");
  ASSERT_TRUE(head.is_object());
  EXPECT_EQ(head.value("ContentType", ""), "text/html; charset=utf-8");
  EXPECT_EQ(head.value("CacheControl", ""), "no-cache");
  EXPECT_EQ(head.value("ContentLanguage", ""), "de");
  EXPECT_EQ(head["Metadata"], (nlohmann::json{{"owner", "alice"}}));
  // "<p>hi</p>" is 3 + 2 + 4 = 9 bytes, so the body came through unchanged.
  EXPECT_EQ(head.value("ContentLength", 0), 9);

  // Tags are not checked here: Ceph RGW 16 drops an object's tags on every copy with the
  // metadata directive REPLACE, whatever the tagging directive says. That the copy asks for
  // them to be kept (x-amz-tagging-directive COPY) is checked on the loopback service.
  auto acl = aws({"get-object-acl", "--bucket", bucket_, "--key", "page"});
  ASSERT_EQ(acl.exit_code, 0) << acl.output;
  // A copy does not carry the ACL over by itself in S3; the AllUsers grant shows that public-read
  // was put back.
  EXPECT_NE(acl.output.find("http://acs.amazonaws.com/groups/global/AllUsers"), std::string::npos) << acl.output;

  // The same type again writes nothing and keeps the cache.
  cache_listing();
  ASSERT_TRUE(set_object_content_type(bucket_, std::nullopt, "page", "text/html; charset=utf-8", active(), manager_)
                  .has_value());
  EXPECT_TRUE(listing_cached());
  EXPECT_EQ(aws_head(bucket_, "page").value("LastModified", ""), head.value("LastModified", ""));
}

TEST_F(OperationsGateway, BatchDeleteOfTwoThousandFiveHundredKeys) {
  std::vector<std::string> all;
  // S3 takes at most 1000 keys in one batch delete, so 2500 keys need at least three requests. The
  // padded numbers run from 0000 to 2499.
  for (int i = 0; i < 2'500; ++i) all.push_back(fmt::format("many/{:04}.txt", i));
  put_many(bucket_, all);
  put(bucket_, "keep.txt", "k");
  ASSERT_EQ(keys(bucket_, "many/").size(), 2'500U);
  cache_listing();

  ASSERT_TRUE(delete_objects(bucket_, std::nullopt, all, profile_, manager_).has_value());
  EXPECT_FALSE(listing_cached());
  EXPECT_EQ(keys(bucket_), (std::vector<std::string>{"keep.txt"}));
  auto listed = aws({"list-objects-v2", "--bucket", bucket_});
  ASSERT_EQ(listed.exit_code, 0) << listed.output;
  ASSERT_EQ(listed.json["Contents"].size(), 1U);
  EXPECT_EQ(listed.json["Contents"][0]["Key"], "keep.txt");
}

TEST_F(OperationsGateway, DeletingOneKeyAndAMissingOne) {
  put(bucket_, "gone.txt", "x");
  cache_listing();
  ASSERT_TRUE(delete_object(bucket_, std::nullopt, "gone.txt", profile_, manager_).has_value());
  EXPECT_FALSE(listing_cached());
  EXPECT_TRUE(aws_head(bucket_, "gone.txt").is_null());
  cache_listing();
  // S3 answers the deletion of a missing key with success, and the cached listing is dropped here
  // too.
  ASSERT_TRUE(delete_object(bucket_, std::nullopt, "never-was.txt", profile_, manager_).has_value());
  EXPECT_FALSE(listing_cached());
}

}  // namespace
}  // namespace quelt::commands

// Copy and move of objects and folders on the real gateway, looked at afterwards with awscli:
// headers, user metadata, tags and ACL grants arrive with the copy; folder markers; a move
// leaves no source behind.

#include <gtest/gtest.h>

#include "commands/copy.hpp"
#include "commands/copy_gateway.hpp"

namespace quelt::commands {
namespace {

// Runs copy_object and move_object against a live gateway and judges the outcome from outside,
// with the base fixture's awscli calls and key listings. Every test but the one on an empty folder
// starts from put_docs, and expect_carried then checks a copy of docs/a.txt; its expected values
// are literals that must stay in step with put_docs. The commands take the profile from active()
// and share manager_ with the fixture, which is how the last test can see cached listings
// disappear. Two new buckets per test keep the exact key lists valid.
class CopyGateway : public testing::GatewayBuckets {
 protected:
  // The macro returns from this function when there is no gateway, so it has to come before
  // make_bucket, which dereferences s3_. TearDown then finds no buckets to remove.
  void SetUp() override {
    QUELT_CONNECT_GATEWAY();
    bucket_ = make_bucket("cpy");
    other_ = make_bucket("cpy2");
  }

  // The lambda holds its own copy of the profile, so later changes to profile_ do not reach a
  // provider already handed out. It never yields the error side.
  ActiveProfile active() const {
    return [p = profile_] { return std::expected<records::Profile, AppError>(p); };
  }

  /// docs/a.txt with headers, metadata, a tag and a public-read grant; docs/sub/b.bin plain.
  void put_docs(bool with_marker) {
    s3::ObjectAttributes a;
    a.content_type = "text/plain; charset=utf-8";
    a.cache_control = "max-age=60";
    a.content_disposition = "attachment; filename=\"a.txt\"";
    a.metadata = {{"owner", "alice"}, {"purpose", "test"}};
    // The tags are URL-encoded, so a%20b is stored as "a b", the value expect_carried looks for.
    // The body "alpha" gives the 5 bytes it expects as length.
    put(bucket_, "docs/a.txt", "alpha", a, "project=quelt&stage=a%20b", "public-read");
    put(bucket_, "docs/sub/b.bin", std::string(1000, 'b'));
    // The marker is an empty object whose key is the folder prefix itself, with the final "/".
    if (with_marker) put(bucket_, "docs/", "");
  }

  /// What awscli sees of a copy of docs/a.txt.
  void expect_carried(const std::string& bucket, const std::string& key) const {
    SCOPED_TRACE(bucket + "/" + key);
    auto head = aws_head(bucket, key);
    // aws_head answers null for an absent object, and value() on null would throw. ASSERT leaves
    // only this helper; the calling test goes on.
    ASSERT_TRUE(head.is_object());
    EXPECT_EQ(head.value("ContentType", ""), "text/plain; charset=utf-8");
    EXPECT_EQ(head.value("CacheControl", ""), "max-age=60");
    EXPECT_EQ(head.value("ContentDisposition", ""), "attachment; filename=\"a.txt\"");
    EXPECT_EQ(head.value("ContentLength", 0), 5);
    // The outer parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(head["Metadata"], (nlohmann::json{{"owner", "alice"}, {"purpose", "test"}}));

    auto tags = aws({"get-object-tagging", "--bucket", bucket, "--key", key});
    ASSERT_EQ(tags.exit_code, 0) << tags.output;
    std::map<std::string, std::string> got;
    // Collecting into a map makes the comparison independent of the order in which the gateway
    // lists the tags.
    for (const auto& t : tags.json["TagSet"]) got[t["Key"]] = t["Value"];
    EXPECT_EQ(got, (std::map<std::string, std::string>{{"project", "quelt"}, {"stage", "a b"}}));

    auto acl = aws({"get-object-acl", "--bucket", bucket, "--key", key});
    ASSERT_EQ(acl.exit_code, 0) << acl.output;
    bool public_read = false;
    for (const auto& g : acl.json["Grants"]) {
      // One matching grant is enough, so the results are or-ed together. A grantee without a URI
      // reads as "" and does not match.
      public_read |= g["Grantee"].value("URI", "") == "http://acs.amazonaws.com/groups/global/AllUsers" &&
                     g["Permission"] == "READ";
    }
    EXPECT_TRUE(public_read) << acl.output;
  }

  std::string bucket_;
  std::string other_;
};

TEST_F(CopyGateway, FolderCopyKeepsWhatEachObjectCarriesAndWritesTheMissingMarker) {
  // The source has no marker, so the old/docs/ found later can only have been written by the copy.
  put_docs(false);
  // No final "/": the destination is taken as the folder old/docs/.
  auto copied = copy_object({bucket_, std::nullopt, "docs/", other_, std::nullopt, "old/docs"}, active(), manager_);
  ASSERT_TRUE(copied.has_value()) << copied.error().display();

  EXPECT_EQ(keys(other_), (std::vector<std::string>{"old/docs/", "old/docs/a.txt", "old/docs/sub/b.bin"}));
  expect_carried(other_, "old/docs/a.txt");
  auto marker = aws_head(other_, "old/docs/");
  ASSERT_TRUE(marker.is_object());
  // The default of -1 makes a missing ContentLength fail instead of passing as an empty marker.
  EXPECT_EQ(marker.value("ContentLength", -1), 0);
  // The sources stay.
  EXPECT_EQ(keys(bucket_, "docs/"), (std::vector<std::string>{"docs/a.txt", "docs/sub/b.bin"}));
}

TEST_F(CopyGateway, FolderMoveLeavesNoSourceAndCarriesTheMarkerItHad) {
  put_docs(true);
  auto moved = move_object({bucket_, std::nullopt, "docs/", bucket_, std::nullopt, "archive/docs/"}, active(), manager_);
  ASSERT_TRUE(moved.has_value()) << moved.error().display();
  // Listing the whole bucket also proves that the docs/ marker itself is gone, not just the
  // objects below it.
  EXPECT_EQ(keys(bucket_), (std::vector<std::string>{"archive/docs/", "archive/docs/a.txt", "archive/docs/sub/b.bin"}));
  expect_carried(bucket_, "archive/docs/a.txt");
  EXPECT_TRUE(aws_head(bucket_, "docs/a.txt").is_null());
}

TEST_F(CopyGateway, SingleObjectMoveAndCopyToAnotherBucket) {
  put_docs(false);
  // The copy has to come first: the move that follows needs docs/a.txt still in place, and so also
  // shows that copying left it there.
  ASSERT_TRUE(copy_object({bucket_, std::nullopt, "docs/a.txt", other_, std::nullopt, "x/a.txt"}, active(), manager_)
                  .has_value());
  expect_carried(other_, "x/a.txt");
  ASSERT_TRUE(move_object({bucket_, std::nullopt, "docs/a.txt", other_, std::nullopt, "y/a.txt"}, active(), manager_)
                  .has_value());
  expect_carried(other_, "y/a.txt");
  EXPECT_TRUE(aws_head(bucket_, "docs/a.txt").is_null());
}

TEST_F(CopyGateway, AMarkerWriteNeverReplacesAnExistingMarker) {
  put_docs(false);
  // The 7 bytes of "keep me" set this marker apart from the empty one the copy would write; the
  // length check at the end relies on that.
  put(other_, "old/", "keep me");
  auto copied = copy_object({bucket_, std::nullopt, "docs/", other_, std::nullopt, "old/"}, active(), manager_);
  ASSERT_FALSE(copied.has_value());
  EXPECT_TRUE(copied.error().display().starts_with("S3 error: service error")) << copied.error().display();
  // Every object was copied before the marker was tried.
  EXPECT_EQ(keys(other_), (std::vector<std::string>{"old/", "old/a.txt", "old/sub/b.bin"}));
  auto marker = aws_head(other_, "old/");
  ASSERT_TRUE(marker.is_object());
  EXPECT_EQ(marker.value("ContentLength", 0), 7);
}

// The gateway itself copies over an existing object in spite of If-None-Match; the copy asks
// first and refuses.
TEST_F(CopyGateway, AnExistingDestinationIsLeftAsItWasAndAMoveThenDeletesNothing) {
  put_docs(false);
  // The old object has 3 bytes and the source 1000, so the length alone tells which of them stands
  // at the key afterwards.
  put(other_, "x/sub/b.bin", "old");
  auto copied = copy_object({bucket_, std::nullopt, "docs/sub/b.bin", other_, std::nullopt, "x/sub/b.bin"}, active(),
                            manager_);
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error().display(), "S3 error: service error");
  EXPECT_EQ(aws_head(other_, "x/sub/b.bin").value("ContentLength", 0), 3);

  // docs/a.txt is copied first, docs/sub/b.bin then fails: no source is deleted.
  auto moved = move_object({bucket_, std::nullopt, "docs/", other_, std::nullopt, "x/"}, active(), manager_);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().display(), "S3 error: service error");
  EXPECT_EQ(keys(bucket_, "docs/"), (std::vector<std::string>{"docs/a.txt", "docs/sub/b.bin"}));
  // A failed move is not rolled back: x/a.txt, copied before the failure, stays at the destination
  // while its source is kept too.
  EXPECT_EQ(keys(other_), (std::vector<std::string>{"x/a.txt", "x/sub/b.bin"}));
  EXPECT_EQ(aws_head(other_, "x/sub/b.bin").value("ContentLength", 0), 3);
}

TEST_F(CopyGateway, AFolderWithNothingUnderIt) {
  // With no objects to copy, the copy still writes the destination marker e/. The move below
  // succeeds as well but creates no f/, so the listing is the same after both.
  ASSERT_TRUE(copy_object({bucket_, std::nullopt, "empty/", other_, std::nullopt, "e/"}, active(), manager_).has_value());
  EXPECT_EQ(keys(other_), (std::vector<std::string>{"e/"}));
  ASSERT_TRUE(move_object({bucket_, std::nullopt, "empty/", other_, std::nullopt, "f/"}, active(), manager_).has_value());
  EXPECT_EQ(keys(other_), (std::vector<std::string>{"e/"}));
}

TEST_F(CopyGateway, CopiesDropTheCachedListingsOfTheBucketsTheyChange) {
  put_docs(false);
  // Listings are cached per profile identity, so the entries made here must use the identity of
  // the profile that active() hands to the commands.
  const auto identity = s3::compute_profile_identity(profile_);
  auto cache = [&](const std::string& bucket) {
    // An empty listing will do, since only its presence is tested. The key fields must match those
    // in the lookup below exactly.
    manager_.store_cached_listing({identity, bucket, "", "name", "asc"}, std::make_shared<s3::SortedListing>());
  };
  auto cached = [&](const std::string& bucket) {
    return manager_.find_cached_listing({identity, bucket, "", "name", "asc"}) != nullptr;
  };
  cache(bucket_);
  cache(other_);
  ASSERT_TRUE(copy_object({bucket_, std::nullopt, "docs/a.txt", other_, std::nullopt, "a.txt"}, active(), manager_)
                  .has_value());
  // A copy only reads its source bucket, so that listing stays valid; the move below deletes from
  // it and must drop the entry.
  EXPECT_TRUE(cached(bucket_));
  EXPECT_FALSE(cached(other_));
  ASSERT_TRUE(move_object({bucket_, std::nullopt, "docs/a.txt", other_, std::nullopt, "b.txt"}, active(), manager_)
                  .has_value());
  EXPECT_FALSE(cached(bucket_));
}

}  // namespace
}  // namespace quelt::commands

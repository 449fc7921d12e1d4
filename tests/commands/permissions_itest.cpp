// Object permissions against the real gateway (Ceph RGW keeps object ACLs).

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "commands/permissions.hpp"
#include "s3/folder_pager.hpp"
#include "support/profiles.hpp"
#include "support/s3_env.hpp"

namespace quelt::commands {
namespace {

// Reads and changes object ACLs on the real gateway, for single objects, whole folders, an empty
// folder and a user without rights. Each test gets its own bucket, fills it through put(), changes
// it with apply_object_permissions and checks the effect through read(), which uses the bucket
// owner's profile. Public access is recognised by the group address below, which S3 uses for
// everyone.
constexpr std::string_view kAllUsers = "http://acs.amazonaws.com/groups/global/AllUsers";

// The group, the address and the READ permission must meet in a single grant; parts spread over
// several grants do not count.
bool grants_public_read(const records::ObjectPermissions& p) {
  return std::ranges::any_of(p.grants, [](const records::AclGrant& g) {
    return g.grantee_type == "Group" && g.uri == kAllUsers && g.permission == "READ";
  });
}

class PermissionsGateway : public ::testing::Test {
 protected:
  void SetUp() override {
    QUELT_LOAD_S3_ENV(env_);
    profile_ = testing::custom_profile(env_->endpoint, "permissions", 1'700'000'000, env_->region,
                                       env_->main_user.access_key_id, env_->main_user.secret_access_key);
    auto client = manager_.get_s3_client(profile_);
    ASSERT_TRUE(client) << client.error().display();
    s3_ = *client;
    // The name is stored before the bucket is created, so TearDown tries to remove it even if the
    // creation reports an error.
    bucket_ = testing::unique_bucket_name("acl");
    auto created = s3_->create_bucket({bucket_, std::nullopt, std::nullopt, std::nullopt});
    ASSERT_TRUE(created) << created.error().detailed_text();
  }

  // GoogleTest calls this even when SetUp failed or skipped, so the client and the name may still
  // be unset.
  void TearDown() override {
    if (s3_ && !bucket_.empty()) testing::remove_bucket(*s3_, bucket_);
  }

  void put(const std::vector<std::string>& keys) {
    for (const auto& key : keys) {
      s3::PutObjectRequest r;
      r.bucket = bucket_;
      r.key = key;
      r.body = std::make_shared<net::MemoryBody>(std::string("x"));
      // A failed ASSERT leaves only this helper, not the calling test, which goes on without the
      // remaining keys.
      ASSERT_TRUE(s3_->put_object(r)) << key;
    }
  }

  // ASSERT cannot be used in a function that returns a value. After a failed read the test is
  // marked as failed and continues with empty permissions.
  records::ObjectPermissions read(const std::string& key, bool folder) {
    auto p = read_object_permissions(profile_, manager_, bucket_, env_->region, key, folder);
    EXPECT_TRUE(p) << p.error().display();
    return p ? *p : records::ObjectPermissions{};
  }

  std::optional<testing::S3Env> env_;
  s3::S3ClientManager manager_;
  records::Profile profile_;
  std::shared_ptr<s3::S3Client> s3_;
  std::string bucket_;
};

TEST_F(PermissionsGateway, CannedAclsAreSetAndReadBack) {
  put({"photo.jpg"});
  auto before = read("photo.jpg", false);
  EXPECT_EQ(before.status, records::AclStatus::Available);
  EXPECT_FALSE(before.message);
  ASSERT_TRUE(before.owner_id);
  EXPECT_FALSE(grants_public_read(before));
  EXPECT_EQ(before.target_count, 1u);

  auto set = apply_object_permissions(profile_, manager_, bucket_, env_->region, "photo.jpg", false, "public-read");
  ASSERT_TRUE(set) << set.error().display();
  EXPECT_EQ(set->affected_count, 1u);
  auto after = read("photo.jpg", false);
  EXPECT_TRUE(grants_public_read(after));
  // A canned ACL replaces the whole grant list, so the owner's FULL_CONTROL must be in the new one
  // as well.
  EXPECT_TRUE(std::ranges::any_of(after.grants, [&](const records::AclGrant& g) {
    return g.grantee_type == "CanonicalUser" && g.id == before.owner_id && g.permission == "FULL_CONTROL";
  }));

  ASSERT_TRUE(apply_object_permissions(profile_, manager_, bucket_, env_->region, "photo.jpg", false, "private"));
  EXPECT_FALSE(grants_public_read(read("photo.jpg", false)));
}

TEST_F(PermissionsGateway, AFolderTakesEveryObjectBelowItsKey) {
  // The folder key works as a plain prefix. "photos/" matches its marker and two photos, 3 in all;
  // "photos" also matches "photos2/x", which makes 4; "other" matches neither.
  put({"photos/", "photos/b.jpg", "photos/a.jpg", "photos2/x", "other"});
  EXPECT_EQ(read("photos/", true).target_count, 3u);
  // No slash is added: the key "photos" also takes the folder photos2.
  EXPECT_EQ(read("photos", true).target_count, 4u);

  auto set = apply_object_permissions(profile_, manager_, bucket_, env_->region, "photos/", true, "public-read");
  ASSERT_TRUE(set) << set.error().display();
  EXPECT_EQ(set->affected_count, 3u);
  for (const char* key : {"photos/", "photos/a.jpg", "photos/b.jpg"})
    EXPECT_TRUE(grants_public_read(read(key, false))) << key;
  // The neighbour that shares the letters "photos" must stay private, since the change was made
  // with the slash.
  EXPECT_FALSE(grants_public_read(read("photos2/x", false)));
  EXPECT_FALSE(grants_public_read(read("other", false)));
}

TEST_F(PermissionsGateway, AnEmptyFolderActsOnItsMissingMarker) {
  // With nothing below the prefix, the command falls back to the key "nothing/" itself. That
  // object does not exist either, so the caller gets NoSuchKey and not a count of zero.
  auto read = read_object_permissions(profile_, manager_, bucket_, env_->region, "nothing/", true);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().display(), "S3 error: NoSuchKey: Request failed");
  auto set = apply_object_permissions(profile_, manager_, bucket_, env_->region, "nothing/", true, "private");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().display(), "S3 error: NoSuchKey: Request failed");
}

TEST_F(PermissionsGateway, AnotherUserIsDeniedAsAStatusOnReadAndAsAnErrorOnChange) {
  if (env_->second_user.access_key_id.empty()) GTEST_SKIP() << "no second user";
  put({"secret.txt"});
  const auto stranger = testing::custom_profile(env_->endpoint, "stranger", 1'700'000'000, env_->region,
                                                env_->second_user.access_key_id, env_->second_user.secret_access_key);
  // A manager of its own keeps the stranger's client apart from the one the fixture made for the
  // owner.
  s3::S3ClientManager manager;
  // A denied read is still a successful call: the refusal arrives as a status with a message and
  // no grants. A denied change, below, returns the same sentence as an error.
  auto read = read_object_permissions(stranger, manager, bucket_, env_->region, "secret.txt", false);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->status, records::AclStatus::AccessDenied);
  EXPECT_EQ(read->message, "Your credentials do not allow viewing or changing ACL permissions for this object.");
  EXPECT_TRUE(read->grants.empty());

  auto set = apply_object_permissions(stranger, manager, bucket_, env_->region, "secret.txt", false, "public-read");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().display(),
            "S3 error: Your credentials do not allow viewing or changing ACL permissions for this object.");
  // The local variable named read hides the fixture's method, hence this->. Reading as the owner
  // shows that the refused change left the object private.
  EXPECT_FALSE(grants_public_read(this->read("secret.txt", false)));
}

}  // namespace
}  // namespace quelt::commands

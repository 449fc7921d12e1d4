// Single-object download and upload against the real gateway.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "commands/object_put.hpp"
#include "commands/transfer_ops.hpp"
#include "s3/folder_pager.hpp"
#include "support/profiles.hpp"
#include "support/s3_env.hpp"
#include "support/temp_dir.hpp"
#include "transfer/download.hpp"

namespace quelt::commands {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Sorted because directory iteration has no defined order. Subfolders are listed by name as well,
// and a missing folder throws instead of giving an empty list.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::ranges::sort(names);
  return names;
}

// Gives each test its own bucket, temporary folder and client manager, so keys, files and
// remembered regions do not carry over from one test to the next.
class TransferOpsGateway : public ::testing::Test {
 protected:
  // A failed ASSERT here returns early and keeps the test body from running. The steps depend on
  // their order: the profile needs the environment, the client needs the profile, and the bucket
  // needs the client.
  void SetUp() override {
    QUELT_LOAD_S3_ENV(env_);
    profile_ = testing::custom_profile(env_->endpoint, "transfer-ops", 1'700'000'000, env_->region,
                                       env_->main_user.access_key_id, env_->main_user.secret_access_key);
    auto client = manager_.get_s3_client(profile_);
    ASSERT_TRUE(client) << client.error().display();
    s3_ = *client;
    // The name is stored before the request is made, so TearDown tries to remove the bucket even
    // if creating it reported a failure.
    bucket_ = testing::unique_bucket_name("xfer");
    auto created = s3_->create_bucket({bucket_, std::nullopt, std::nullopt, std::nullopt});
    ASSERT_TRUE(created) << created.error().detailed_text();
  }

  // Runs after an early return from SetUp as well, when there may be no client or no bucket name
  // yet; hence both checks.
  void TearDown() override {
    if (s3_ && !bucket_.empty()) testing::remove_bucket(*s3_, bucket_);
  }

  // Asks the service directly through the client, not through the functions under test, so it is
  // an independent witness of what was stored.
  std::expected<s3::ObjectHead, s3::S3Failure> head(const std::string& key) const {
    s3::HeadObjectRequest r;
    r.bucket = bucket_;
    r.key = key;
    return s3_->head_object(r);
  }

  // Returns an empty string for success and the displayed error otherwise, so a single comparison
  // covers both outcomes and a mismatch prints the reason.
  std::string download(const std::string& key, const fs::path& to) {
    auto done = download_object(profile_, manager_, bucket_, env_->region, key, to.string());
    return done ? std::string() : done.error().display();
  }

  std::optional<testing::S3Env> env_;
  s3::S3ClientManager manager_;
  records::Profile profile_;
  std::shared_ptr<s3::S3Client> s3_;
  std::string bucket_;
  TempDir dir_;
};

TEST_F(TransferOpsGateway, UploadsAndDownloadsOneObject) {
  // Every byte value, over several download chunks and not a multiple of any of them.
  std::string content(3 * 1024 * 1024 + 123, '\0');
  // The fixed seed gives the same 3,145,851 bytes on every run. Each 32-bit number is cut down to
  // its low byte, which may well be zero, so the content also shows that nothing stops at a null
  // byte.
  std::mt19937 random(7);
  for (auto& c : content) c = static_cast<char>(random());
  write_text(dir_ / "upload.bin", content);

  auto put = put_new_object(bucket_, "dir/data.bin", env_->region, (dir_ / "upload.bin").string(), profile_, manager_);
  ASSERT_TRUE(put) << put.error().display();
  // Length and type are read back from the service before the download, so a fault in the upload
  // shows up here and not as a difference in the downloaded bytes.
  auto stored = head("dir/data.bin");
  ASSERT_TRUE(stored) << stored.error().detailed_text();
  EXPECT_EQ(stored->content_length, static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(stored->attributes.content_type, "application/octet-stream");

  fs::create_directory(dir_ / "down");
  ASSERT_EQ(download("dir/data.bin", dir_ / "down/data.bin"), "");
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings, some three megabytes
  // each, on a mismatch.
  EXPECT_TRUE(read_text(dir_ / "down/data.bin") == content) << "downloaded bytes differ";
  EXPECT_EQ(names_in(dir_ / "down"), std::vector<std::string>{"data.bin"}) << "no temporary file is left";

  // A typed key and an empty object.
  write_text(dir_ / "page", "<p>hi</p>");
  // The local file is called "page" and has no extension, so text/html can only have come from the
  // key.
  ASSERT_TRUE(put_new_object(bucket_, "site/index.html", std::nullopt, (dir_ / "page").string(), profile_, manager_));
  EXPECT_EQ(head("site/index.html")->attributes.content_type, "text/html");
  // A put without a local path stores an object of length 0. Downloading it must still create a
  // file, here under a name unrelated to the key.
  ASSERT_TRUE(put_new_object(bucket_, "reports/", std::nullopt, std::nullopt, profile_, manager_));
  EXPECT_EQ(head("reports/")->content_length, 0);
  ASSERT_EQ(download("reports/", dir_ / "down/marker"), "");
  EXPECT_EQ(fs::file_size(dir_ / "down/marker"), 0u);
}

TEST_F(TransferOpsGateway, NeitherSideReplacesWhatIsThere) {
  write_text(dir_ / "first", "first version");
  write_text(dir_ / "second", "second version");
  ASSERT_TRUE(put_new_object(bucket_, "doc.txt", std::nullopt, (dir_ / "first").string(), profile_, manager_));

  // The service refuses a second object at the key (If-None-Match) and keeps the first.
  auto again = put_new_object(bucket_, "doc.txt", std::nullopt, (dir_ / "second").string(), profile_, manager_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), AppError::Kind::S3Error);
  // The detailed text has to carry the service's own error code, while the two checks after it
  // make sure that neither the secret key nor a signature travels along.
  EXPECT_NE(again.error().text().find("PreconditionFailed"), std::string::npos) << again.error().text();
  EXPECT_EQ(again.error().text().find(env_->main_user.secret_access_key), std::string::npos);
  EXPECT_EQ(again.error().text().find("Signature="), std::string::npos) << "the dump is redacted";

  // A local file in the way is refused after the object was fetched, and left as it is.
  write_text(dir_ / "local/doc.txt", "mine");
  EXPECT_EQ(download("doc.txt", dir_ / "local/doc.txt"), "IO error: The download destination already exists");
  EXPECT_EQ(read_text(dir_ / "local/doc.txt"), "mine");
  EXPECT_EQ(names_in(dir_ / "local"), std::vector<std::string>{"doc.txt"});

  // The same key goes to a free name in the same folder. This shows that the refusal above was
  // about the local file, and that the object still holds the first upload.
  ASSERT_EQ(download("doc.txt", dir_ / "local/fresh.txt"), "");
  EXPECT_EQ(read_text(dir_ / "local/fresh.txt"), "first version");
}

TEST_F(TransferOpsGateway, ReportsFailuresWithTheirTexts) {
  fs::create_directory(dir_ / "down");
  // A missing object fails once more in the detected region.
  EXPECT_EQ(download("absent", dir_ / "down/absent"), "S3 error: Retry get failed: service error");
  EXPECT_EQ(manager_.cached_bucket_region(profile_, bucket_), env_->region);
  EXPECT_TRUE(names_in(dir_ / "down").empty());

  // The local file is missing, so the put ends with an IO error. The key is then looked up to show
  // that no empty object was created in its place.
  EXPECT_EQ(put_new_object(bucket_, "x", std::nullopt, (dir_ / "no-such-file").string(), profile_, manager_)
                .error()
                .display(),
            "IO error: IO error");
  EXPECT_FALSE(head("x")) << "nothing was sent";
}

TEST_F(TransferOpsGateway, AnotherUsersKeysAreRefused) {
  // The second user is optional in the environment; without one there is nobody to be refused.
  if (env_->second_user.access_key_id.empty()) GTEST_SKIP() << "no second user";
  write_text(dir_ / "file", "owned");
  ASSERT_TRUE(put_new_object(bucket_, "private.txt", std::nullopt, (dir_ / "file").string(), profile_, manager_));
  const auto stranger = testing::custom_profile(env_->endpoint, "stranger", 1'700'000'000, env_->region,
                                                env_->second_user.access_key_id, env_->second_user.secret_access_key);
  // A manager of its own keeps the clients and cached regions of the bucket's owner out of the
  // stranger's calls.
  s3::S3ClientManager manager;
  // The key is new, so the refusal cannot come from the condition against replacing an object; the
  // text must say AccessDenied.
  auto put = put_new_object(bucket_, "intruder.txt", std::nullopt, (dir_ / "file").string(), stranger, manager);
  ASSERT_FALSE(put);
  EXPECT_NE(put.error().text().find("AccessDenied"), std::string::npos) << put.error().text();

  fs::create_directory(dir_ / "down");
  auto got = download_object(stranger, manager, bucket_, std::nullopt, "private.txt", (dir_ / "down/x").string());
  ASSERT_FALSE(got);
  // Only the error kind is compared for the download. What matters besides is that the refused
  // object leaves nothing in the folder.
  EXPECT_EQ(got.error().kind(), AppError::Kind::S3Error);
  EXPECT_TRUE(names_in(dir_ / "down").empty());
}

}  // namespace
}  // namespace quelt::commands

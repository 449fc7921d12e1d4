// The machine reports against the real gateway that scripts/test starts: publishing, and
// fetching with the folder and size limits.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "net/http.hpp"
#include "support/s3_env.hpp"
#include "syncjobs/machine_reports.hpp"

namespace quelt::syncjobs {
namespace {

// Creates a bucket of its own for each test, so that the exact counts and lists below see no
// objects from another test.
class MachineReportsGateway : public ::testing::Test {
 protected:
  void SetUp() override {
    QUELT_LOAD_S3_ENV(env_);
    client_ = *s3::S3Client::create({env_->endpoint, env_->region, true, env_->main_user});
    bucket_ = testing::unique_bucket_name("reports");
    // A fatal failure in SetUp keeps the test body from running, so the tests can rely on the
    // client and the bucket.
    ASSERT_TRUE(client_->create_bucket({bucket_, std::nullopt, std::nullopt, std::nullopt}));
  }
  void TearDown() override {
    // TearDown also runs after a SetUp that stopped early, when there may be no client or bucket
    // name yet.
    if (client_ && !bucket_.empty()) testing::remove_bucket(*client_, bucket_);
  }

  // ASSERT_TRUE leaves only this helper, not the calling test: after a failed upload the test goes
  // on, and its later counts fail too.
  void put(const std::string& key, std::string content) const {
    s3::PutObjectRequest request;
    request.bucket = bucket_;
    request.key = key;
    request.body = std::make_shared<net::MemoryBody>(std::move(content));
    auto put = client_->put_object(request);
    ASSERT_TRUE(put) << put.error().detailed_text();
  }

  std::optional<testing::S3Env> env_;
  std::shared_ptr<s3::S3Client> client_;
  std::string bucket_;
};

TEST_F(MachineReportsGateway, PublishedReportIsReplacedAndListed) {
  const std::string id = "5f0c2a8e-3b1d-4c6e-9f7a-0b1c2d3e4f5a";
  ASSERT_TRUE(publish_machine_report(*client_, bucket_, "team/", id, "{\n  \"v\": 1\n}"));
  ASSERT_TRUE(publish_machine_report(*client_, bucket_, "team/", id, "{\n  \"v\": 2\n}"));

  // The head request pins the key layout, prefix plus machines/, id and status.json, and the
  // content type stored with the object.
  s3::HeadObjectRequest head;
  head.bucket = bucket_;
  head.key = "team/machines/" + id + "/status.json";
  const auto object = client_->head_object(head);
  ASSERT_TRUE(object) << object.error().detailed_text();
  EXPECT_EQ(object->attributes.content_type, "application/json");

  const auto texts = fetch_machine_report_texts(*client_, bucket_, "team/");
  ASSERT_TRUE(texts) << texts.error();
  // A single text holding "v": 2 shows that the second publish overwrote the first under the same
  // key.
  EXPECT_EQ(*texts, std::vector<std::string>{"{\n  \"v\": 2\n}"});
  // The empty prefix looks in machines/ at the bucket root, so the report under team/ is not
  // found.
  EXPECT_TRUE(fetch_machine_report_texts(*client_, bucket_, "")->empty());
}

TEST_F(MachineReportsGateway, FirstFiveHundredFoldersAndNoOversizedOrMissingReport) {
  // The names m000 to m599 are padded to three digits, so their text order is their number order.
  // The first 500 folders end at m499; m001 and m003 give no text, which leaves 498. Skipped
  // folders still use up the limit, or the last text would be m501.
  constexpr int kFolders = 600;
  for (int i = 0; i < kFolders; ++i) {
    const std::string folder = fmt::format("r/machines/m{:03}/", i);
    switch (i) {
      case 1:
        // One byte over the limit drops the report, while exactly the limit, in the next case, is
        // kept.
        put(folder + "status.json", std::string(kMaxMachineReportBytes + 1, ' '));
        break;
      case 2:
        put(folder + "status.json", std::string(kMaxMachineReportBytes, ' '));
        break;
      case 3:
        put(folder + "other.json", "m003");
        break;  // a folder without a report
      default:
        put(folder + "status.json", fmt::format("m{:03}", i));
        break;
    }
  }
  const auto texts = fetch_machine_report_texts(*client_, bucket_, "r/");
  ASSERT_TRUE(texts) << texts.error();
  ASSERT_EQ(texts->size(), 498u);
  EXPECT_EQ((*texts)[0], "m000");
  // Index 1 is m002, because m001 was left out without leaving a gap.
  EXPECT_EQ((*texts)[1].size(), kMaxMachineReportBytes);
  EXPECT_EQ((*texts)[2], "m004");
  EXPECT_EQ(texts->back(), "m499");
}

TEST_F(MachineReportsGateway, StorageFailuresNameTheKeyOrFolder) {
  // This bucket is never created, so both calls fail at the storage. Only the start of each
  // message is compared, up to the error code, since the rest is the server's wording.
  const std::string missing = bucket_ + "-gone";
  const auto published = publish_machine_report(*client_, missing, "", "id", "{}");
  ASSERT_FALSE(published);
  EXPECT_TRUE(published.error().starts_with("Could not write machines/id/status.json: NoSuchBucket"))
      << published.error();
  const auto listed = fetch_machine_report_texts(*client_, missing, "p/");
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().starts_with("Could not read the reports in " + missing + "/p/machines/: NoSuchBucket"))
      << listed.error();
}

}  // namespace
}  // namespace quelt::syncjobs

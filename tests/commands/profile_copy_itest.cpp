// Copies between two profiles through the real program's command channel: the gateway's second
// user is the source profile, the main user the active destination. A folder and files with a
// collision among the sources (refused before anything is queued) and one at the destination
// (that job alone fails, nothing is overwritten); awscli looks at the result.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "commands/copy_gateway.hpp"
#include "support/program.hpp"

namespace quelt::commands {
namespace {

using Json = nlohmann::json;
using testing::TestProgram;
using namespace std::chrono_literals;

// Two users share the gateway: other_ acts as the second user and owns source_, while destination_
// comes from the base class. Since source_ is not created through make_bucket, this fixture has to
// remove it itself.
class ProfileCopyChannel : public testing::GatewayBuckets {
 protected:
  void SetUp() override {
    QUELT_CONNECT_GATEWAY();
    auto other = s3::S3Client::create({env_->endpoint, env_->region, true, env_->second_user});
    ASSERT_TRUE(other.has_value());
    other_ = *other;
    source_ = testing::unique_bucket_name("xsrc");
    ASSERT_TRUE(other_->create_bucket({source_, std::nullopt, std::nullopt, std::nullopt}).has_value());
    destination_ = make_bucket("xdst");
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so other_ may still be null
    // here. The bucket is removed with the client that created it.
    if (other_) testing::remove_bucket(*other_, source_);
    GatewayBuckets::TearDown();
  }
  // A failed ASSERT leaves only this helper, not the test that called it, so the key is added to
  // the message to show which upload was missing.
  void put_source(const std::string& key, std::string body, s3::ObjectAttributes attributes = {}) {
    s3::PutObjectRequest r;
    r.bucket = source_;
    r.key = key;
    r.body = std::make_shared<net::MemoryBody>(std::move(body));
    r.attributes = std::move(attributes);
    ASSERT_TRUE(other_->put_object(r).has_value()) << key;
  }
  // Returns a marker text instead of failing, so that a comparison prints what went wrong next to
  // the expected body. At most 1 MiB is read.
  std::string aws_body(const std::string& key) {
    auto got = s3_->get_object({{destination_, key}});
    if (!got) return "<missing>";
    return got->body.read_all(1 << 20).value_or("<unreadable>");
  }

  std::shared_ptr<s3::S3Client> other_;
  std::string source_;
  std::string destination_;
};

// Every job of the group in its final form, or an empty list when they do not all finish.
std::vector<Json> wait_group(const TestProgram& program, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<Json> finished;
    for (const auto& job : program.call_ok("list_transfers")) {
      const auto& status = job.at("status");
      // A failed job has an object as its status, while the other final states are plain strings.
      // Any other string means the job is still waiting or running.
      if (status.is_object() || status == "Completed" || status == "Cancelled") finished.push_back(job);
    }
    // Counts every finished job the program lists, not those of one group, so the list must be
    // empty before the copy starts. One job too many never matches either and ends in the empty
    // list after the deadline.
    if (finished.size() == count) return finished;
    std::this_thread::sleep_for(100ms);
  }
  return {};
}

// Three refused requests come first, varied from one JSON object, then one accepted request whose
// five jobs end differently.
TEST_F(ProfileCopyChannel, ObjectsAndAFolderWithCollisions) {
  s3::ObjectAttributes typed;
  typed.content_type = "image/jpeg";
  typed.metadata = {{"camera", "x100"}};
  put_source("photos/2020/", "");
  put_source("photos/2020/a/b.jpg", "bee", typed);
  put_source("photos/2020/c.txt", "sea");
  put_source("photos/x.jpg", "ex");
  // Has the same file name as photos/x.jpg, so both would land on backup/x.jpg.
  put_source("other/x.jpg", "another ex");
  put(destination_, "backup/2020/c.txt", "already here");

  TestProgram program(QUELT_DATA_EXECUTABLE);
  program.start();
  // The first profile added becomes the active one, which makes this the destination. The order of
  // the two add_profile calls matters.
  const std::string mine = program.call_ok("add_profile", {{"profile", testing::gateway_profile_json("Main")}}).at("id");
  Json theirs_json = testing::gateway_profile_json("Second");
  theirs_json["credential_type"]["access_key_id"] = env_->second_user.access_key_id;
  theirs_json["credential_type"]["secret_access_key"] = env_->second_user.secret_access_key;
  const std::string theirs = program.call_ok("add_profile", {{"profile", theirs_json}}).at("id");

  const auto item = [&](const std::string& key, bool is_folder) {
    return Json{{"profileId", theirs}, {"bucket", source_}, {"region", env_->region}, {"key", key},
                {"isFolder", is_folder}};
  };
  Json copy = {{"items", Json::array({item("photos/x.jpg", false), item("other/x.jpg", false)})},
               {"destinationBucket", destination_},
               {"destinationRegion", env_->region},
               {"destinationPrefix", "backup/"},
               {"expectedProfileId", mine}};
  EXPECT_EQ(program.call("copy_between_profiles", copy).error(),
            "Configuration error: Multiple source objects map to backup/x.jpg. Select them separately.");
  // Without its final slash the prefix is not a folder. The colliding items are still in the
  // request, so this check must come before the one for collisions.
  copy["destinationPrefix"] = "backup";
  EXPECT_EQ(program.call("copy_between_profiles", copy).error(),
            "Configuration error: Choose 1 to 10,000 source items and a destination folder.");
  copy["destinationPrefix"] = "backup/";
  // Naming the source profile as the expected destination would make both sides the same.
  copy["expectedProfileId"] = theirs;
  EXPECT_EQ(program.call("copy_between_profiles", copy).error(),
            "Configuration error: Cross-profile copy needs one source profile and a different destination profile.");
  // None of the refusals left a job behind. wait_group below also depends on this, since it counts
  // all jobs.
  EXPECT_TRUE(program.call_ok("list_transfers").empty());

  // The folder, a file inside it and one beside it; the same file twice is planned once.
  copy["expectedProfileId"] = mine;
  // Five jobs: the folder gives its marker, a/b.jpg and c.txt under backup/2020/, c.txt selected
  // by itself goes to backup/c.txt, and the repeated x.jpg counts once. The two copies of c.txt do
  // not collide because a folder keeps its own name.
  copy["items"] = Json::array({item("photos/2020/", true), item("photos/2020/c.txt", false),
                               item("photos/x.jpg", false), item("photos/x.jpg", false)});
  EXPECT_EQ(program.call_ok("copy_between_profiles", copy), 5);
  const auto jobs = wait_group(program, 5);
  ASSERT_EQ(jobs.size(), 5u);
  std::map<std::string, Json> by_key;
  for (const auto& job : jobs) {
    EXPECT_EQ(job.at("group_name"), "Copy: Second to Main");
    EXPECT_EQ(job.at("parent_group_id"), jobs.front().at("parent_group_id"));
    by_key[job.at("key").get<std::string>()] = job;
  }
  for (const char* key : {"backup/2020/", "backup/2020/a/b.jpg", "backup/c.txt", "backup/x.jpg"}) {
    ASSERT_TRUE(by_key.contains(key)) << key;
    EXPECT_EQ(by_key[key].at("status"), "Completed") << key << ": " << by_key[key].dump();
  }
  ASSERT_TRUE(by_key.contains("backup/2020/c.txt"));
  // The object uploaded beforehand makes this job fail, and its neighbours still complete.
  EXPECT_TRUE(by_key["backup/2020/c.txt"].at("status").is_object()) << by_key["backup/2020/c.txt"].dump();

  EXPECT_EQ(aws_body("backup/2020/a/b.jpg"), "bee");
  EXPECT_EQ(aws_body("backup/c.txt"), "sea");
  EXPECT_EQ(aws_body("backup/x.jpg"), "ex");
  EXPECT_EQ(aws_body("backup/2020/c.txt"), "already here");
  // Content type and metadata must follow the object, not only its bytes.
  const Json head = aws_head(destination_, "backup/2020/a/b.jpg");
  EXPECT_EQ(head.value("ContentType", ""), "image/jpeg");
  EXPECT_EQ(head.at("Metadata"), (Json{{"camera", "x100"}}));
  const Json marker = aws_head(destination_, "backup/2020/");
  ASSERT_FALSE(marker.is_null());
  EXPECT_EQ(marker.at("ContentLength"), 0);
}

}  // namespace
}  // namespace quelt::commands

// Version history and restore through the real program's command channel on the gateway: a
// versioned bucket with more than a page of versions and a delete marker, its history paged,
// and a restore that keeps the current object's tags and ACL and is refused once the object
// changed; awscli looks at the result.

#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "commands/copy_gateway.hpp"
#include "support/program.hpp"

namespace quelt::commands {
namespace {

using Json = nlohmann::json;
using testing::TestProgram;
using namespace std::chrono_literals;

// The job's final form in `list_transfers`, or null when it does not finish within two minutes.
Json wait_finished(const TestProgram& program, const std::string& id) {
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& job : program.call_ok("list_transfers")) {
      if (job.at("id") != id) continue;
      const auto& status = job.at("status");
      if (status.is_object() || status == "Completed" || status == "Cancelled") return job;
    }
    std::this_thread::sleep_for(100ms);
  }
  return nullptr;
}

class VersionsChannel : public testing::GatewayBuckets {
 protected:
  void SetUp() override {
    QUELT_CONNECT_GATEWAY();
    bucket_ = make_bucket("vers");
    ASSERT_TRUE(s3_->put_bucket_versioning(bucket_, "Enabled").has_value());
  }
  std::string bucket_;
};

TEST_F(VersionsChannel, HistoryPagesAndRestore) {
  constexpr int kVersions = 101;
  s3::ObjectAttributes first;
  first.content_type = "text/plain";
  first.metadata = {{"rev", "first"}};
  put(bucket_, "doc.txt", "the very first", first);
  for (int i = 1; i < kVersions; ++i) put(bucket_, "doc.txt", "version " + std::to_string(i));
  put(bucket_, "doc.txt.bak", "a neighbour the prefix matches");
  ASSERT_TRUE(s3_->delete_object({bucket_, "doc.txt", std::nullopt, std::nullopt, std::nullopt}).has_value());
  s3::ObjectAttributes current;
  current.content_type = "application/json";
  put(bucket_, "doc.txt", "{\"current\":true}", current, "team=blue", "public-read");

  TestProgram program(QUELT_DATA_EXECUTABLE);
  program.start();
  const std::string profile = program.call_ok("add_profile", {{"profile", testing::gateway_profile_json("Gateway")}}).at("id");
  Json ask = {{"bucket", bucket_}, {"region", env_->region}, {"key", "doc.txt"}, {"cursor", nullptr},
              {"expectedProfileId", profile}};

  // Two pages: 100 entries, then the rest; every entry once, only of this key.
  const Json one = program.call_ok("list_object_versions", ask);
  EXPECT_EQ(one.at("versioning"), "Enabled");
  ASSERT_EQ(one.at("versions").size(), 100u);
  ASSERT_TRUE(one.at("next").is_object());
  EXPECT_EQ(one.at("next").at("key_marker"), "doc.txt");
  const Json& latest = one.at("versions").at(0);
  EXPECT_TRUE(latest.at("is_latest"));
  EXPECT_FALSE(latest.at("is_delete_marker"));
  ask["cursor"] = one.at("next");
  const Json two = program.call_ok("list_object_versions", ask);
  EXPECT_TRUE(two.at("next").is_null());
  std::set<std::string> ids;
  int markers = 0;
  Json oldest;
  for (const auto* page : {&one, &two}) {
    for (const auto& v : page->at("versions")) {
      ids.insert(v.at("version_id").get<std::string>());
      if (v.at("is_delete_marker")) {
        ++markers;
        EXPECT_TRUE(v.at("etag").is_null());
        EXPECT_TRUE(v.at("size").is_null());
      }
      if (!v.at("is_delete_marker") && v.at("size") == 14) oldest = v;  // the first version's
    }
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kVersions + 2));
  EXPECT_EQ(markers, 1);
  // The page's own checks stand in front of the service.
  ask["cursor"] = Json{{"key_marker", "other"}, {"version_id_marker", "x"}};
  EXPECT_EQ(program.call("list_object_versions", ask).error(),
            "Configuration error: Invalid history cursor. Load the history again.");

  ASSERT_FALSE(oldest.is_null());
  Json restore = {{"bucket", bucket_},
                  {"region", env_->region},
                  {"key", "doc.txt"},
                  {"versionId", oldest.at("version_id")},
                  {"expectedCurrentVersion", latest.at("version_id")},
                  {"confirmed", false},
                  {"expectedProfileId", profile}};
  EXPECT_EQ(program.call("restore_object_version", restore).error(),
            "Configuration error: Select an older data version and confirm the restore.");
  restore["confirmed"] = true;
  const std::string job_id = program.call_ok("restore_object_version", restore);
  const Json done = wait_finished(program, job_id);
  ASSERT_FALSE(done.is_null());
  ASSERT_EQ(done.at("status"), "Completed") << done.dump();
  EXPECT_EQ(done.at("group_name"), "Version restore");
  EXPECT_EQ(done.at("total_bytes"), 28);

  // The old bytes, content type and metadata; the current object's tags and ACL kept.
  auto body = s3_->get_object({{bucket_, "doc.txt"}});
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body->body.read_all(1024), "the very first");
  const Json head = aws_head(bucket_, "doc.txt");
  EXPECT_EQ(head.value("ContentType", ""), "text/plain");
  EXPECT_EQ(head.at("Metadata"), (Json{{"rev", "first"}}));
  const auto tags = aws({"get-object-tagging", "--bucket", bucket_, "--key", "doc.txt"});
  ASSERT_EQ(tags.exit_code, 0) << tags.output;
  EXPECT_EQ(tags.json.at("TagSet"), (Json::array({{{"Key", "team"}, {"Value", "blue"}}})));
  const auto acl = aws({"get-object-acl", "--bucket", bucket_, "--key", "doc.txt"});
  ASSERT_EQ(acl.exit_code, 0) << acl.output;
  EXPECT_NE(acl.output.find("http://acs.amazonaws.com/groups/global/AllUsers"), std::string::npos) << acl.output;

  // The restore made a new current version: the history's old current one is stale now.
  EXPECT_EQ(program.call("restore_object_version", restore).error(),
            "Configuration error: Current version changed. Refresh history and confirm the restore again.");
}


TEST_F(VersionsChannel, AVersionTooLargeForOnePutIsRestoredInParts) {
  // Above the multipart threshold the restore completes a multipart upload under the guard.
  std::string large(105 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < large.size(); i += 4096) large[i] = static_cast<char>('a' + (i / 4096) % 26);
  put(bucket_, "big.bin", large);
  put(bucket_, "big.bin", "small now");

  TestProgram program(QUELT_DATA_EXECUTABLE);
  program.start();
  const std::string profile = program.call_ok("add_profile", {{"profile", testing::gateway_profile_json("Gateway")}}).at("id");
  const Json page = program.call_ok("list_object_versions", {{"bucket", bucket_}, {"region", env_->region},
                                                             {"key", "big.bin"}, {"cursor", nullptr},
                                                             {"expectedProfileId", profile}});
  ASSERT_EQ(page.at("versions").size(), 2u);
  const Json& current = page.at("versions").at(0);
  const Json& older = page.at("versions").at(1);
  ASSERT_TRUE(current.at("is_latest"));
  const std::string job_id = program.call_ok("restore_object_version", {{"bucket", bucket_},
                                                                        {"region", env_->region},
                                                                        {"key", "big.bin"},
                                                                        {"versionId", older.at("version_id")},
                                                                        {"expectedCurrentVersion", current.at("version_id")},
                                                                        {"confirmed", true},
                                                                        {"expectedProfileId", profile}});
  const Json done = wait_finished(program, job_id);
  ASSERT_FALSE(done.is_null());
  ASSERT_EQ(done.at("status"), "Completed") << done.dump();
  auto body = s3_->get_object({{bucket_, "big.bin"}});
  ASSERT_TRUE(body.has_value());
  const auto bytes = body->body.read_all(large.size() + 1);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_TRUE(*bytes == large) << "restored " << bytes->size() << " bytes";
}

}  // namespace
}  // namespace quelt::commands

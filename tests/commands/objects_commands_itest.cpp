// The object commands through the real program's command channel, with a gateway profile added
// through the channel too.

#include <gtest/gtest.h>

#include "s3/client.hpp"
#include "s3/folder_pager.hpp"
#include "support/child_process.hpp"
#include "support/program.hpp"
#include "support/s3_env.hpp"
#include "support/temp_dir.hpp"

namespace quelt::commands {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class ObjectCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    QUELT_LOAD_S3_ENV(env_);
    auto client = s3::S3Client::create({env_->endpoint, env_->region, true, env_->main_user});
    ASSERT_TRUE(client.has_value()) << client.error().detailed_text();
    s3_ = *client;
    bucket_ = testing::unique_bucket_name("objcmd");
    auto created = s3_->create_bucket({bucket_, std::nullopt, std::nullopt, std::nullopt});
    ASSERT_TRUE(created.has_value()) << created.error().detailed_text();

    program_.start();
    // The first profile becomes the active one.
    profile_id_ = program_.call_ok("add_profile", {{"profile", testing::gateway_profile_json("Gateway")}}).at("id");
  }

  void TearDown() override {
    if (s3_ && !bucket_.empty()) testing::remove_bucket(*s3_, bucket_);
  }

  void put(const std::string& key, const std::string& body) const {
    s3::PutObjectRequest r;
    r.bucket = bucket_;
    r.key = key;
    r.body = std::make_shared<net::MemoryBody>(body);
    ASSERT_TRUE(s3_->put_object(r).has_value()) << key;
  }

  json args(json extra) const {
    extra["bucketName"] = bucket_;
    if (!extra.contains("expectedProfileId")) extra["expectedProfileId"] = profile_id_;
    return extra;
  }

  std::optional<testing::S3Env> env_;
  std::shared_ptr<s3::S3Client> s3_;
  std::string bucket_;
  std::string profile_id_;
  testing::TestProgram program_{QUELT_DATA_EXECUTABLE};
};

TEST_F(ObjectCommands, GuardAndArgumentsComeFirst) {
  const struct {
    std::string command;
    json arguments;
    std::string error;
  } cases[] = {
      {"list_objects", args({{"expectedProfileId", "another-profile"}}),
       "Configuration error: The active profile changed. Copy or select the items again."},
      {"search_objects", args({{"query", "x"}, {"expectedProfileId", "another-profile"}}),
       "Configuration error: The active profile changed. Copy or select the items again."},
      {"get_presigned_url", args({{"key", "k"}, {"expiresIn", 60}, {"expectedProfileId", ""}}),
       "Configuration error: The active profile changed. Copy or select the items again."},
      {"get_object_content", args({{"key", "k"}, {"expectedProfileId", "x"}}),
       "Configuration error: The active profile changed. Copy or select the items again."},
      {"put_object_content",
       args({{"key", "k"}, {"content", "c"}, {"expectedEtag", "\"e\""}, {"expectedProfileId", "x"}}),
       "Configuration error: The active profile changed. Copy or select the items again."},
  };
  for (const auto& c : cases) {
    const auto reply = program_.call(c.command, c.arguments);
    EXPECT_EQ(reply.status, 400) << c.command;
    EXPECT_EQ(reply.error(), c.error) << c.command;
  }
  EXPECT_NE(program_.call("get_presigned_url", args({{"key", "k"}, {"expiresIn", -1}})).error().find("expiresIn"),
            std::string::npos);
  EXPECT_NE(program_.call("put_object_content", args({{"key", "k"}, {"content", "c"}})).error().find("expectedEtag"),
            std::string::npos);
  EXPECT_NE(program_.call("list_objects", args({{"maxKeys", "ten"}})).error().find("maxKeys"), std::string::npos);
}

TEST_F(ObjectCommands, BrowseSearchLinkPreviewAndEdit) {
  put("docs/a.txt", "first text");
  put("docs/big.txt", std::string(300, 'b'));
  put("docs/Guide.PDF", "%PDF");

  const auto page = program_.call_ok("list_objects", args({{"prefix", "docs/"}, {"sortField", "size"},
                                                           {"sortDirection", "desc"}, {"maxKeys", 2}}));
  ASSERT_EQ(page["objects"].size(), 2u);
  EXPECT_EQ(page["objects"][0]["key"], "docs/big.txt");
  EXPECT_EQ(page["objects"][0]["size"], 300);
  EXPECT_EQ(page["objects"][0]["storage_class"], "STANDARD");
  EXPECT_TRUE(page["objects"][0]["last_modified"].is_string());
  EXPECT_EQ(page["is_truncated"], true);
  EXPECT_EQ(page["prefix"], "docs/");
  EXPECT_TRUE(page["bucket_region"].is_null());
  const auto rest = program_.call_ok(
      "list_objects", args({{"prefix", "docs/"}, {"sortField", "size"}, {"sortDirection", "desc"}, {"maxKeys", 2},
                            {"continuationToken", page["next_continuation_token"]}}));
  ASSERT_EQ(rest["objects"].size(), 1u);
  EXPECT_EQ(rest["objects"][0]["key"], "docs/Guide.PDF");
  EXPECT_TRUE(rest["next_continuation_token"].is_null());

  const auto found = program_.call_ok("search_objects", args({{"query", "GUIDE"}, {"prefix", nullptr}}));
  ASSERT_EQ(found["objects"].size(), 1u);
  EXPECT_EQ(found["objects"][0]["key"], "docs/Guide.PDF");
  EXPECT_EQ(found["scanned_objects"], 3);
  EXPECT_EQ(found["is_truncated"], false);

  const auto link = program_.call_ok("get_presigned_url", args({{"key", "docs/Guide.PDF"}, {"expiresIn", 300},
                                                                {"bucketRegion", env_->region}}));
  ASSERT_TRUE(link.is_string());
  testing::TempDir dir;
  testing::ChildProcess curl({"/usr/bin/curl", "-s", "-i", "--max-time", "20", link.get<std::string>()},
                             testing::test_environment({}), dir.path());
  curl.wait_exit(30s);
  EXPECT_TRUE(curl.output().starts_with("HTTP/1.1 200")) << curl.output();
  EXPECT_TRUE(curl.output().ends_with("\r\n\r\n%PDF")) << curl.output();

  const auto opened = program_.call_ok("get_object_content", args({{"key", "docs/a.txt"}}));
  EXPECT_EQ(opened["content"], "first text");
  EXPECT_EQ(opened["profile_id"], profile_id_);
  ASSERT_TRUE(opened["e_tag"].is_string());
  EXPECT_EQ(program_.call("get_object_content", args({{"key", "docs/big.txt"}, {"maxBytes", 100}})).error(),
            "Invalid content: Object is too large to preview as text (0.00 MB; configured limit 0 MB). Increase the "
            "text preview limit in Settings or download it.");

  const auto saved = program_.call_ok(
      "put_object_content", args({{"key", "docs/a.txt"}, {"content", "second text"}, {"expectedEtag", opened["e_tag"]}}));
  ASSERT_TRUE(saved.is_string());
  EXPECT_NE(saved, opened["e_tag"]);
  // The save dropped the cached sorted listing: its token has expired.
  EXPECT_EQ(program_
                .call("list_objects", args({{"prefix", "docs/"}, {"sortField", "size"}, {"sortDirection", "desc"},
                                            {"continuationToken", page["next_continuation_token"]}}))
                .error(),
            "Configuration error: This listing has expired. Refresh the folder to continue.");
  // Saving again from the version first opened is refused.
  EXPECT_EQ(program_
                .call("put_object_content",
                      args({{"key", "docs/a.txt"}, {"content", "lost"}, {"expectedEtag", opened["e_tag"]}}))
                .error(),
            "S3 error: This object has changed since it was opened. Copy your edits, then reopen it before saving.");
  EXPECT_EQ(program_.call_ok("get_object_content", args({{"key", "docs/a.txt"}}))["content"], "second text");
}

TEST(ObjectCommandsWithoutProfile, FailWithNoActiveProfile) {
  testing::TestProgram program(QUELT_DATA_EXECUTABLE);
  program.start();
  const json base = {{"bucketName", "b"}, {"expectedProfileId", "p"}};
  const struct {
    std::string command;
    json extra;
  } cases[] = {
      {"list_objects", json::object()},
      {"search_objects", {{"query", "q"}}},
      {"get_presigned_url", {{"key", "k"}, {"expiresIn", 60}}},
      {"get_object_content", {{"key", "k"}}},
      {"put_object_content", {{"key", "k"}, {"content", "c"}, {"expectedEtag", "e"}}},
  };
  for (const auto& c : cases) {
    json arguments = base;
    arguments.update(c.extra);
    EXPECT_EQ(program.call(c.command, arguments).error(), "Profile not found: No active profile") << c.command;
  }
}

}  // namespace
}  // namespace quelt::commands

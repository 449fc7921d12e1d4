// Texts with a NUL character in the arguments that name local files and objects, through the
// real program: each is refused with its message before anything is opened or sent, so no
// object is written, replaced or deleted and no local file is created.

#include <gtest/gtest.h>

#include "s3/client.hpp"
#include "s3/folder_pager.hpp"
#include "support/program.hpp"
#include "support/s3_env.hpp"
#include "support/temp_dir.hpp"

namespace quelt::testing {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::string_literals;

constexpr std::string_view kPathRefusal = "IO error: The path contains a NUL character";
constexpr std::string_view kKeyRefusal = "Configuration error: The object key contains a NUL character";
constexpr std::string_view kPrefixRefusal = "Configuration error: The prefix contains a NUL character";

TEST(NulArguments, AreRefusedBeforeAnythingIsOpenedOrSent) {
  std::optional<S3Env> env;
  QUELT_LOAD_S3_ENV(env);
  BucketCleanup cleanup{*env, unique_bucket_name("xnul")};
  const std::string& bucket = cleanup.bucket;
  TempDir dir;
  // The part before each NUL names something real: a cut-off text would reach it.
  write_text(dir / "notes.txt", "line one\n");
  fs::create_directory(dir / "down");

  TestProgram program(QUELT_DATA_EXECUTABLE);
  program.start();
  const std::string id = program.call_ok("add_profile", {{"profile", gateway_profile_json("Gateway")}}).at("id");
  ASSERT_EQ(program.call_ok("create_bucket", {{"bucketName", bucket}, {"region", env->region}, {"expectedProfileId", id}}),
            nullptr);
  const std::string key = "docs/notes.txt";
  const Json upload = {{"bucketName", bucket}, {"key", key}, {"localPath", (dir / "notes.txt").string()},
                       {"expectedProfileId", id}};
  ASSERT_EQ(program.call_ok("put_object", upload), nullptr);

  const Json object = {{"bucketName", bucket}, {"key", key}, {"expectedProfileId", id}};
  const auto with = [](Json args, const Json& changes) {
    args.update(changes);
    return args;
  };
  const std::string nul_key = key + "\0.old"s;
  struct Case {
    const char* command;
    Json args;
    std::string_view refusal;
  };
  const Case cases[] = {
      {"put_object", with(upload, {{"localPath", (dir / "notes.txt").string() + "\0.secret"s}, {"key", "docs/new"}}),
       kPathRefusal},
      {"put_object", with(upload, {{"key", "docs/new\0x"s}}), kKeyRefusal},
      {"get_object", with(object, {{"localPath", (dir / "down").string() + "\0/elsewhere/notes.txt"s}}), kPathRefusal},
      {"get_object", with(object, {{"localPath", (dir / "down/notes.txt").string() + "\0.txt"s}}), kPathRefusal},
      {"get_object", with(object, {{"key", nul_key}, {"localPath", (dir / "down/x.txt").string()}}), kKeyRefusal},
      {"delete_object", with(object, {{"key", nul_key}}), kKeyRefusal},
      {"delete_objects", with(object, {{"keys", {key, nul_key}}}), kKeyRefusal},
      {"get_object_metadata", with(object, {{"key", nul_key}}), kKeyRefusal},
      {"get_object_content", with(object, {{"key", nul_key}}), kKeyRefusal},
      {"put_object_content", with(object, {{"key", nul_key}, {"content", "new"}, {"expectedEtag", "\"x\""}}),
       kKeyRefusal},
      {"get_presigned_url", with(object, {{"key", nul_key}, {"expiresIn", 60}}), kKeyRefusal},
      {"get_object_permissions", with(object, {{"key", nul_key}, {"isFolder", false}}), kKeyRefusal},
      {"set_object_permissions", with(object, {{"key", nul_key}, {"isFolder", false}, {"cannedAcl", "private"}}),
       kKeyRefusal},
      {"set_object_content_type", with(object, {{"key", nul_key}, {"contentType", "text/plain"}}), kKeyRefusal},
      {"copy_object",
       {{"sourceBucket", bucket}, {"sourceKey", key}, {"destinationBucket", bucket}, {"destinationKey", "copy\0x"s},
        {"expectedProfileId", id}},
       kKeyRefusal},
      {"move_object",
       {{"sourceBucket", bucket}, {"sourceKey", nul_key}, {"destinationBucket", bucket}, {"destinationKey", "moved"},
        {"expectedProfileId", id}},
       kKeyRefusal},
      {"list_objects", {{"bucketName", bucket}, {"prefix", "docs/\0"s}, {"expectedProfileId", id}}, kPrefixRefusal},
      {"search_objects", {{"bucketName", bucket}, {"prefix", "docs\0/"s}, {"query", "notes"}, {"expectedProfileId", id}},
       kPrefixRefusal},
      {"queue_upload", with(upload, {{"localPath", (dir / "notes.txt").string() + "\0.secret"s}, {"totalBytes", 0}}),
       kPathRefusal},
      {"queue_upload", with(upload, {{"key", "docs/new\0x"s}, {"totalBytes", 0}}), kKeyRefusal},
      {"queue_download", with(object, {{"localPath", (dir / "down/notes.txt").string() + "\0.txt"s}, {"totalBytes", 9}}),
       kPathRefusal},
      {"queue_download", with(object, {{"key", nul_key}, {"localPath", (dir / "down/x.txt").string()}, {"totalBytes", 9}}),
       kKeyRefusal},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(program.call(c.command, c.args).error(), c.refusal) << c.command << " " << c.args.dump();
  }

  EXPECT_EQ(program.call_ok("list_transfers"), Json::array()) << "a refused transfer was queued";

  // The bucket holds the one object as it was, and the download folder is empty.
  auto client = s3::S3Client::create({env->endpoint, env->region, true, env->main_user});
  ASSERT_TRUE(client) << client.error().detailed_text();
  const auto listed = s3::list_folder_objects(**client, bucket, "");
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 1U);
  EXPECT_EQ(listed->front().key, key);
  EXPECT_EQ(listed->front().size, 9);
  EXPECT_TRUE(fs::is_empty(dir / "down"));
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

}  // namespace
}  // namespace quelt::testing

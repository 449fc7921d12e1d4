// `get_object` and `put_object` through the real program's command channel: the profile guard,
// one object up and down, the refusals of both sides to replace what is there.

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

// The steps build on one another: the profile added midway unlocks the later calls, the object put
// first is the one fetched, and the file that download writes is what makes the second download
// fail.
TEST(TransferOpsThroughTheChannel, OneObjectUpAndDown) {
  std::optional<S3Env> env;
  QUELT_LOAD_S3_ENV(env);
  // Only the name is settled here; create_bucket below makes the bucket. Being declared before the
  // program, the cleanup is destroyed after it.
  BucketCleanup cleanup{*env, unique_bucket_name("xchan")};
  const std::string& bucket = cleanup.bucket;
  TempDir dir;
  write_text(dir / "notes.txt", "line one\nline two\n");

  TestProgram program(QUELT_DATA_EXECUTABLE);
  program.start();
  // No profile exists yet, and neither the bucket nor the local file does. Both commands name the
  // profile alone, so the guard runs before either of the others is looked at.
  const Json early = {
      {"bucketName", bucket}, {"key", "k"}, {"localPath", (dir / "x").string()}, {"expectedProfileId", "none"}};
  EXPECT_EQ(program.call("get_object", early).error(), "Profile not found: No active profile");
  EXPECT_EQ(program.call("put_object", early).error(), "Profile not found: No active profile");

  // No separate activation follows, so adding this first profile also makes it the active one. Its
  // id is what later calls must send as expectedProfileId.
  const std::string id = program.call_ok("add_profile", {{"profile", gateway_profile_json("Gateway")}}).at("id");
  ASSERT_EQ(
      program.call_ok("create_bucket", {{"bucketName", bucket}, {"region", env->region}, {"expectedProfileId", id}}),
      nullptr);

  // The arguments start with a wrong id that is then replaced in place, so the refusal and the
  // success differ in nothing else.
  Json upload = {{"bucketName", bucket},
                 {"bucketRegion", env->region},
                 {"key", "docs/notes.txt"},
                 {"localPath", (dir / "notes.txt").string()},
                 {"expectedProfileId", "another"}};
  EXPECT_EQ(program.call("put_object", upload).error(),
            "Configuration error: The active profile changed. Copy or select the items again.");
  upload["expectedProfileId"] = id;
  EXPECT_EQ(program.call_ok("put_object", upload), nullptr);
  // The same call a second time finds the key taken. Just the start of the text is compared,
  // because the rest comes from the service.
  const auto refused = program.call("put_object", upload).error();
  EXPECT_TRUE(refused.starts_with("S3 error: service error")) << refused;
  // Without localPath the put needs no file. bucketRegion is left out as well, and is accepted
  // missing here just as it is accepted null in the download.
  EXPECT_EQ(program.call_ok("put_object", {{"bucketName", bucket}, {"key", "docs/empty/"}, {"expectedProfileId", id}}),
            nullptr);

  Json download = {{"bucketName", bucket},
                   {"bucketRegion", nullptr},
                   {"key", "docs/notes.txt"},
                   {"localPath", (dir / "down/notes.txt").string()},
                   {"expectedProfileId", id}};
  // The folder has to exist before the download, which does not create missing parents.
  fs::create_directory(dir / "down");
  EXPECT_EQ(program.call_ok("get_object", download), nullptr);
  EXPECT_EQ(read_text(dir / "down/notes.txt"), "line one\nline two\n");
  EXPECT_EQ(program.call("get_object", download).error(), "IO error: The download destination already exists");
  // get_object cannot do without localPath, unlike put_object above, and the refusal names the
  // missing key.
  download.erase("localPath");
  EXPECT_EQ(program.call("get_object", download).error(), "command get_object missing required key localPath");
  std::vector<std::string> names;
  // One success and two refusals leave exactly the one file, so no temporary file stays behind.
  for (const auto& e : fs::directory_iterator(dir / "down")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"notes.txt"});
}

// The queueing commands look at a path's ".." first, then at the profile, then at the path itself.
TEST(TransferOpsThroughTheChannel, QueueingChecksTheParentFolderThenTheProfileThenThePath) {
  std::optional<S3Env> env;
  QUELT_LOAD_S3_ENV(env);
  TestProgram program(QUELT_DATA_EXECUTABLE);
  program.start();
  // Reads the error straight away, so it suits only calls that must fail. The bucket name is made
  // up, which is fine because the calls are refused before any transfer is queued.
  const auto queue = [&](const std::string& command, const std::string& path, const std::string& profile) {
    Json args = {{"bucketName", "bucket"}, {"bucketRegion", nullptr}, {"key", "docs/notes.txt"},
                 {"localPath", path},      {"totalBytes", 0},         {"expectedProfileId", profile}};
    if (command == "queue_download") args["overwrite"] = nullptr;
    return program.call(command, args).error();
  };
  for (const std::string command : {"queue_upload", "queue_download"}) {
    SCOPED_TRACE(command);
    // Here both the path and the profile are bad, and the path is reported: the ".." check comes
    // first.
    EXPECT_EQ(queue(command, "../notes.txt", "none"), "IO error: Invalid path: contains parent directory reference");
    // A relative path is bad too, yet the profile is reported, so the remaining path checks come
    // after it.
    EXPECT_EQ(queue(command, "notes.txt", "none"), "Configuration error: No active profile");
    EXPECT_EQ(queue(command, "down/notes.txt", "none"), "Configuration error: No active profile");
  }
  const std::string id = program.call_ok("add_profile", {{"profile", gateway_profile_json("Gateway")}}).at("id");
  // With a matching profile the path itself is judged, and the two commands word it differently:
  // an upload wants an absolute path, a download a directory, even when the relative path has a
  // folder part.
  EXPECT_EQ(queue("queue_upload", "notes.txt", id), "IO error: Invalid path: not an absolute path");
  EXPECT_EQ(queue("queue_download", "notes.txt", id), "IO error: Choose a download directory");
  EXPECT_EQ(queue("queue_download", "down/notes.txt", id), "IO error: Choose a download directory");
  // The refused calls left no entry in the transfer list.
  EXPECT_EQ(program.call_ok("list_transfers"), Json::array());
}

}  // namespace
}  // namespace quelt::testing

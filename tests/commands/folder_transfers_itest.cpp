// Folder transfers and folder sync through the real program's channel against the real gateway:
// a nested folder with Unicode names up and down again byte for byte (a name that is not text
// and a symbolic link refused first), and a sync preview with every classification, then its
// apply, checked with Debian's awscli.

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "commands/copy_gateway.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"

namespace quelt::testing {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Queues folder uploads, downloads and syncs through the program's channel, polls until the jobs
// end, and compares the outcome with local trees and awscli's answers. wait_all looks at the
// program's whole transfer list, so finished jobs are cleared before another batch is waited for.
// The profile id returned by add_profile goes into each later request. The hex MD5 computed here
// is what the ETag of an object uploaded in one piece should equal, which tells apart contents of
// the same length.
std::string md5_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Every file below `root` by its path below it, with its bytes.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Directories are left out, so an empty folder that was never transferred does not make two
    // trees differ.
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = read_text(e.path());
  }
  return out;
}

class FolderChannel : public GatewayBuckets {
 protected:
  void SetUp() override { QUELT_CONNECT_GATEWAY(); }

  std::string start(TestProgram& program) const {
    program.start();
    return program.call_ok("add_profile", {{"profile", gateway_profile_json("Gateway")}}).at("id");
  }

  /// Waits until every job has finished; answers their statuses by key.
  static std::map<std::string, Json> wait_all(const TestProgram& program, std::size_t expected) {
    // The deadline covers the whole batch, not each job.
    const auto deadline = std::chrono::steady_clock::now() + 180s;
    std::map<std::string, Json> statuses;
    while (std::chrono::steady_clock::now() < deadline) {
      // Each round starts afresh, so the answer reflects a single snapshot of the list.
      statuses.clear();
      const auto jobs = program.call_ok("list_transfers");
      // Without the count, a list that is still empty or short would pass as finished.
      bool done = jobs.size() >= expected;
      for (const auto& job : jobs) {
        const auto& s = job["status"];
        // Any other status ends the wait, failures included, so callers must check the statuses
        // themselves.
        if (s == "Pending" || s == "InProgress") done = false;
        // The map is keyed by object key, so two jobs for the same key would show as one.
        statuses[job["key"]] = s;
      }
      if (done) return statuses;
      std::this_thread::sleep_for(100ms);
    }
    // After a timeout the last snapshot is still returned, and a caller's at() may then throw for
    // a missing key.
    ADD_FAILURE() << "jobs did not finish";
    return statuses;
  }

  Json folder_args(const std::string& bucket, const std::string& prefix, const fs::path& local,
                   const std::string& profile) const {
    return {{"bucketName", bucket}, {"bucketRegion", env_->region}, {"prefix", prefix},
            {"localPath", local.string()}, {"expectedProfileId", profile}};
  }

  /// An object of `size` bytes whose ETag is that of a one-part multipart upload.
  void put_multipart(const std::string& bucket, const std::string& key, const std::string& body) const {
    // An upload completed from parts gets an ETag that is not the plain MD5 of the body. The sync
    // test needs such an object, whose content cannot be confirmed by comparing hashes.
    auto created = s3_->create_multipart_upload({bucket, key, {}, std::nullopt, std::nullopt, {}, std::nullopt});
    ASSERT_TRUE(created) << created.error().detailed_text();
    s3::UploadPartRequest part;
    part.bucket = bucket;
    part.key = key;
    part.upload_id = created->upload_id.value_or("");
    part.part_number = 1;
    part.body = std::make_shared<net::MemoryBody>(body);
    auto sent = s3_->upload_part(part);
    ASSERT_TRUE(sent) << sent.error().detailed_text();
    s3::CompleteMultipartUploadRequest complete;
    complete.bucket = bucket;
    complete.key = key;
    complete.upload_id = part.upload_id;
    // Completion must name the part by the number it was sent under and the ETag the gateway
    // returned for it.
    complete.parts = {{1, sent->etag.value_or("")}};
    auto done = s3_->complete_multipart_upload(complete);
    ASSERT_TRUE(done) << done.error().detailed_text();
  }
};

TEST_F(FolderChannel, ANestedUnicodeFolderGoesUpAndComesBackByteForByte) {
  const auto bucket = make_bucket("folders");
  TempDir dir;
  const fs::path root = dir / "Fotos \u00dcn\u00efc\u00f8d\u00e9";
  fs::create_directories(root / "2024/\u00e9t\u00e9");
  // These folders hold no files and produce no job, so the upload counts four files.
  fs::create_directories(root / "empty/deeper");
  write_text(root / "top.txt", "top\n");
  // The explicit length of 9 keeps the leading NUL, which would otherwise end the string: three
  // control bytes and the six letters of "binary".
  write_text(root / "2024/\u00e9t\u00e9/\u2603 snow.bin", std::string("\0\1\2binary", 9));
  write_text(root / "2024/\u65e5\u672c.txt", std::string(70'000, 'j'));
  write_text(root / "2024/zero", "");

  TestProgram program(QUELT_DATA_EXECUTABLE);
  const auto profile = start(program);
  auto upload = folder_args(bucket, "in/", root, profile);

  // A lone 0xE9 byte is not valid UTF-8. The error text shows U+FFFD in its place, so the expected
  // message is put together by hand instead of from this path.
  const fs::path bad = root / "2024" / std::string("latin1-\xe9.txt");
  write_text(bad, "x");
  EXPECT_EQ(program.call("queue_folder_upload", upload).error(),
            "IO error: Filename is not valid Unicode: " + (root / "2024").string() + "/latin1-\uFFFD.txt");
  fs::remove(bad);
  // The link is refused although its target lies inside the same folder. It has to be removed
  // again before the upload that should succeed.
  fs::create_symlink(root / "top.txt", root / "2024/link");
  EXPECT_EQ(program.call("queue_folder_upload", upload).error(),
            "IO error: Folder upload contains a symbolic link: " + (root / "2024/link").string() +
                ". Select its target explicitly instead.");
  fs::remove(root / "2024/link");
  EXPECT_TRUE(program.call_ok("list_transfers").empty());  // nothing was queued by the refusals

  EXPECT_EQ(program.call_ok("queue_folder_upload", upload), 4);
  const auto up = wait_all(program, 4);
  // The local folder's own name becomes part of the keys, below the chosen prefix "in/".
  const std::string base = "in/Fotos \u00dcn\u00efc\u00f8d\u00e9/";
  for (const auto& key : {"top.txt", "2024/\u00e9t\u00e9/\u2603 snow.bin", "2024/\u65e5\u672c.txt", "2024/zero"}) {
    EXPECT_EQ(up.at(base + key), "Completed") << key;
  }
  const auto jobs = program.call_ok("list_transfers");
  for (const auto& job : jobs) {
    // One request forms one group, so every job must carry the same group id as the first.
    EXPECT_EQ(job["parent_group_id"], jobs[0]["parent_group_id"]);
    EXPECT_EQ(job["group_name"], "s3://" + bucket + "/in/");
  }
  // The list must be empty before the download is queued, or wait_all would count the four
  // finished uploads as its jobs.
  EXPECT_EQ(program.call_ok("clear_completed_transfers"), 4);

  // A folder marker is not recreated and the objects come back below the chosen folder.
  put(bucket, base + "marker/", "");
  fs::create_directory(dir / "down");
  const fs::path copy = dir / "down/copy";
  // Five objects lie below the prefix now, but the marker yields no job, so the answer is still 4.
  EXPECT_EQ(program.call_ok("queue_folder_download", folder_args(bucket, base, copy, profile)), 4);
  const auto down = wait_all(program, 4);
  for (const auto& [key, status] : down) EXPECT_EQ(status, "Completed") << key;
  EXPECT_EQ(tree(copy), tree(root));
  EXPECT_FALSE(fs::exists(copy / "marker"));

  // Existing files are never replaced: those jobs fail, the request still queues every file.
  EXPECT_EQ(program.call_ok("clear_completed_transfers"), 4);
  // Only top.txt is missing locally now, so its job can complete while the others meet existing
  // files.
  fs::remove(copy / "top.txt");
  EXPECT_EQ(program.call_ok("queue_folder_download", folder_args(bucket, base, copy, profile)), 4);
  const auto again = wait_all(program, 4);
  EXPECT_EQ(again.at(base + "top.txt"), "Completed");
  // An object in place of a plain status name is a failure with its details.
  EXPECT_TRUE(again.at(base + "2024/zero").is_object()) << again.at(base + "2024/zero").dump();

  // A key that cannot be a local name refuses the whole download.
  put(bucket, "odd/a/CON.txt", "x");
  put(bucket, "odd/b.txt", "x");
  EXPECT_EQ(program.call("queue_folder_download", folder_args(bucket, "odd/", dir / "down/odd", profile)).error(),
            "IO error: Invalid object key for folder download: 'a/CON.txt'");
  // Without the final "/" the prefix "odd" is cut from "odd/a/CON.txt" as it stands, leaving a
  // name that starts with "/".
  EXPECT_EQ(program.call("queue_folder_download", folder_args(bucket, "odd", dir / "down/odd", profile)).error(),
            "IO error: Invalid object key for folder download: '/a/CON.txt'");
  // odd/b.txt would be a valid name, yet it is not fetched either.
  EXPECT_FALSE(fs::exists(dir / "down/odd"));
}

TEST_F(FolderChannel, ASyncPreviewClassifiesEveryFileAndItsApplyQueuesExactlyThat) {
  const auto bucket = make_bucket("sync");
  TempDir dir;
  fs::create_directories(dir / "src/sub");
  write_text(dir / "src/new.txt", "brand new");
  write_text(dir / "src/sub/changed.txt", "local version");
  write_text(dir / "src/unverified.txt", "same size!");
  write_text(dir / "src/unchanged.txt", "identical");
  write_text(dir / "src/skip.log", "log");
  put(bucket, "dst/sub/changed.txt", "remote version that is longer");
  // "other byte" and the local "same size!" both have 10 bytes, so size cannot separate them, and
  // the multipart ETag gives no MD5 to compare. That makes the file Unverified.
  put_multipart(bucket, "dst/unverified.txt", "other byte");
  put(bucket, "dst/unchanged.txt", "identical");
  put(bucket, "dst/skip.log", "log");
  put(bucket, "dst/remote-only.txt", "kept");
  put(bucket, "dst/folder/", "");

  TestProgram program(QUELT_DATA_EXECUTABLE);
  Json args = {{"localPath", (dir / "src").string()}, {"bucketName", bucket}, {"bucketRegion", env_->region},
               {"prefix", "dst/"}, {"expectedProfileId", "none"}, {"options", {{"exclude", {"*.log"}}}}};
  program.start();
  EXPECT_EQ(program.call("preview_folder_sync", args).error(), "Configuration error: Select a profile");
  const std::string profile = program.call_ok("add_profile", {{"profile", gateway_profile_json("Gateway")}}).at("id");
  args["expectedProfileId"] = profile;
  // Without its final "/", "dst" is refused as a destination; the slash is put back before the
  // real preview.
  args["prefix"] = "dst";
  EXPECT_EQ(program.call("preview_folder_sync", args).error(),
            "Configuration error: Sync destination must be a folder prefix");
  args["prefix"] = "dst/";

  const auto preview = program.call_ok("preview_folder_sync", args);
  std::map<std::string, std::string> actions;
  for (const auto& e : preview["entries"]) actions[e["key"]] = e["action"];
  EXPECT_EQ(actions, (std::map<std::string, std::string>{{"dst/new.txt", "New"},
                                                         {"dst/skip.log", "Filtered"},
                                                         {"dst/sub/changed.txt", "Changed"},
                                                         {"dst/unchanged.txt", "Unchanged"},
                                                         {"dst/unverified.txt", "Unverified"}}));
  EXPECT_EQ(preview["new_files"], 1);
  EXPECT_EQ(preview["changed_files"], 1);
  EXPECT_EQ(preview["unverified_files"], 1);
  EXPECT_EQ(preview["unchanged_files"], 1);
  EXPECT_EQ(preview["filtered_files"], 1);
  EXPECT_EQ(preview["skipped_files"], 0);
  EXPECT_EQ(preview["remote_only_files"], 1);  // the folder marker is not counted
  // new.txt has 9 bytes, changed.txt 13 and unverified.txt 10. Unchanged and filtered files add
  // nothing.
  EXPECT_EQ(preview["upload_bytes"], 9 + 13 + 10);

  Json skipping = args;
  // This replaces the options as a whole, so the *.log exclusion is gone and skip.log joins the
  // other three existing files as skipped.
  skipping["options"] = {{"skip_existing", true}};
  const auto skipped = program.call_ok("preview_folder_sync", skipping);
  EXPECT_EQ(skipped["skipped_files"], 4);
  EXPECT_EQ(skipped["new_files"], 1);

  // The plan comes from the first preview; the skipping preview made since then does not
  // invalidate it.
  const std::string plan = preview["id"];
  Json start = {{"planId", plan}, {"replaceExisting", false}, {"expectedProfileId", profile}};
  // The plan would overwrite existing objects, so it needs consent. This refusal does not use the
  // plan up, as the next start succeeds with it.
  EXPECT_EQ(program.call("start_folder_sync", start).error(),
            "Configuration error: Confirm replacement of existing objects before syncing.");
  start["replaceExisting"] = true;
  // New, changed and unverified files are queued, one each. The start consumes the plan, so the
  // same request is then refused.
  EXPECT_EQ(program.call_ok("start_folder_sync", start), 3);
  EXPECT_EQ(program.call("start_folder_sync", start).error(),
            "Configuration error: Preview expired or was already used. Preview again.");
  const auto statuses = wait_all(program, 3);
  for (const auto& [key, status] : statuses) EXPECT_EQ(status, "Completed") << key << " " << status.dump();
  for (const auto& [key, body] : std::map<std::string, std::string>{{"dst/new.txt", "brand new"},
                                                                   {"dst/sub/changed.txt", "local version"},
                                                                   {"dst/unverified.txt", "same size!"}}) {
    const auto head = aws_head(bucket, key);
    // A match also shows that unverified.txt was really overwritten, since its former multipart
    // ETag could not equal this MD5.
    EXPECT_EQ(head.value("ETag", ""), "\"" + md5_hex(body) + "\"") << key;
  }
  // The sync deletes nothing: the 4 bytes of "kept" are still there.
  EXPECT_EQ(aws_head(bucket, "dst/remote-only.txt").value("ContentLength", 0), 4);

  // An object replaced by someone else after the preview: that job fails, nothing is written.
  write_text(dir / "src/unchanged.txt", "identicaX");
  const auto second = program.call_ok("preview_folder_sync", args);
  // "identicaX" is as long as "identical", so the change shows in the content only. The other
  // files match the bucket after the first sync, which leaves one job.
  EXPECT_EQ(second["changed_files"], 1);
  // This write must fall between preview and start. "meanwhile" also has 9 bytes, so the conflict
  // cannot be noticed by size.
  put(bucket, "dst/unchanged.txt", "meanwhile");
  // Clearing the three finished jobs lets wait_all below see the new one alone.
  EXPECT_EQ(program.call_ok("clear_completed_transfers"), 3);
  EXPECT_EQ(program.call_ok("start_folder_sync",
                            {{"planId", second["id"]}, {"replaceExisting", true}, {"expectedProfileId", profile}}),
            1);
  const auto failed = wait_all(program, 1).at("dst/unchanged.txt");
  ASSERT_TRUE(failed.is_object()) << failed.dump();
  EXPECT_NE(failed.dump().find("Destination changed since preview. Preview again."), std::string::npos) << failed.dump();
  EXPECT_EQ(aws_head(bucket, "dst/unchanged.txt").value("ETag", ""), "\"" + md5_hex("meanwhile") + "\"");
}

}  // namespace
}  // namespace quelt::testing

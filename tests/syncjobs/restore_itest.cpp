// Restores from a versioned bucket of the gateway through the real program's channel: now and as
// the files were at a point in time, into a folder of this computer and into another prefix of
// the same bucket; the refusals that record nothing (a point in time from a bucket without
// versions among them); a restore that finds no file says so; a cancel that leaves no engine
// behind; and no secret on any command line while the engine runs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "commands/copy_gateway.hpp"
#include "records/time_text.hpp"
#include "base/uuid.hpp"
#include "support/proc_stats.hpp"
#include "support/program.hpp"
#include "syncjobs/copy_step_fixture.hpp"

namespace quelt::syncjobs {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::TestProgram;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr std::chrono::seconds kRestoreWait{240};

class RestoreChannel : public testing::GatewayBuckets {
 protected:
  void SetUp() override {
    QUELT_CONNECT_GATEWAY();
    bucket_ = make_bucket("restore");
    ASSERT_TRUE(s3_->put_bucket_versioning(bucket_, "Enabled").has_value());
    program_.emplace(QUELT_DATA_EXECUTABLE);
    program_->start();
    profile_id_ = program_->call_ok("add_profile", {{"profile", testing::gateway_profile_json("Main")}}).at("id");
  }

  Json request(const std::string& prefix, Json target, std::optional<std::string> at = std::nullopt) const {
    Json r = {{"profile_id", profile_id_}, {"bucket", bucket_}, {"prefix", prefix}, {"target", std::move(target)}};
    if (at) r["at"] = *at;
    return {{"request", r}};
  }
  static Json local(const fs::path& folder) { return {{"kind", "local"}, {"path", folder.string()}}; }

  // The restore's record once it is no longer running.
  Json wait_finished(const std::string& run_id) const {
    const auto until = std::chrono::steady_clock::now() + kRestoreWait;
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& record : program_->call_ok("sync_list_history", Json::object())) {
        if (record.at("id") == run_id && record.at("status") != "running") return record;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "restore " << run_id << " did not finish";
    return nullptr;
  }

  std::string bucket_;
  std::string profile_id_;
  std::optional<TestProgram> program_;
  testing::TempDir dir_;
};

TEST_F(RestoreChannel, RestoresNowAndAsTheFilesWereAtATime) {
  put(bucket_, "docs/a.txt", "alpha, first");
  put(bucket_, "docs/sub/b.txt", "beta, first");
  put(bucket_, "other/c.txt", "not restored");
  // A point in time after the first versions and before the second ones, in another offset.
  const auto between = std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::now()) +
                       std::chrono::seconds(1);
  std::this_thread::sleep_until(between + std::chrono::seconds(1));
  put(bucket_, "docs/a.txt", "alpha, second version");
  put(bucket_, "docs/sub/b.txt", "beta, second version");
  const std::string at_text = records::format_rfc3339(between);
  const std::string at_offset = records::format_rfc3339(between + std::chrono::hours(2));
  ASSERT_TRUE(at_offset.ends_with("Z"));
  const std::string at_plus_two = at_offset.substr(0, at_offset.size() - 1) + "+02:00";

  const fs::path into = dir_ / "restored";
  fs::create_directories(into);
  const std::string now_id = program_->call_ok("sync_restore", request("docs/", local(into)));
  EXPECT_TRUE(is_uuid_v4_text(now_id)) << now_id;
  auto now = wait_finished(now_id);
  EXPECT_EQ(now.at("status"), "completed") << now.dump();
  EXPECT_EQ(now.at("message"), "Copied 2 files (41 B).");
  EXPECT_EQ(now.at("name"), fmt::format("Restore {}/docs/", bucket_));
  EXPECT_EQ(now.at("trigger"), "restore");
  EXPECT_EQ(now.at("job_id"), nullptr);
  EXPECT_EQ(now.at("copied_files"), 2);
  EXPECT_EQ(now.at("copied_bytes"), 41);
  EXPECT_EQ(testing::tree_hashes(into), (std::map<std::string, std::string>{
                                            {"a.txt", testing::sha256_hex("alpha, second version")},
                                            {"sub/b.txt", testing::sha256_hex("beta, second version")}}));

  // The same folder as it was: the newer files go to the archive.
  const std::string then_id = program_->call_ok("sync_restore", request("docs/", local(into), at_plus_two));
  auto then = wait_finished(then_id);
  EXPECT_EQ(then.at("status"), "completed") << then.dump();
  EXPECT_EQ(then.at("message"), fmt::format("Copied 2 files (23 B) as they were at {}. 2 existing file(s) it replaced "
                                            "were kept in .quelt-archive.",
                                            at_text));
  EXPECT_EQ(then.at("name"), fmt::format("Restore {}/docs/ at {}", bucket_, at_text));
  EXPECT_EQ(then.at("archived_files"), 2);
  EXPECT_EQ(testing::tree_hashes(into), (std::map<std::string, std::string>{
                                            {"a.txt", testing::sha256_hex("alpha, first")},
                                            {"sub/b.txt", testing::sha256_hex("beta, first")}}));
  const auto archived = testing::tree_hashes(into, false);
  EXPECT_EQ(std::ranges::count_if(archived, [](const auto& e) { return e.first.starts_with(".quelt-archive/"); }), 2);

  // Into another prefix of the same bucket, as it was: the bucket is written, the source is not.
  const std::string copy_id = program_->call_ok(
      "sync_restore",
      request("docs/", {{"kind", "storage"}, {"profile_id", profile_id_}, {"bucket", bucket_}, {"prefix", "old/"}},
              at_text));
  auto copied = wait_finished(copy_id);
  EXPECT_EQ(copied.at("status"), "completed") << copied.dump();
  EXPECT_EQ(keys(bucket_, "old/"), (std::vector<std::string>{"old/a.txt", "old/sub/b.txt"}));
  EXPECT_EQ(aws_head(bucket_, "old/a.txt").at("ContentLength"), 12);

  // The history holds one record per restore, none of them running.
  std::size_t restores = 0;
  for (const auto& record : program_->call_ok("sync_list_history", Json::object())) {
    if (record.at("trigger") == "restore") ++restores;
  }
  EXPECT_EQ(restores, 3u);
}

TEST_F(RestoreChannel, RefusalsRecordNothing) {
  const fs::path into = dir_ / "into";
  fs::create_directories(into);
  const Json same_bucket = {{"kind", "storage"}, {"profile_id", profile_id_}, {"bucket", bucket_}};
  const auto storage = [&](const std::string& prefix) {
    Json place = same_bucket;
    place["prefix"] = prefix;
    return place;
  };
  const std::vector<std::pair<Json, std::string>> refused = {
      {request("photos", local(into)), "Choose a bucket and folder to restore."},
      {request("docs/", local(into), "yesterday"), "Choose a valid date and time."},
      {request("docs/", local(dir_ / "unplugged")),
       fmt::format("Folder {} is not available. Connect the drive or choose another folder.",
                   (dir_ / "unplugged").string())},
      {request("a/", storage("a/b/")), "Restore into another folder than the one restored."},
      {request("a/", storage("a/")), "Restore into another folder than the one restored."},
      {request("a/b/", storage("a/")), "Restore into another folder than the one restored."},
      {request("", storage("b/")), "Restore into another folder than the one restored."},
      {request("docs/", {{"kind", "connection"}, {"connection_id", "gone"}, {"path", "x"}}),
       "Connection not found. It may have been deleted."},
      // A target that is no absolute path never reaches the engine, where it could read as an option.
      {request("docs/", {{"kind", "local"}, {"path", "--checksum"}}), "Choose a folder on this computer to restore into."},
      {request("docs/", {{"kind", "storage"}, {"profile_id", profile_id_}, {"bucket", "a:b"}, {"prefix", "x/"}}),
       "The bucket to restore into has a name that S3 does not allow: use 3 to 255 letters, digits, dots, hyphens or "
       "underscores, beginning and ending with a letter or digit."},
      {{{"request", {{"profile_id", profile_id_}, {"bucket", "a/b"}, {"prefix", ""}, {"target", local(into)}}}},
       "The bucket to restore has a name that S3 does not allow: use 3 to 255 letters, digits, dots, hyphens or "
       "underscores, beginning and ending with a letter or digit."},
  };
  for (const auto& [args, message] : refused) EXPECT_EQ(program_->call("sync_restore", args).error(), message) << args;
  EXPECT_EQ(program_->call_ok("sync_list_history", Json::object()), Json::array());

  // Into b/ of the same bucket is allowed.
  put(bucket_, "a/x.txt", "x");
  auto done = wait_finished(program_->call_ok("sync_restore", request("a/", storage("b/"))));
  EXPECT_EQ(done.at("status"), "completed") << done.dump();
  EXPECT_EQ(keys(bucket_, "b/"), (std::vector<std::string>{"b/x.txt"}));
}

TEST_F(RestoreChannel, APointInTimeNeedsVersionsAndARestoreOfNothingSaysSo) {
  // A bucket that never had versioning: refused before anything starts.
  const std::string plain = make_bucket("plain");
  put(plain, "docs/a.txt", "alpha");
  const fs::path into = dir_ / "into";
  fs::create_directories(into);
  Json args = request("docs/", local(into), "2026-01-01T00:00:00Z");
  args["request"]["bucket"] = plain;
  EXPECT_EQ(program_->call("sync_restore", args).error(),
            "The bucket " + plain +
                " keeps no earlier versions of its files (its versioning is off), so it cannot be restored as it was "
                "at a point in time. Restore the current files instead.");
  EXPECT_EQ(program_->call_ok("sync_list_history", Json::object()), Json::array());

  // A folder that holds nothing, now and at a time before its first file.
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::this_thread::sleep_until(before + std::chrono::seconds(2));
  put(bucket_, "docs/a.txt", "alpha");
  auto empty = wait_finished(program_->call_ok("sync_restore", request("nothing/", local(into))));
  EXPECT_EQ(empty.at("status"), "warning") << empty.dump();
  EXPECT_EQ(empty.at("message"), fmt::format("Nothing was restored: {}/nothing/ holds no file.", bucket_));
  const std::string at = records::format_rfc3339(before);
  auto early = wait_finished(program_->call_ok("sync_restore", request("docs/", local(into), at)));
  EXPECT_EQ(early.at("status"), "warning") << early.dump();
  EXPECT_EQ(early.at("message"), fmt::format("Nothing was restored: {}/docs/ held no file at {}.", bucket_, at));
  EXPECT_TRUE(testing::tree_hashes(into).empty());

  // Files that are there already as they are in the bucket: nothing to copy, and done.
  auto first = wait_finished(program_->call_ok("sync_restore", request("docs/", local(into))));
  EXPECT_EQ(first.at("message"), "Copied 1 file (5 B).");
  auto again = wait_finished(program_->call_ok("sync_restore", request("docs/", local(into))));
  EXPECT_EQ(again.at("status"), "completed") << again.dump();
  EXPECT_EQ(again.at("message"), "Copied 0 files (0 B).");
}

TEST_F(RestoreChannel, CancelKeepsWhatWasCopiedAndEndsTheEngine) {
  std::vector<std::string> names;
  for (int i = 0; i < 1500; ++i) names.push_back(fmt::format("many/f{:05}.txt", i));
  put_many(bucket_, names);
  const fs::path into = dir_ / "cancelled";
  fs::create_directories(into);
  const std::string run_id = program_->call_ok("sync_restore", request("many/", local(into)));

  // Once the engine runs: no secret on any command line, then the cancel.
  const auto until = std::chrono::steady_clock::now() + kRestoreWait;
  while (testing::processes_with_cmdline_containing(program_->data_dir().string()).empty() &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_THAT(testing::processes_with_cmdline_containing(program_->data_dir().string()), Not(IsEmpty()));
  EXPECT_THAT(testing::processes_with_cmdline_containing(env_->main_user.secret_access_key), IsEmpty());
  program_->call_ok("sync_cancel_run", {{"id", run_id}});

  auto record = wait_finished(run_id);
  EXPECT_EQ(record.at("status"), "cancelled") << record.dump();
  EXPECT_EQ(record.at("message"), "Restore cancelled. Files already copied are kept.");
  EXPECT_THAT(testing::processes_with_cmdline_containing(program_->data_dir().string()), IsEmpty());
  EXPECT_LT(testing::tree_hashes(into).size(), 1500u);
  EXPECT_EQ(program_->call("sync_cancel_run", {{"id", run_id}}).error(), "This run has already finished.");
  EXPECT_EQ(program_->output().find(env_->main_user.secret_access_key), std::string::npos);
}

}  // namespace
}  // namespace quelt::syncjobs

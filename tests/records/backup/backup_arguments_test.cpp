#include "records/backup/backup_arguments.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quelt::records::backup {
namespace {

TEST(SnapshotRestoreRequestArgument, ReadsWithAndWithoutRoot) {
  const SnapshotRestoreRequest whole{"r", "s", std::nullopt, "x"};
  const std::vector<std::string> same = {
      R"({"repository_id":"r","snapshot_id":"s","target":"x"})",
      R"({"repository_id":"r","snapshot_id":"s","root":null,"target":"x","more":[1]})",
      R"(["r","s",null,"x"])",
  };
  for (const auto& text : same) EXPECT_EQ(read_value<SnapshotRestoreRequest>(Json::parse(text)), whole) << text;
  EXPECT_EQ(read_value<SnapshotRestoreRequest>(Json::parse(R"(["r","s","/home"])")).error(),
            "invalid length 3, expected struct SnapshotRestoreRequest with 4 elements");
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"repository_id":"r","snapshot_id":"s"})", "missing field `target`"},
      {R"(["r","s"])", "invalid length 3, expected struct SnapshotRestoreRequest with 4 elements"},
      {R"({"repository_id":"r","snapshot_id":"s","root":5,"target":"x"})",
       "invalid type: integer `5`, expected a string"},
  };
  for (const auto& [text, error] : refused) {
    EXPECT_EQ(read_value<SnapshotRestoreRequest>(Json::parse(text)).error(), error) << text;
  }
}

TEST(ProgressPayloads, CompactWithNullsAndFloatForms) {
  SyncProgress progress{"job-1", "run-1", "Copying", 10, 20, 1, 2, 1536.0};
  EXPECT_EQ(*write_compact(progress),
            R"({"job_id":"job-1","run_id":"run-1","phase":"Copying","bytes":10,"total_bytes":20,"transfers":1,)"
            R"("total_transfers":2,"speed":1536.0})");
  progress.job_id.reset();
  progress.speed = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(*write_compact(progress),
            R"({"job_id":null,"run_id":"run-1","phase":"Copying","bytes":10,"total_bytes":20,"transfers":1,)"
            R"("total_transfers":2,"speed":null})");
  EXPECT_EQ(*write_compact(RunProgress{"run-2", std::nullopt, std::nullopt}),
            R"({"run_id":"run-2","target_id":null,"progress":null})");
  EXPECT_TRUE(write_compact(SyncProgress{"j", "r", "Verifying", 0, 0, 0, 0, 0.0})->ends_with(R"(,"speed":0.0})"));
}

TEST(EngineAnswers, StatusAndBucketProtection) {
  EXPECT_EQ(*write_compact(EngineStatus{false, std::nullopt, "rclone not found", true, "restic 0.14.0"}),
            R"({"available":false,"version":null,"error":"rclone not found","encrypted_available":true,)"
            R"("encrypted_version":"restic 0.14.0","own_onedrive_app":false,"own_google_app":false})");
  EXPECT_EQ(*write_compact(BucketProtection{"b", "Unknown", std::nullopt}),
            R"({"bucket":"b","versioning":"Unknown","object_lock":null})");
  EXPECT_EQ(*write_compact(BucketProtection{"b", "Disabled", false}),
            R"({"bucket":"b","versioning":"Disabled","object_lock":false})");
  EXPECT_EQ(snapshot_helper_version("restic 0.14.0 compiled with go1.19.8 on linux/amd64\n"), "restic 0.14.0");
  EXPECT_EQ(file_helper_version("rclone v1.60.1-DEV\r\n- os/version: debian\n"), "rclone v1.60.1-DEV");
}

}  // namespace
}  // namespace quelt::records::backup

/*
 * Pins the JSON forms of the backup requests and results. Requests go from text through read_value
 * into a struct that is compared whole, and a restore request can then go on to
 * restore_request_refusal. Results go the other way, from a struct through write_compact into
 * text, where the order of fields, nulls and the form of numbers all count. Error texts are
 * compared word for word, so rewording one breaks a test here.
 */
#include "records/backup/backup_arguments.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "records/backup/plan_store.hpp"

namespace quelt::records::backup {
namespace {

TEST(SnapshotRestoreRequestArgument, ReadsWithAndWithoutRoot) {
  const SnapshotRestoreRequest whole{"r", "s", std::nullopt, "x"};
  // A missing root, a null root and the array form have to read as the same request, and an
  // unknown key such as "more" is ignored.
  const std::vector<std::string> same = {
      R"({"repository_id":"r","snapshot_id":"s","target":"x"})",
      R"({"repository_id":"r","snapshot_id":"s","root":null,"target":"x","more":[1]})",
      R"(["r","s",null,"x"])",
  };
  for (const auto& text : same) EXPECT_EQ(read_value<SnapshotRestoreRequest>(Json::parse(text)), whole) << text;
  // The array form goes by position: "/home" is taken as the root, and the target at index 3 is
  // what is missing.
  EXPECT_EQ(read_value<SnapshotRestoreRequest>(Json::parse(R"(["r","s","/home"])")).error(),
            "invalid length 3, expected struct SnapshotRestoreRequest with 4 elements");
  // The length in the message is the index of the missing required element, not the size of the
  // array: ["r","s"] has two elements, but the absent root is passed over and the target at index
  // 3 is reported.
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

TEST(RestoreRequestArgument, ReadsDefaultsAndRefusesBeforeARunStarts) {
  const RestoreRequest whole{"p", "b", "", std::nullopt, LocalPlace{"x"}};
  const std::vector<std::string> same = {
      R"({"profile_id":"p","bucket":"b","target":{"kind":"local","path":"x"}})",
      R"({"profile_id":"p","bucket":"b","prefix":"","at":null,"target":{"kind":"local","path":"x"},"more":1})",
      R"(["p","b","",null,{"kind":"local","path":"x"}])",
  };
  for (const auto& text : same) EXPECT_EQ(read_value<RestoreRequest>(Json::parse(text)), whole) << text;
  EXPECT_EQ(read_value<RestoreRequest>(Json::parse(R"({"profile_id":"p","bucket":"b"})")).error(),
            "missing field `target`");
  // Prefix and time may both be absent, so the first element that is truly missing is the target
  // at index 4.
  EXPECT_EQ(read_value<RestoreRequest>(Json::parse(R"(["p","b"])")).error(),
            "invalid length 4, expected struct RestoreRequest with 5 elements");

  // Reading and checking are separate steps: the one-letter bucket "b" reads well above, while
  // these rows need a name of at least three characters to be accepted. A prefix that is not empty
  // has to end in a slash, so "docs/" passes and "docs" does not. "a/b" is long enough and fails
  // for its slash.
  const std::vector<std::pair<std::string, std::optional<std::string>>> checks = {
      {R"({"profile_id":"p","bucket":"bkt","target":{"kind":"local","path":"x"}})", std::nullopt},
      {R"({"profile_id":"p","bucket":"bkt","prefix":"docs/","at":"2026-12-01T10:00:00.000Z","target":{"kind":"local","path":"x"}})",
       std::nullopt},
      {R"({"profile_id":"p","bucket":"bkt","prefix":"docs","target":{"kind":"local","path":"x"}})",
       "Choose a bucket and folder to restore."},
      {R"({"profile_id":"p","bucket":"","target":{"kind":"local","path":"x"}})", "Choose a bucket and folder to restore."},
      {R"({"profile_id":"p","bucket":"a/b","target":{"kind":"local","path":"x"}})",
       "The bucket to restore has a name that S3 does not allow: use 3 to 255 letters, digits, dots, hyphens or "
       "underscores, beginning and ending with a letter or digit."},
      {R"({"profile_id":"p","bucket":"bkt","at":"yesterday","target":{"kind":"local","path":"x"}})",
       "Choose a valid date and time."},
      // The folder check comes first.
      {R"({"profile_id":"p","bucket":"bkt","prefix":"d","at":"yesterday","target":{"kind":"local","path":"x"}})",
       "Choose a bucket and folder to restore."},
  };
  for (const auto& [text, refusal] : checks) {
    const auto request = read_value<RestoreRequest>(Json::parse(text));
    // Stops the test here, because the request is dereferenced on the next line.
    ASSERT_TRUE(request) << text << ": " << request.error();
    EXPECT_EQ(restore_request_refusal(*request), refusal) << text;
  }
}

TEST(PlanSummaryPayload, OpensWithTheStoredPlanAsTheStoreWritesIt) {
  const auto data = read_plan_store_text(
      R"({"version":1,"jobs":[{"id":"j","spec":{"name":"n","source":["local","/s"],"targets":[["a",["local","/a"],["manual"]]]},)"
      R"("enabled":false,"created_at":1,"updated_at":2}]})");
  ASSERT_TRUE(data) << data.error().text();
  ASSERT_EQ(data->jobs.size(), 1u);
  const StoredPlan& plan = data->jobs.front();
  const std::string stored = write_compact(plan).value();

  const std::string idle = write_compact(plan_summary(plan, {}, false)).value();
  // The summary is the stored object with two more members, not an object nested in another.
  // Taking the closing brace off `stored` and appending them gives the whole expected text, so any
  // difference in the plan's own fields fails too.
  EXPECT_EQ(idle, stored.substr(0, stored.size() - 1) + R"(,"running":[],"has_source_secret":false})");
  const std::string busy =
      write_compact(plan_summary(plan, {RunProgress{"r1", "a", std::nullopt}}, true)).value();
  // The idle case has covered the opening part, so just the members that changed are compared.
  EXPECT_TRUE(busy.ends_with(R"(,"running":[{"run_id":"r1","target_id":"a","progress":null}],"has_source_secret":true})"))
      << busy;
}

TEST(ProgressPayloads, CompactWithNullsAndFloatForms) {
  SyncProgress progress{"job-1", "run-1", "Copying", 10, 20, 1, 2, 1536.0};
  EXPECT_EQ(*write_compact(progress),
            R"({"job_id":"job-1","run_id":"run-1","phase":"Copying","bytes":10,"total_bytes":20,"transfers":1,)"
            R"("total_transfers":2,"speed":1536.0})");
  progress.job_id.reset();
  // JSON has no form for NaN, so the speed is written as null and the text stays valid.
  progress.speed = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(*write_compact(progress),
            R"({"job_id":null,"run_id":"run-1","phase":"Copying","bytes":10,"total_bytes":20,"transfers":1,)"
            R"("total_transfers":2,"speed":null})");
  EXPECT_EQ(*write_compact(RunProgress{"run-2", std::nullopt, std::nullopt}),
            R"({"run_id":"run-2","target_id":null,"progress":null})");
  // A whole number in a floating-point field keeps its ".0", for zero as well.
  EXPECT_TRUE(write_compact(SyncProgress{"j", "r", "Verifying", 0, 0, 0, 0, 0.0})->ends_with(R"(,"speed":0.0})"));
}

TEST(EngineAnswers, StatusAndBucketProtection) {
  // The last two members are not given here, and their default false is still written out.
  EXPECT_EQ(*write_compact(EngineStatus{false, std::nullopt, "rclone not found", true, "restic 0.14.0"}),
            R"({"available":false,"version":null,"error":"rclone not found","encrypted_available":true,)"
            R"("encrypted_version":"restic 0.14.0","own_onedrive_app":false,"own_google_app":false})");
  // A null lock state means it is not known, which has to stay distinct from the known false in
  // the next check.
  EXPECT_EQ(*write_compact(BucketProtection{"b", "Unknown", std::nullopt}),
            R"({"bucket":"b","versioning":"Unknown","object_lock":null})");
  EXPECT_EQ(*write_compact(BucketProtection{"b", "Disabled", false}),
            R"({"bucket":"b","versioning":"Disabled","object_lock":false})");
  // The version is cut from the first line of the program's output: the build details after
  // restic's number go, while rclone's "-DEV" suffix stays and the carriage return before the
  // newline does not.
  EXPECT_EQ(snapshot_helper_version("restic 0.14.0 compiled with go1.19.8 on linux/amd64\n"), "restic 0.14.0");
  EXPECT_EQ(file_helper_version("rclone v1.60.1-DEV\r\n- os/version: debian\n"), "rclone v1.60.1-DEV");
}

}  // namespace
}  // namespace quelt::records::backup

/*
 * Checks the readers for rclone and restic output against captured fixture files and small
 * hand-written texts. `fixture` loads a capture and `lines_of` cuts it into lines, which then go
 * one by one through `parse_engine_log_line` (is it a log record?) and `engine_error_line` (is it
 * worth showing as an error?). A line that is no record can still be an error line, so the two
 * answers are tested side by side. Snapshot listings are read as one text instead and compared
 * again after `write_compact`. The tests share no state beyond the read-only fixtures.
 */
#include "records/backup/helper_output.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "records/backup/backup_arguments.hpp"

namespace quelt::records::backup {
namespace {

// Output of Debian's rclone and restic, captured by scripts/helper-fixtures.
std::string fixture(std::string_view name) {
  // Built from the source directory, so the test does not depend on the directory it is started
  // in. Binary mode keeps the captured bytes as they are.
  std::ifstream in(std::string(QUELT_SOURCE_DIR) + "/tests/records/backup/fixtures/" + std::string(name),
                   std::ios::binary);
  // EXPECT rather than ASSERT, because ASSERT can only be used in functions returning void. With a
  // missing fixture the failure names the file and the caller goes on with an empty string.
  EXPECT_TRUE(in) << name;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // `getline` drops the line feed, so a final line feed adds no empty line, and a last line
  // without one is still kept.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(EngineLogLines, RealCopyGivesCopiedFilesAndProgress) {
  std::vector<std::string> copied;
  std::vector<SyncProgress> progress;
  for (const auto& line : lines_of(fixture("rclone-copy.jsonl"))) {
    const auto log = parse_engine_log_line(line);
    ASSERT_TRUE(log) << line;
    // A successful copy must not yield an error, whatever words its records contain.
    EXPECT_FALSE(engine_error_line(line)) << line;
    if (log->msg.starts_with("Copied") && log->object) copied.push_back(*log->object);
    if (log->stats) progress.push_back(progress_of_stats("job", "run", "Copying", *log->stats));
  }
  // Sorted so that the comparison does not depend on the order in which the files were finished.
  std::ranges::sort(copied);
  EXPECT_EQ(copied, (std::vector<std::string>{"a.txt", "big.bin", "sub/b.txt"}));
  // Stops here when there are too few records: `front()` and `back()` need a non-empty vector, and
  // the last comparison says something only with two separate records.
  ASSERT_GE(progress.size(), 2u);
  // The total is the sum of the sizes that the dry run below lists for the same names: 6 +
  // 3,000,000 + 7 = 3,000,013.
  EXPECT_EQ(progress.back().bytes, 3'000'013u);
  EXPECT_EQ(progress.back().total_bytes, 3'000'013u);
  EXPECT_EQ(progress.back().transfers, 3u);
  EXPECT_EQ(progress.back().total_transfers, 3u);
  EXPECT_LE(progress.front().bytes, progress.back().bytes);
}

TEST(EngineLogLines, RealDryRunGivesThePlannedChanges) {
  std::vector<std::pair<std::string, std::int64_t>> copies;
  std::vector<std::string> deletions;
  for (const auto& line : lines_of(fixture("rclone-dry-run.jsonl"))) {
    const auto log = parse_engine_log_line(line);
    ASSERT_TRUE(log) << line;
    // In a dry run `skipped` holds the action that was left out, so a record without it, or
    // without an object, plans no change.
    if (!log->object || !log->skipped) continue;
    // A copy record without a size would show up as 0 and fail the comparison below instead of
    // reading an empty optional.
    if (*log->skipped == "copy") copies.emplace_back(*log->object, log->size.value_or(0));
    if (*log->skipped == "delete") deletions.push_back(*log->object);
  }
  std::ranges::sort(copies);
  EXPECT_EQ(copies, (std::vector<std::pair<std::string, std::int64_t>>{
                        {"a.txt", 6}, {"big.bin", 3'000'000}, {"sub/b.txt", 7}}));
  EXPECT_EQ(deletions, std::vector<std::string>{"gone.txt"});
}

TEST(EngineLogLines, RealFailuresGiveErrorLines) {
  std::vector<std::string> errors;
  for (const auto& line : lines_of(fixture("rclone-error.jsonl"))) {
    if (auto error = engine_error_line(line)) errors.push_back(*error);
  }
  // Six JSON error lines, then rclone's last word, which it prints as plain text.
  ASSERT_EQ(errors.size(), 7u);
  EXPECT_EQ(errors[0],
            "Local file system at /fixture/missing: error reading source root directory: directory not found");
  EXPECT_EQ(errors[1], "Attempt 1/3 failed with 1 errors and: directory not found");
  // Only the end is compared; what rclone puts before its plain-text message is left open.
  EXPECT_TRUE(errors[6].ends_with(" Failed to copy: directory not found"));

  // Without the JSON log every line is plain text, judged by its words.
  std::size_t plain_errors = 0;
  // The same number of errors has to be found by words alone as in the JSON capture, while none of
  // these lines may pass as a record.
  for (const auto& line : lines_of(fixture("rclone-error-plain.txt"))) {
    EXPECT_FALSE(parse_engine_log_line(line));
    plain_errors += engine_error_line(line) ? 1 : 0;
  }
  EXPECT_EQ(plain_errors, 7u);
  EXPECT_EQ(file_helper_version(fixture("rclone-version.txt")), "rclone v1.60.1-DEV");
}

TEST(EngineLogLines, LenientKeysStrictValues) {
  // White space around the record and unknown keys, even nested ones, are passed over. The four
  // fields that are not given stay empty.
  const auto extra = parse_engine_log_line(R"(  {"level":"info","msg":"x","extra":{"a":[1,null]},"other":null}  )");
  ASSERT_TRUE(extra);
  EXPECT_EQ(*extra, (LogLine{"info", "x", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));

  // Numbers that are not given become 0, and the null `eta` does no harm. A null `speed` or
  // `errors` is refused in the list below.
  const auto stats = parse_engine_log_line(R"({"stats":{"bytes":100,"eta":null,"speed":1536}})");
  ASSERT_TRUE(stats && stats->stats);
  EXPECT_EQ(*stats->stats, (Stats{100, 0, 0, 0, 0, 1536.0, 0, 0, 0}));
  EXPECT_TRUE(parse_engine_log_line(R"({"object":null,"size":null,"skipped":null,"stats":null})"));
  // The stats may also come as a plain list, read by position: nine values with the fractional
  // speed in sixth place. A tenth value makes the line unreadable.
  EXPECT_TRUE(parse_engine_log_line(R"({"stats":[1,2,3,4,5,6.5,7,8,9]})"));

  // Each entry breaks one rule. For example, 9223372036854775808 is one more than a signed 64-bit
  // size can hold, `level` and `msg` take no null, a known key may not come twice, and nothing may
  // follow the closing brace.
  const std::vector<std::string_view> plain = {
      "",
      "Transferred: 1 MiB",
      R"({"size":1.5})",
      R"({"size":9223372036854775808})",
      R"({"level":null})",
      R"({"msg":"a"} trailing)",
      R"({"msg":"a","msg":"b"})",
      R"({"stats":{"errors":null}})",
      R"({"stats":{"bytes":-1}})",
      R"({"stats":{"speed":null}})",
      R"({"stats":[1,2,3,4,5,6,7,8,9,10]})",
      R"(["error","x"])",
  };
  for (const auto line : plain) EXPECT_FALSE(parse_engine_log_line(line)) << line;
  // The value of an unknown key is skipped but still has to be valid JSON: 200 brackets that are
  // opened and not closed must end in a refusal, not in a crash.
  std::string deep(200, '[');
  EXPECT_FALSE(parse_engine_log_line(R"({"x":)" + deep));
}

TEST(EngineLogLines, WhichLinesAreErrorLines) {
  // For a record the level alone decides: "error somewhere" at level warning is no error, and
  // "ERROR" in capitals is not a known level. The message is trimmed and the object put before it,
  // unless the object is empty or the message already starts with it. The record with size 1.5
  // cannot be parsed, so it is judged as plain text and comes back whole. Plain lines are trimmed
  // too, and the usage line is left out although it contains "error".
  const std::vector<std::pair<std::string_view, std::optional<std::string>>> cases = {
      {R"({"level":"error","msg":"  denied  ","object":"a/b.txt"})", "a/b.txt: denied"},
      {R"({"level":"critical","msg":"a/b.txt: denied","object":"a/b.txt"})", "a/b.txt: denied"},
      {R"({"level":"emergency","msg":"down"})", "down"},
      {R"({"level":"alert","msg":"x","object":""})", "x"},
      {R"({"level":"warning","msg":"error somewhere"})", std::nullopt},
      {R"({"level":"ERROR","msg":"x"})", std::nullopt},
      {R"({"level":"error","size":1.5,"msg":"x"})", R"({"level":"error","size":1.5,"msg":"x"})"},
      {"  NOTICE: file.txt: Failed to copy  ", "NOTICE: file.txt: Failed to copy"},
      {"Usage: rclone copy source dest error", std::nullopt},
      {"   ", std::nullopt},
      {"Fatal error: config", "Fatal error: config"},
      {"all went well", std::nullopt},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(engine_error_line(line), expected) << line;
  EXPECT_TRUE(is_error_level("error"));
  EXPECT_FALSE(is_error_level(""));
}

TEST(SnapshotListing, RealListingSortedNewestFirstAndWrittenBack) {
  const auto listing = read_snapshot_listing(fixture("restic-snapshots.json"));
  ASSERT_TRUE(listing) << listing.error();
  // Guards the indexing below.
  ASSERT_EQ(listing->size(), 2u);
  EXPECT_EQ((*listing)[0].hostname, "other-host");
  EXPECT_EQ((*listing)[0].paths, std::vector<std::string>{"/fixture/src/sub"});
  EXPECT_EQ((*listing)[1].paths, std::vector<std::string>{"/fixture/src"});
  EXPECT_EQ((*listing)[1].tags, std::vector<std::string>{"quelt-data"});
  EXPECT_EQ((*listing)[1].short_id, (*listing)[1].id.substr(0, 8));
  // This restic prints no summary; the key is written as null.
  const std::string written = *write_compact(*listing);
  EXPECT_TRUE(written.starts_with(R"([{"id":")" + (*listing)[0].id + R"(","short_id":")"));
  // Searched as one piece, so the order of the keys is checked as well. The comma after the
  // closing brace shows that another entry follows, so this one is not the last.
  EXPECT_NE(written.find(R"(,"hostname":"other-host","paths":["/fixture/src/sub"],"tags":["quelt-data"],)"
                         R"("summary":null},)"),
            std::string::npos);
  EXPECT_EQ(snapshot_helper_version(fixture("restic-version.txt")), "restic 0.14.0");
}

TEST(SnapshotListing, DefaultsSortOrderAndRefusals) {
  // The second entry is a list read by position; it gives three values and the rest take their
  // defaults. In the first entry the unknown `x` is dropped and the two missing counts of the
  // summary become 0.
  const auto listing = read_snapshot_listing(
      R"([{"id":"a","short_id":"a","time":"2025-01-01T23:00:00Z","summary":{"total_files_processed":3,"x":1}},)"
      R"( ["b","b","2025-01-02T07:00:00+07:00"],)"
      R"( {"id":"c","short_id":"c","time":"2025-01-01T23:00:00Z","tags":null}])");
  ASSERT_TRUE(listing) << listing.error();
  // By the texts, not the instants: "…01T23…Z" comes before "…02T07…+07:00" in greatest-first
  // order only by bytes; equal times keep restic's order.
  EXPECT_EQ(*write_compact(*listing),
            R"([{"id":"b","short_id":"b","time":"2025-01-02T07:00:00+07:00","hostname":"","paths":[],)"
            R"("tags":null,"summary":null},{"id":"a","short_id":"a","time":"2025-01-01T23:00:00Z","hostname":"",)"
            R"("paths":[],"tags":null,"summary":{"total_files_processed":3,"total_bytes_processed":0,)"
            R"("data_added":0}},{"id":"c","short_id":"c","time":"2025-01-01T23:00:00Z","hostname":"","paths":[],)"
            R"("tags":null,"summary":null}])");
  // An empty list is a valid answer with no snapshots, unlike the empty text refused below.
  EXPECT_TRUE(read_snapshot_listing(" [] \n")->empty());

  // `tags` may be null, as shown above, but `hostname`, `paths` and the counts in a summary may
  // not. A single object instead of a list, a missing or repeated key and a second list are
  // refused too. The caller gets one fixed text for all of them, not the parser's own message.
  const std::vector<std::string_view> refused = {
      "",
      R"({"id":"a","short_id":"a","time":"t"})",
      R"([{"id":"a","time":"t"}])",
      R"([{"id":"a","short_id":"a","time":"t","hostname":null}])",
      R"([{"id":"a","short_id":"a","time":"t","paths":null}])",
      R"([{"id":"a","short_id":"a","time":"t","summary":{"data_added":null}}])",
      R"([{"id":"a","id":"b","short_id":"a","time":"t"}])",
      R"([] [])",
  };
  for (const auto output : refused) EXPECT_EQ(read_snapshot_listing(output).error(), kUnreadableSnapshotsText);
}

TEST(SnapshotHelperOutput, BackupAndRestoreMessagesAreNoRecords) {
  // The backup messages are JSON that the runs take single values from; the restore of this
  // restic prints plain text. Neither is an rclone log line with an error.
  const auto backup = lines_of(fixture("restic-backup.jsonl"));
  // `back()` below needs at least one line.
  ASSERT_FALSE(backup.empty());
  EXPECT_NE(backup.back().find(R"("message_type":"summary")"), std::string::npos);
  for (const auto& line : backup) EXPECT_FALSE(engine_error_line(line)) << line;
  for (const auto& line : lines_of(fixture("restic-restore.jsonl"))) EXPECT_FALSE(engine_error_line(line)) << line;
}

}  // namespace
}  // namespace quelt::records::backup

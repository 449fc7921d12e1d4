/*
 * Pins down how transfer jobs become JSON text and return from it, both singly and as a whole
 * journal array, which finished jobs fall off a journal that has grown past its limit, and which
 * jobs are refused because their text is not valid Unicode. Two fixture pairs carry most of it: a
 * richly filled job and a minimal one, each beside the exact text it must produce. The minimal
 * text is also a template from which a helper cuts or swaps one key to build older layouts and
 * broken input. The journal tests then put minimal jobs together into arrays and hold the
 * piecewise reader and writer to the results of the whole-array forms.
 */
#include "records/transfer_job.hpp"

#include <map>
#include <unordered_map>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quelt::records {
namespace {

// The nested structs are filled by position, so the values follow the member order of each struct.
// The URL, its headers and the preview flag get non-default values on purpose: if the writer let
// one of them through, the text would no longer equal kFullJob.
TransferJob full_job() {
  TransferJob job;
  job.url_import = UrlSource{5, 1048576, "ab", std::nullopt, "p1|2025-03-01T08:15:30Z", "https://example.test/a", {{"X", "1"}}};
  // The etag values contain their own quote characters, so they appear escaped in the JSON and
  // show that quoting survives the round trip.
  job.multipart = MultipartResume{"up-1", 8388608, 20000000, 1700000000000, {{1, "\"e1\""}, {2, "\"e2\""}}};
  job.phase = "Uploading to S3";
  job.id = "6f1c2a4e-8d3b-4c5a-9e7f-0a1b2c3d4e5f";
  job.profile_id = "p1";
  job.bucket = "b";
  job.bucket_region = "eu-west-1";
  job.key = "dir/file.txt";
  job.local_path = "/home/u/file.txt";
  job.sync_source = SyncSource{"p1|x", "/home/u", "dir/file.txt", "9f86d08", 20000000, "\"old\"", true};
  job.remote_source = RemoteSource{"p2", "p2|y", "p1|x", "src", "us-east-1", "k", "\"r\"", "v1", 7};
  job.restore_guard = RestoreGuard{"v9", std::nullopt, true};
  // Zero is a present value here, distinct from an absent limit: it must be written as 0, while
  // the plain job writes null.
  job.bandwidth_limit = 0;
  job.transfer_type = TransferType::Upload;
  job.status = TransferStatus::failed("Interrupted when the app closed.");
  job.total_bytes = 20000000;
  job.processed_bytes = 8388608;
  job.bytes_per_second = 1234.5;
  job.created_at = 1700000000000;
  job.finished_at = 1700000005000;
  job.parent_group_id = "g1";
  job.group_name = "Folder";
  job.is_group_root = false;
  return job;
}

// Adjacent raw literals join into one line without spaces between tokens. The comparison is byte
// for byte, so key order, number format and explicit nulls all count; a new stored member has to
// be added here at the place where the writer emits it.
constexpr std::string_view kFullJob =
    R"({"url_import":{"max_attempts":5,"max_bytes":1048576,"sha256":"ab","expected_etag":null,)"
    R"("profile_identity":"p1|2025-03-01T08:15:30Z"},)"
    R"("multipart":{"upload_id":"up-1","part_size":8388608,"file_size":20000000,"modified_ms":1700000000000,)"
    R"("completed":[{"number":1,"etag":"\"e1\""},{"number":2,"etag":"\"e2\""}]},)"
    R"("phase":"Uploading to S3","id":"6f1c2a4e-8d3b-4c5a-9e7f-0a1b2c3d4e5f","profile_id":"p1","bucket":"b",)"
    R"("bucket_region":"eu-west-1","key":"dir/file.txt","local_path":"/home/u/file.txt",)"
    R"("sync_source":{"profile_identity":"p1|x","root":"/home/u","relative":"dir/file.txt","sha256":"9f86d08",)"
    R"("size":20000000,"expected_etag":"\"old\""},)"
    R"("remote_source":{"profile_id":"p2","profile_identity":"p2|y","destination_identity":"p1|x","bucket":"src",)"
    R"("region":"us-east-1","key":"k","etag":"\"r\"","version_id":"v1","size":7},)"
    R"("restore_guard":{"current_version":"v9","current_etag":null,"deleted":true},)"
    R"("bandwidth_limit":0,"transfer_type":"Upload","status":{"Failed":"Interrupted when the app closed."},)"
    R"("total_bytes":20000000,"processed_bytes":8388608,"bytes_per_second":1234.5,"created_at":1700000000000,)"
    R"("finished_at":1700000005000,"parent_group_id":"g1","group_name":"Folder","is_group_root":false})";

// Sets only what has no useful default. Status, byte counts, speed and the group flag stay as a
// fresh TransferJob has them, which kPlainJob shows as "Pending", 0, 0, 0.0 and false.
TransferJob plain_job(std::string id = "j1") {
  TransferJob job;
  job.id = std::move(id);
  job.profile_id = "p";
  job.bucket = "b";
  job.key = "k";
  job.local_path = "/tmp/k";
  job.transfer_type = TransferType::Download;
  job.created_at = 1;
  return job;
}

// Must remain the exact text of plain_job() with its default id, since plain_with edits it and
// several tests read it back as that job.
constexpr std::string_view kPlainJob =
    R"({"url_import":null,"multipart":null,"phase":null,"id":"j1","profile_id":"p","bucket":"b",)"
    R"("bucket_region":null,"key":"k","local_path":"/tmp/k","sync_source":null,"remote_source":null,)"
    R"("restore_guard":null,"bandwidth_limit":null,"transfer_type":"Download","status":"Pending",)"
    R"("total_bytes":0,"processed_bytes":0,"bytes_per_second":0.0,"created_at":1,"finished_at":null,)"
    R"("parent_group_id":null,"group_name":null,"is_group_root":false})";

// The stored key/value pairs of the plain job with one key's text replaced (or removed when
// `value` is empty), for building older layouts and refusals.
std::string plain_with(std::string_view key, std::string_view value) {
  // The value is pasted in as raw JSON, so a string needs its own quotes, and text such as
  // "b","bucket":"c" can smuggle in a second key. The key must occur in the plain job, because the
  // search result is used unchecked.
  std::string text(kPlainJob);
  // Including the opening quote and the colon makes the match exact: looking for id does not stop
  // at profile_id.
  const std::string quoted = "\"" + std::string(key) + "\":";
  const auto start = text.find(quoted);
  auto end = start + quoted.size();
  int depth = 0;
  bool in_string = false;
  // Walks from just after the colon to the end of the value, which is the first comma or closing
  // bracket outside strings and nested brackets. On exit, end points at that delimiter, not past
  // it.
  for (; end < text.size(); ++end) {
    const char c = text[end];
    if (in_string) {
      // Skips the escaped character as well, so an escaped quote does not end the string.
      if (c == '\\') ++end;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // At depth 0 this bracket closes the job object itself, so the value was the last one;
      // deeper down it only closes a nested level.
      if (depth-- == 0) break;
    } else if (c == ',' && depth == 0) {
      break;
    }
  }
  if (value.empty()) {
    // Take the key with its comma: the one after it, or the one before the last key.
    const bool last = text[end] == '}';
    // Both cases remove the same number of characters, the key and value plus one comma. For
    // is_group_root the cut starts at the comma before it and leaves the final brace; for phase it
    // starts at the key and takes the comma after it.
    text.erase(last ? start - 1 : start, end - start + 1);
  } else {
    text.replace(start + quoted.size(), end - start - quoted.size(), value);
  }
  return text;
}

TEST(TransferJobRecord, FullJobRoundTripsItsExactBytes) {
  const TransferJob job = full_job();
  // Runs before the read so that a change in the written form shows up here as a text difference,
  // separate from any reading problem.
  ASSERT_EQ(*serialize_transfer_job(job), kFullJob);
  auto read = deserialize_transfer_job(kFullJob);
  ASSERT_TRUE(read.has_value()) << read.error();
  // Runtime-only members are never written and start fresh.
  TransferJob expected = job;
  expected.url_import->url.clear();
  expected.url_import->headers.clear();
  expected.sync_source->previewed_this_run = false;
  EXPECT_EQ(*read, expected);
}

TEST(TransferJobRecord, JobWithoutOptionalValuesWritesNullForEach) {
  ASSERT_EQ(*serialize_transfer_job(plain_job()), kPlainJob);
  EXPECT_EQ(*deserialize_transfer_job(kPlainJob), plain_job());
  // Counts the nulls in the expected text, so an optional member that is added or left out there
  // shows up as a changed total.
  std::size_t nulls = 0;
  for (auto at = kPlainJob.find(":null"); at != std::string_view::npos; at = kPlainJob.find(":null", at + 1)) ++nulls;
  EXPECT_EQ(nulls, 11u);
}

TEST(TransferJobRecord, ReadsOlderAndLooserLayouts) {
  // A missing speed reads as 0.0 and an integer is accepted for it, whereas the byte counts refuse
  // 1.5 in the refusal cases below.
  EXPECT_EQ(deserialize_transfer_job(plain_with("bytes_per_second", ""))->bytes_per_second, 0.0);
  EXPECT_EQ(deserialize_transfer_job(plain_with("bytes_per_second", "5"))->bytes_per_second, 5.0);
  EXPECT_EQ(deserialize_transfer_job(plain_with("phase", ""))->phase, std::nullopt);
  // A status without a payload may also come as an object holding null, though it is written back
  // as a plain string.
  EXPECT_EQ(deserialize_transfer_job(plain_with("status", R"({"Completed":null})"))->status, TransferStatus::completed());

  // Leaves out max_attempts, which then reads as 3, and supplies a url key, which is skipped like
  // an unknown key because the address is not stored.
  const auto url = deserialize_transfer_job(
      plain_with("url_import", R"({"max_bytes":10,"profile_identity":"i","url":"https://ignored.test"})"));
  ASSERT_TRUE(url.has_value()) << url.error();
  EXPECT_EQ(url->url_import->max_attempts, 3);
  EXPECT_TRUE(url->url_import->url.empty());

  // Without a completed list the upload resumes with no finished parts; part_size has no such
  // default and is refused when missing.
  const auto multipart = deserialize_transfer_job(
      plain_with("multipart", R"({"upload_id":"u","part_size":5,"file_size":9,"modified_ms":null})"));
  ASSERT_TRUE(multipart.has_value()) << multipart.error();
  EXPECT_TRUE(multipart->multipart->completed.empty());

  // Unknown keys are skipped and gone at the next write; whitespace and key order are free.
  const std::string loose =
      "{\n  \"future_key\": {\"a\": [1, 2]},\n" + std::string(kPlainJob.substr(1)).insert(0, "  ");
  EXPECT_EQ(*serialize_transfer_job(*deserialize_transfer_job(loose)), kPlainJob);
  // Holds just the keys a job cannot do without, in another order. The optional ones and
  // bytes_per_second are absent and still give the plain job.
  const std::string reordered = R"({"is_group_root":false,"created_at":1,"processed_bytes":0,"total_bytes":0,)"
                                R"("status":"Pending","transfer_type":"Download","local_path":"/tmp/k","key":"k",)"
                                R"("bucket":"b","profile_id":"p","id":"j1"})";
  EXPECT_EQ(*deserialize_transfer_job(reordered), plain_job());
}

TEST(TransferJobRecord, RefusesInvalidJobs) {
  // Each error is placed just after `anchor` in the input (at the end when the anchor is empty).
  struct Refusal {
    std::string text;
    std::string error;
    // Has to be long enough for its first match to be the right one: "id":null with its leading
    // quote does not match inside parent_group_id.
    std::string anchor;
  };
  // Numeric cases sit just outside the type: 2147483648 is one above the largest i32, and 300
  // exceeds the u8 maximum of 255. Missing fields are reported where the object closes, so for
  // part_size the anchor ends at the inner brace.
  const std::vector<Refusal> cases = {
      {plain_with("is_group_root", ""), "missing field `is_group_root`", ""},
      {plain_with("id", "null"), "invalid type: null, expected a string", R"("id":null)"},
      {plain_with("status", R"("Failed")"), "invalid type: unit variant, expected newtype variant", R"("status":"Failed")"},
      {plain_with("status", R"({"Failed":"x","Paused":null})"), "expected value", R"({"Failed":"x")"},
      {plain_with("status", R"({"Paused":"x"})"), "invalid type: string \"x\", expected unit", R"({"Paused":"x")"},
      {plain_with("status", R"({"Failed":5})"), "invalid type: integer `5`, expected a string", R"({"Failed":5)"},
      {plain_with("status", R"("Running")"),
       "unknown variant `Running`, expected one of `Pending`, `InProgress`, `Completed`, `Failed`, `Paused`, "
       "`Cancelled`",
       R"("Running")"},
      {plain_with("transfer_type", R"("upload")"), "unknown variant `upload`, expected `Upload` or `Download`",
       R"("upload")"},
      {plain_with("processed_bytes", "-1"), "invalid value: integer `-1`, expected u64", R"("processed_bytes":-1)"},
      {plain_with("total_bytes", "1.5"), "invalid type: floating point `1.5`, expected u64", R"("total_bytes":1.5)"},
      {plain_with("created_at", "\"1\""), "invalid type: string \"1\", expected i64", R"("created_at":"1")"},
      {plain_with("multipart", R"({"upload_id":"u","file_size":9})"), "missing field `part_size`",
       R"("file_size":9})"},
      {plain_with("multipart",
                  R"({"upload_id":"u","part_size":1,"file_size":9,"completed":[{"number":2147483648,"etag":"e"}]})"),
       "invalid value: integer `2147483648`, expected i32", R"("number":2147483648)"},
      {plain_with("url_import", R"({"max_attempts":300,"max_bytes":1,"profile_identity":"i"})"),
       "invalid value: integer `300`, expected u8", R"("max_attempts":300)"},
      {plain_with("bucket", R"("b","bucket":"c")"), "duplicate field `bucket`", R"("b","bucket")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto read = deserialize_transfer_job(c.text);
    ASSERT_FALSE(read.has_value());
    // Columns count from 1, so the offset just past the anchor equals the column of its last byte.
    // The inputs contain no line break, which is why the line is always 1.
    const auto column = c.anchor.empty() ? c.text.size() : c.text.find(c.anchor) + c.anchor.size();
    EXPECT_EQ(read.error(), fmt::format("{} at line 1 column {}", c.error, column));
    // The same job given as a parsed value fails with the same text, without position (a key
    // given twice cannot reach a parsed value).
    if (c.error.starts_with("duplicate") || c.error == "expected value") continue;
    // The skipped "expected value" case is a status with two keys. A parsed value does reach the
    // reader there, but fails with a different text, which the status test checks.
    EXPECT_EQ(read_value<TransferJob>(Json::parse(c.text)).error(), c.error);
  }
}

TEST(TransferJobRecord, StatusFormsAndDiagnostics) {
  // Each row gives the status, its JSON form and its diagnostic form. The failed row has quotes in
  // its message, so both text forms must escape them.
  const std::vector<std::tuple<TransferStatus, std::string, std::string>> cases = {
      {TransferStatus::pending(), R"("Pending")", "Pending"},
      {TransferStatus::in_progress(), R"("InProgress")", "InProgress"},
      {TransferStatus::completed(), R"("Completed")", "Completed"},
      {TransferStatus::failed("Disk \"D\" full"), R"({"Failed":"Disk \"D\" full"})", R"(Failed("Disk \"D\" full"))"},
      {TransferStatus::paused(), R"("Paused")", "Paused"},
      {TransferStatus::cancelled(), R"("Cancelled")", "Cancelled"},
  };
  for (const auto& [status, json, diagnostic] : cases) {
    EXPECT_EQ(*write_compact(status), json);
    EXPECT_EQ(*deserialize_transfer_status(json), status);
    EXPECT_EQ(*read_value<TransferStatus>(Json::parse(json)), status);
    EXPECT_EQ(status_diagnostic(status), diagnostic);
  }
  EXPECT_EQ(*deserialize_transfer_status(R"( { "Completed" : null } )"), TransferStatus::completed());
  // The column is 8 because "Failed" with its two quotes is eight bytes long.
  EXPECT_EQ(deserialize_transfer_status(R"("Failed")").error(),
            "invalid type: unit variant, expected newtype variant at line 1 column 8");
  EXPECT_EQ(read_value<TransferStatus>(Json::parse(R"({"Failed":"x","Paused":null})")).error(),
            "invalid value: map, expected map with a single key");
  // A failed job counts as finished, while a paused one does not and can still go on.
  EXPECT_TRUE(TransferStatus::failed("x").is_final());
  EXPECT_FALSE(TransferStatus::paused().is_final());
}

TEST(TransferJournal, WritesAndReadsTheWholeArray) {
  EXPECT_EQ(*write_transfer_journal(std::vector<TransferJob>{}), "[]");
  EXPECT_TRUE(read_transfer_journal("[]")->empty());
  EXPECT_TRUE(read_transfer_journal(" \n[ ]\r\n\t")->empty());

  // An ordered map makes the output order predictable, j1 before j2; the writer takes the jobs
  // from a map as well as from a vector.
  std::map<std::string, TransferJob> table = {{"j1", plain_job("j1")}, {"j2", plain_job("j2")}};
  const auto text = write_transfer_journal(table);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->front(), '[');
  EXPECT_EQ(text->back(), ']');
  // Works as a check for compact output only because no value in the plain jobs contains a space.
  EXPECT_EQ(text->find(' '), std::string::npos);
  const auto jobs = read_transfer_journal(*text);
  ASSERT_TRUE(jobs.has_value()) << jobs.error();
  EXPECT_EQ(*jobs, (std::vector<TransferJob>{plain_job("j1"), plain_job("j2")}));

  // Empty, trailing characters, or any one job invalid: the whole journal is invalid.
  EXPECT_EQ(read_transfer_journal("").error(), "EOF while parsing a value at line 1 column 0");
  // The space after the array is allowed, so the error points at the x, the fourth byte.
  EXPECT_EQ(read_transfer_journal("[] x").error(), "trailing characters at line 1 column 4");
  // The first entry is valid and the second lacks is_group_root, so a reader that kept the good
  // entries would be caught here.
  const std::string one_bad = "[" + std::string(kPlainJob) + "," + plain_with("is_group_root", "") + "]";
  EXPECT_FALSE(read_transfer_journal(one_bad).has_value());
  EXPECT_EQ(invalid_journal_file_name("0d9e3d8c-1b2a-4c3d-8e9f-a0b1c2d3e4f5"),
            "transfers.invalid-0d9e3d8c-1b2a-4c3d-8e9f-a0b1c2d3e4f5.json");
}

// The queue reads the journal one job at a time and writes it from the jobs' own texts: both
// must give exactly what the whole-array forms give, errors included.
TEST(TransferJournal, OneJobAtATimeReadsAndWritesWhatTheWholeArrayDoes) {
  const std::string one_bad = "[" + std::string(kPlainJob) + "," + plain_with("is_group_root", "") + "]";
  // Covers empty arrays, empty input, trailing text, a top-level object, a bad second entry and a
  // valid pair, so both readers are compared on success and on failure.
  for (const std::string text : {std::string("[]"), std::string(" \n[ ]\r\n\t"), std::string(),
                                 std::string("[] x"), std::string("{}"), one_bad,
                                 *write_transfer_journal(std::vector<TransferJob>{plain_job("j1"), plain_job("j2")})}) {
    const auto whole = read_transfer_journal(text);
    std::vector<TransferJob> each;
    // Jobs are handed over one by one as rvalues. The collected list is compared only when the
    // read succeeds; what the callback received before an error is not checked.
    const auto read = read_transfer_journal_each(text, [&](TransferJob&& job) { each.push_back(std::move(job)); });
    ASSERT_EQ(read.has_value(), whole.has_value()) << text;
    if (whole) {
      EXPECT_EQ(each, *whole) << text;
    } else {
      EXPECT_EQ(read.error(), whole.error()) << text;
    }
  }

  std::vector<TransferJob> jobs = {plain_job("j1"), plain_job("j2"), plain_job("j3")};
  JsonTextList texts;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    // The index passed along is the job's place in the array, needed so that an error can name the
    // same position as the whole-array writer.
    texts.items.push_back(std::make_shared<const std::string>(serialize_journal_entry(jobs[i], i).value()));
  }
  EXPECT_EQ(join_json_texts(texts), *write_transfer_journal(jobs));
  // The size the channel announces before it sends the pieces.
  EXPECT_EQ(texts.text_size(), write_transfer_journal(jobs)->size());
  EXPECT_EQ(join_json_texts({}), "[]");
  EXPECT_EQ(JsonTextList{}.text_size(), 2u);
  // A job that cannot be written is named by its place, as in the whole journal.
  jobs[2].key = "bad\xff";
  // The byte 0xff never occurs in UTF-8. The first two jobs remain writable, so the whole-array
  // writer also fails at index 2 and the texts can be compared.
  EXPECT_EQ(serialize_journal_entry(jobs[2], 2).error(), write_transfer_journal(jobs).error());
}

TEST(TransferJournal, DropsTheOldestFinishedJobsBeyondTheLimit) {
  std::unordered_map<std::string, TransferJob> table;
  // One more finished job than the default limit of 1000, spread over completed, failed and
  // cancelled, so all three must count as finished.
  for (int i = 0; i < 1001; ++i) {
    auto job = plain_job(fmt::format("done-{:04}", i));
    job.status = i % 3 == 0 ? TransferStatus::completed() : i % 3 == 1 ? TransferStatus::failed("x")
                                                                         : TransferStatus::cancelled();
    // Finish times rise with the index, making done-0000 the oldest whatever order the unordered
    // map yields.
    job.finished_at = 10'000 + i;
    table.emplace(job.id, job);
  }
  for (int i = 0; i < 5; ++i) {
    auto job = plain_job(fmt::format("run-{}", i));
    job.status = i % 2 == 0 ? TransferStatus::in_progress() : TransferStatus::pending();
    job.created_at = 0;  // older than every finished job, and never dropped
    table.emplace(job.id, job);
  }
  // If the five unfinished jobs counted towards the limit, six ids would come back instead of one,
  // starting with the run- jobs.
  EXPECT_EQ(finished_jobs_over_limit(table), std::vector<std::string>{"done-0000"});

  // Ties by finish time go by id in byte order; a job without `finished_at` counts its creation.
  std::vector<TransferJob> jobs;
  for (const auto& [id, finished, created] : std::vector<std::tuple<std::string, std::optional<std::int64_t>, std::int64_t>>{
           {"b", 5, 0}, {"a", 5, 0}, {"c", std::nullopt, 4}, {"d", 9, 0}}) {
    auto job = plain_job(id);
    job.status = TransferStatus::completed();
    job.finished_at = finished;
    job.created_at = created;
    jobs.push_back(job);
  }
  // With room for one, d (9) stays. The rest come back oldest first: c at its creation time 4,
  // then a and b, which tie at 5 and are ordered by id, not by their place in the input.
  EXPECT_EQ(finished_jobs_over_limit(jobs, 1), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_TRUE(finished_jobs_over_limit(jobs, 4).empty());
}

TEST(TransferJournal, PathsThatAreNotUnicodeAreRefusedBeforeTheyReachTheJournal) {
  // The invalid byte turns into the replacement character U+FFFD, encoded as ef bf bd, so a path
  // can be shown even when it cannot be stored.
  EXPECT_EQ(local_path_text(std::filesystem::path("/tmp/a\xff.txt")), "/tmp/a\xef\xbf\xbd.txt");

  TransferJob job = plain_job();
  // One job is reused for all the checks below. Each bad field is repaired before the next is
  // broken, so a refusal can only come from the field under test.
  job.sync_source = SyncSource{"i", "/home/u\xfe", "a.txt", "h", 1, std::nullopt, true};
  EXPECT_EQ(check_journal_storable(job).error(),
            "The path \"/home/u\xef\xbf\xbd\" is not valid Unicode, so the transfer could not be kept in the queue. "
            "Rename it and try again.");
  // The journal writer itself refuses rather than writing text no reader accepts.
  EXPECT_EQ(write_transfer_journal(std::vector<TransferJob>{job}).error(),
            "path contains invalid UTF-8 characters at `[0].sync_source.root`");

  job.sync_source->root = "/home/u";
  EXPECT_TRUE(check_journal_storable(job).has_value());
  // 0xc3 opens a two-byte sequence that never finishes. The key is not a path, so the message
  // names the field and does not advise renaming.
  job.key = "bad\xc3";
  EXPECT_EQ(check_journal_storable(job).error(),
            "The transfer could not be kept in the queue: its key is not valid Unicode.");
  job.key = "k";
  // 0x80 is a continuation byte with nothing before it to continue; the job's own local path is
  // checked as well as the sync root.
  job.local_path = "/x\x80";
  EXPECT_FALSE(check_journal_storable(job).has_value());
}

}  // namespace
}  // namespace quelt::records

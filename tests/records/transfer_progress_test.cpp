/*
 * Pins down the JSON text of transfer progress, pinned destinations and quick uploads by comparing
 * whole strings, so key order, spacing and explicit nulls count as part of the format. Pinned
 * destinations are also read back, which ties the writers to read_pinned_destinations. Malformed
 * pin files must be refused with an exact message and position.
 */
#include "records/transfer_progress.hpp"

#include <gtest/gtest.h>

namespace quelt::records {
namespace {

// The two samples cover an empty prefix, which must stay an empty string in the file, and a
// negative last_used_at, which must keep its sign.
const PinnedDestination kTop{"a1b2c3d4e5f6", "p1", "bucket", "", 1700000000000};
const PinnedDestination kFolder{"0123456789ab", "p2", "b2", "a/b/", -5};

TEST(TransferProgressRecord, CopiesTheJobIncludingAFailure) {
  TransferJob job;
  job.id = "j1";
  job.phase = "Fetching source";
  job.bytes_per_second = 0.0;
  job.processed_bytes = 10;
  job.total_bytes = 20;
  EXPECT_EQ(*write_compact(progress_of(job)),
            R"({"phase":"Fetching source","job_id":"j1","bytes_per_second":0.0,"processed_bytes":10,)"
            R"("total_bytes":20,"status":"Pending","finished_at":null})");
  // A phase without a value is written as null and its key stays. The status changes shape:
  // Pending is a bare string, while a failure is an object whose one key holds the message.
  job.phase.reset();
  job.status = TransferStatus::failed("Access denied");
  job.finished_at = 99;
  job.bytes_per_second = 1e21;
  EXPECT_EQ(*write_compact(progress_of(job)),
            R"({"phase":null,"job_id":"j1","bytes_per_second":1e21,"processed_bytes":10,)"
            R"("total_bytes":20,"status":{"Failed":"Access denied"},"finished_at":99})");
}

TEST(PinnedDestinationRecord, PinFileIsPrettyAndReadsBack) {
  EXPECT_EQ(*serialize_pinned_destination_pretty({}), "[]");
  EXPECT_EQ(*serialize_pinned_destinations({}), "[]");
  EXPECT_TRUE(read_pinned_destinations("[]")->empty());

  // The pretty writer takes a list despite its singular name, whereas serialize_pinned_destination
  // below takes one record.
  const std::string one = *serialize_pinned_destination_pretty({kTop});
  EXPECT_EQ(one,
            "[\n"
            "  {\n"
            "    \"id\": \"a1b2c3d4e5f6\",\n"
            "    \"profile_id\": \"p1\",\n"
            "    \"bucket\": \"bucket\",\n"
            "    \"prefix\": \"\",\n"
            "    \"last_used_at\": 1700000000000\n"
            "  }\n"
            "]");
  EXPECT_EQ(*read_pinned_destinations(one), std::vector<PinnedDestination>{kTop});

  const std::vector<PinnedDestination> two = {kTop, kFolder};
  const std::string file = *serialize_pinned_destination_pretty(two);
  EXPECT_NE(file.find("  },\n  {\n"), std::string::npos);
  EXPECT_EQ(*read_pinned_destinations(file), two);
  EXPECT_EQ(*serialize_pinned_destination(kFolder),
            R"({"id":"0123456789ab","profile_id":"p2","bucket":"b2","prefix":"a/b/","last_used_at":-5})");
  EXPECT_EQ(*serialize_pinned_destinations(two),
            "[" + *serialize_pinned_destination(kTop) + "," + *serialize_pinned_destination(kFolder) + "]");
}

TEST(PinnedDestinationRecord, UnreadablePinFiles) {
  // Unknown keys are skipped (and gone at the next save).
  const auto extra = read_pinned_destinations(
      R"([{"id":"x","profile_id":"p","bucket":"b","prefix":"","last_used_at":1,"color":"red"}])");
  ASSERT_TRUE(extra.has_value()) << extra.error();
  EXPECT_EQ(serialize_pinned_destinations(*extra)->find("color"), std::string::npos);

  // Columns count from 1 and mark where reading stopped: 53 is the brace that closes the record
  // without last_used_at, 54 the last letter of null, 73 the stray comma. A wrong outermost type
  // is reported at column 0.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"([{"id":"x","profile_id":"p","bucket":"b","prefix":""}])", "missing field `last_used_at` at line 1 column 53"},
      {R"([{"id":"x","profile_id":"p","bucket":"b","prefix":null,"last_used_at":1}])",
       "invalid type: null, expected a string at line 1 column 54"},
      {R"([{"id":"x","profile_id":"p","bucket":"b","prefix":"","last_used_at":1}] ,)",
       "trailing characters at line 1 column 73"},
      {R"({"id":"x"})", "invalid type: map, expected a sequence at line 1 column 0"},
  };
  for (const auto& [text, error] : refused) EXPECT_EQ(read_pinned_destinations(text).error(), error) << text;
}

TEST(QuickUploadRecords, RequestCountsFilesAndFolders) {
  // The counts follow the is_dir flags: two false and one true give files 2 and folders 1.
  const auto request = make_quick_upload_request(
      "7d2c0b6e-1f3a-4b5c-8d9e-0f1a2b3c4d5e", {{"/home/u/a.txt", false}, {"/home/u/dir", true}, {"/gone", false}}, 42);
  EXPECT_EQ(request.files, 2u);
  EXPECT_EQ(request.folders, 1u);
  EXPECT_EQ(*serialize_quick_upload_request(request),
            R"({"request_id":"7d2c0b6e-1f3a-4b5c-8d9e-0f1a2b3c4d5e","items":[{"path":"/home/u/a.txt","is_dir":false},)"
            R"({"path":"/home/u/dir","is_dir":true},{"path":"/gone","is_dir":false}],"files":2,"folders":1,)"
            R"("created_at":42})");
  EXPECT_EQ(*serialize_quick_upload_requests({}), "[]");
  EXPECT_EQ(*write_compact(QuickUploadQueued{3, "p", "b", "a/b/"}),
            R"({"count":3,"profile_id":"p","bucket":"b","prefix":"a/b/"})");
}

}  // namespace
}  // namespace quelt::records

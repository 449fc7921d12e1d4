/*
 * Pins the exact JSON text that command answers turn into. The first three tests fill records by
 * hand, write them through compact into a table of written and expected strings, and compare row
 * by row, so a change of key order, null handling or time digits fails here. Two further checks go
 * beyond that: a page's cursor is read back from written output, and the conversion to nlohmann's
 * ordered JSON must give the same bytes.
 */
#include "records/command_results.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "records/profile.hpp"

namespace quelt::records {
namespace {

using namespace std::chrono_literals;

// A literal that does not parse makes value() throw, so a typing error fails the test at once. The
// floor is needed because parsed times are finer than microseconds and chrono does not narrow a
// time point implicitly.
ServiceTime at(std::string_view text) { return std::chrono::floor<std::chrono::microseconds>(parse_rfc3339(text).value()); }

// Turns a failed write into a text in angle brackets, so the comparison fails and shows the
// reason; there is no text to dereference in that case.
template <class T>
std::string compact(const T& value) {
  auto text = write_compact(value);
  return text ? *text : "<error: " + text.error() + ">";
}

struct Case {
  // Owns its text because compact returns a temporary; expected can be a view because it points at
  // literals, which live for the whole program.
  std::string written;
  std::string_view expected;
};

TEST(CommandResults, ProfileAndBucketAnswersAreWrittenExactly) {
  const Case cases[] = {
      {compact(LocalProfile{"dev", "eu-central-1", true}), R"({"name":"dev","region":"eu-central-1","is_sso":true})"},
      {compact(LocalProfile{"plain", {}, false}), R"({"name":"plain","region":null,"is_sso":false})"},
      {compact(AwsEnvironment{true, true, false, {}}),
       R"({"has_access_key":true,"has_secret_key":true,"has_session_token":false,"region":null})"},
      // A test that failed before listing has no bucket count.
      {compact(ConnectionTest{false, "Could not connect", "us-east-1", {}}),
       R"({"success":false,"message":"Could not connect","region":"us-east-1","bucket_count":null})"},
      {compact(ConnectionTest{true, "Connected", {}, 3}),
       R"({"success":true,"message":"Connected","region":null,"bucket_count":3})"},
      // list_buckets fills only the name and the date.
      {compact(std::vector<BucketInfo>{{"photos", {}, at("2024-01-02T03:04:05Z"), {}, {}, {}}, {"empty", {}, {}, {}, {}, {}}}),
       R"([{"name":"photos","region":null,"creation_date":"2024-01-02T03:04:05Z","object_count":null,)"
       R"("total_size":null,"total_size_formatted":null},{"name":"empty","region":null,"creation_date":null,)"
       R"("object_count":null,"total_size":null,"total_size_formatted":null}])"},
      {compact(BucketWithRegion{"logs", "ap-south-1", {}, 12, 4096, "4 KB"}),
       R"({"name":"logs","region":"ap-south-1","creation_date":null,"object_count":12,"total_size":4096,)"
       R"("total_size_formatted":"4 KB"})"},
      {compact(std::optional<Profile>{}), "null"},  // get_active_profile without profiles
      {compact(std::vector<Profile>{}), "[]"},
      {compact(std::vector<std::string>{"p-1", "p-2"}), R"(["p-1","p-2"])"},  // list_locked_profiles
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].written, cases[i].expected) << "case " << i;
  }
}

TEST(CommandResults, ObjectAnswersAreWrittenExactly) {
  ObjectListing page;
  // The 250 ms come out as .25, with no trailing zero; profile times write .250 for the same
  // fraction. The second object has neither time nor storage class, and its size of -1 is written
  // as it stands.
  page.objects = {{"a/x.txt", at("2025-03-01T08:15:30Z") + 250ms, 12, "STANDARD"}, {"a/y", {}, -1, {}}};
  page.common_prefixes = {"a/b/"};
  page.next_continuation_token = "tok";
  page.is_truncated = true;
  page.prefix = "a/";
  page.bucket_region = "eu-west-1";

  ObjectListing last;  // the last page of an empty folder
  // Only the prefix is set, so the rest shows the defaults: empty arrays for the lists, null for
  // the token and the region, false for is_truncated.
  last.prefix = "empty/";

  // The quotes belong to the etag's value, so the JSON holds them escaped. Empty user metadata is
  // an empty object, not null.
  ObjectMetadata metadata{"k", 5, at("2025-03-01T08:15:30Z"), "text/plain", "\"etag\"", {}, {}};
  ObjectMetadata with_user = metadata;
  // Given as owner, then a, and expected as a, then owner: the keys come out sorted, not in the
  // order given.
  with_user.user_metadata = {{"owner", "ana"}, {"a", "1"}};

  // status is left alone here and expected as available, so that is its default.
  ObjectPermissions permissions;
  permissions.key = "docs/";
  permissions.is_folder = true;
  permissions.owner_id = "oid";
  permissions.grants = {{"CanonicalUser", "ana", "oid", {}, {}, "FULL_CONTROL"},
                        {"Group", {}, {}, "http://acs.amazonaws.com/groups/global/AllUsers", {}, "READ"}};
  permissions.target_count = 7;
  ObjectPermissions denied;
  denied.key = "k";
  denied.status = AclStatus::AccessDenied;
  denied.message = "No access";
  denied.target_count = 1;

  const Case cases[] = {
      {compact(page),
       R"({"objects":[{"key":"a/x.txt","last_modified":"2025-03-01T08:15:30.25Z","size":12,"storage_class":"STANDARD"},)"
       R"({"key":"a/y","last_modified":null,"size":-1,"storage_class":null}],"common_prefixes":["a/b/"],)"
       R"("next_continuation_token":"tok","is_truncated":true,"prefix":"a/","bucket_region":"eu-west-1"})"},
      {compact(last),
       R"({"objects":[],"common_prefixes":[],"next_continuation_token":null,"is_truncated":false,"prefix":"empty/",)"
       R"("bucket_region":null})"},
      {compact(SearchResult{{{"x", {}, 0, {}}}, 5000, true}),
       R"({"objects":[{"key":"x","last_modified":null,"size":0,"storage_class":null}],"scanned_objects":5000,)"
       R"("is_truncated":true})"},
      {compact(ObjectContent{"line 1\n\"q\"", {}, "p-1"}),
       R"({"content":"line 1\n\"q\"","e_tag":null,"profile_id":"p-1"})"},
      {compact(metadata),
       R"({"key":"k","size":5,"last_modified":"2025-03-01T08:15:30Z","content_type":"text/plain",)"
       R"("e_tag":"\"etag\"","storage_class":null,"user_metadata":{}})"},
      {compact(with_user),
       R"({"key":"k","size":5,"last_modified":"2025-03-01T08:15:30Z","content_type":"text/plain",)"
       R"("e_tag":"\"etag\"","storage_class":null,"user_metadata":{"a":"1","owner":"ana"}})"},
      {compact(permissions),
       R"({"key":"docs/","is_folder":true,"status":"available","message":null,"owner_display_name":null,)"
       R"("owner_id":"oid","grants":[{"grantee_type":"CanonicalUser","display_name":"ana","id":"oid","uri":null,)"
       R"("email_address":null,"permission":"FULL_CONTROL"},{"grantee_type":"Group","display_name":null,"id":null,)"
       R"("uri":"http://acs.amazonaws.com/groups/global/AllUsers","email_address":null,"permission":"READ"}],)"
       R"("target_count":7})"},
      {compact(denied),
       R"({"key":"k","is_folder":false,"status":"access_denied","message":"No access","owner_display_name":null,)"
       R"("owner_id":null,"grants":[],"target_count":1})"},
      {compact(PermissionsUpdate{3}), R"({"affected_count":3})"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].written, cases[i].expected) << "case " << i;
  }
}

TEST(CommandResults, VersionPagesAndSyncPreviewsAreWrittenExactly) {
  // The id is the four-letter text null, which S3 gives to objects written without versioning; it
  // must stay a quoted string and not turn into JSON null.
  const VersionPage unversioned{"Disabled", {{"null", true, false, 10, at("2025-01-01T00:00:00Z"), "e"}}, {}};
  // The entry is a delete marker without size, time or etag, and all three become null.
  const VersionPage more{"Enabled",
                         {{"v2", false, true, {}, {}, {}}},
                         Cursor{"photos/a.jpg", "3HL4kqtJlcpXroDTDmJ+rmSpXd3dIbrHY"}};
  // The totals are plain fields set by hand; writing does not derive them from the entries. The
  // numbers still agree: upload_bytes is 3 + 4 + 5 = 12 for the new, changed and unverified files,
  // without the 6 bytes of the unchanged one.
  SyncPreview preview;
  preview.id = "plan-1";
  preview.entries = {{"dst/a.txt", 3, PreviewAction::New},
                     {"dst/b.txt", 4, PreviewAction::Changed},
                     {"dst/c.txt", 5, PreviewAction::Unverified},
                     {"dst/d.txt", 6, PreviewAction::Unchanged}};
  preview.new_files = 1;
  preview.changed_files = 1;
  preview.unverified_files = 1;
  preview.unchanged_files = 1;
  preview.remote_only_files = 2;
  preview.upload_bytes = 12;
  preview.filtered_files = 8;
  preview.skipped_files = 9;

  const Case cases[] = {
      {compact(unversioned),
       R"({"versioning":"Disabled","versions":[{"version_id":"null","is_latest":true,"is_delete_marker":false,)"
       R"("size":10,"modified":"2025-01-01T00:00:00Z","etag":"e"}],"next":null})"},
      {compact(more),
       R"({"versioning":"Enabled","versions":[{"version_id":"v2","is_latest":false,"is_delete_marker":true,)"
       R"("size":null,"modified":null,"etag":null}],)"
       R"("next":{"key_marker":"photos/a.jpg","version_id_marker":"3HL4kqtJlcpXroDTDmJ+rmSpXd3dIbrHY"}})"},
      {compact(preview),
       R"({"id":"plan-1","entries":[{"key":"dst/a.txt","size":3,"action":"New"},)"
       R"({"key":"dst/b.txt","size":4,"action":"Changed"},{"key":"dst/c.txt","size":5,"action":"Unverified"},)"
       R"({"key":"dst/d.txt","size":6,"action":"Unchanged"}],"new_files":1,"changed_files":1,"unverified_files":1,)"
       R"("unchanged_files":1,"remote_only_files":2,"upload_bytes":12,"filtered_files":8,"skipped_files":9})"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].written, cases[i].expected) << "case " << i;
  }

  // The page's cursor is what the next call passes back.
  const auto next = read_value<std::optional<Cursor>>(Json::parse(compact(more))["next"]);
  // Tests that the read succeeded, not that there is a cursor; the comparison below covers the
  // optional inside.
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(*next, more.next);
}

TEST(CommandResults, DispatcherConversionKeepsTheRecordBytes) {
  // The dispatcher answers through nlohmann::ordered_json; that path must give the same text.
  const VersionPage page{"Suspended", {{"v1", true, false, 1, {}, {}}}, Cursor{"k", "v"}};
  // ordered_json keeps the keys in the order of insertion; plain nlohmann::json would sort them,
  // and the bytes would differ.
  EXPECT_EQ(nlohmann::ordered_json(page).dump(), compact(page));
  // b stands before a to show that the list keeps its order, and the time carries a single
  // microsecond, the smallest step that at() keeps.
  const std::vector<ObjectEntry> entries{{"b", {}, 1, {}}, {"a", at("2025-03-01T08:15:30.000001Z"), 2, "GLACIER"}};
  EXPECT_EQ(nlohmann::ordered_json(entries).dump(), compact(entries));
  // Both sides above could lose the fraction alike, so the digits are checked on their own.
  EXPECT_NE(compact(entries).find("\"2025-03-01T08:15:30.000001Z\""), std::string::npos);
}

}  // namespace
}  // namespace quelt::records

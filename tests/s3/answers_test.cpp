// The readers of the service's XML answers, on answers as RGW and AWS write them.

#include "s3/answers.hpp"
#include "s3/object_texts.hpp"

#include <gtest/gtest.h>

namespace quelt::s3 {
namespace {

using std::chrono::sys_days;
using namespace std::chrono;

// One instant is written with different precision, so each expectation is the same base plus or
// minus the part that the text adds or lacks.
TEST(Answers, Timestamps) {
  const Timestamp expected = sys_days(2024y / May / 1) + 12h + 30min + 5s + 123ms;
  EXPECT_EQ(parse_iso8601("2024-05-01T12:30:05.123Z"), expected);
  // Digits beyond microseconds are cut off, not rounded: .123456789 gives 123 ms and 456 us, where
  // rounding would give 457.
  EXPECT_EQ(parse_iso8601("2024-05-01T12:30:05.123456789Z"), expected + 456us);
  EXPECT_EQ(parse_iso8601("2024-05-01T12:30:05Z"), expected - 123ms);
  EXPECT_EQ(parse_http_date("Wed, 01 May 2024 12:30:05 GMT"), expected - 123ms);
  // The date is checked against the calendar: February 2024 has 29 days, so the 30th is refused
  // instead of rolling over into March.
  EXPECT_FALSE(parse_iso8601("2024-02-30T00:00:00Z"));
  EXPECT_FALSE(parse_iso8601("yesterday"));
  EXPECT_FALSE(parse_http_date("Wed, 01 Foo 2024 12:30:05 GMT"));
}

TEST(Answers, ErrorBodyWithEmptyMessageAndNoKey) {
  const auto e = parse_error_body(
      R"(<?xml version="1.0" encoding="UTF-8"?><Error><Code>NoSuchKey</Code><Message></Message><BucketName>b</BucketName><RequestId>tx000007829</RequestId><HostId>1016-default</HostId></Error>)");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, "NoSuchKey");
  EXPECT_EQ(e->message, "");
  EXPECT_EQ(e->request_id, "tx000007829");
  EXPECT_EQ(e->host_id, "1016-default");
  // Well-formed XML with another root is not an error body, and broken XML gives no value instead
  // of a partial result.
  EXPECT_FALSE(parse_error_body("<ListBucketResult/>"));
  EXPECT_FALSE(parse_error_body("not xml <Error"));
}

TEST(Answers, ListObjectsV2Page) {
  // The second entry leaves out the date, ETag and storage class to show that they are optional.
  // KeyCount is 3 because the service counts the two objects and the one common prefix together.
  const auto r = parse_list_objects_v2(
      R"(<?xml version="1.0" encoding="UTF-8"?><ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Name>b</Name><Prefix>p/</Prefix><MaxKeys>2</MaxKeys><Delimiter>/</Delimiter><IsTruncated>true</IsTruncated><Contents><Key>p/a &amp; b.txt</Key><LastModified>2024-05-01T12:30:05.000Z</LastModified><ETag>&quot;9b2cf535f27731c974343645a3985328&quot;</ETag><Size>7</Size><StorageClass>STANDARD</StorageClass><Owner><ID>quelt</ID><DisplayName>Quelt Test</DisplayName></Owner></Contents><Contents><Key>p/ </Key><Size>0</Size></Contents><CommonPrefixes><Prefix>p/sub/</Prefix></CommonPrefixes><KeyCount>3</KeyCount><NextContinuationToken>p/ </NextContinuationToken></ListBucketResult>)");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->contents.size(), 2u);
  EXPECT_EQ(r->contents[0].key, "p/a & b.txt");
  // The quotes belong to the ETag and are kept after the entities are decoded, so the value can be
  // sent back unchanged in a condition.
  EXPECT_EQ(r->contents[0].etag, "\"9b2cf535f27731c974343645a3985328\"");
  EXPECT_EQ(r->contents[0].size, 7);
  EXPECT_EQ(r->contents[0].storage_class, "STANDARD");
  EXPECT_EQ(r->contents[0].owner->id, "quelt");
  EXPECT_TRUE(r->contents[0].last_modified.has_value());
  // White space in keys and tokens is data, not layout.
  EXPECT_EQ(r->contents[1].key, "p/ ");
  EXPECT_FALSE(r->contents[1].last_modified.has_value());
  EXPECT_EQ(r->common_prefixes, std::vector<std::string>{"p/sub/"});
  EXPECT_EQ(r->is_truncated, true);
  EXPECT_EQ(r->next_continuation_token, "p/ ");
  EXPECT_EQ(r->key_count, 3);
  EXPECT_FALSE(parse_list_objects_v2("<Other/>"));
}

TEST(Answers, VersionsKeepVersionsAndDeleteMarkersApart) {
  // The delete marker stands before the versions in the answer. Both kinds land in separate lists,
  // each in document order, so versions[0] is v2 although v3 is newer.
  const auto r = parse_list_object_versions(
      R"(<ListVersionsResult><IsTruncated>true</IsTruncated><NextKeyMarker>k</NextKeyMarker><NextVersionIdMarker>v2</NextVersionIdMarker><DeleteMarker><Key>k</Key><VersionId>v3</VersionId><IsLatest>true</IsLatest><LastModified>2024-05-01T12:30:07.000Z</LastModified></DeleteMarker><Version><Key>k</Key><VersionId>v2</VersionId><IsLatest>false</IsLatest><ETag>"e2"</ETag><Size>2</Size></Version><Version><Key>k</Key><VersionId>v1</VersionId><IsLatest>false</IsLatest><Size>1</Size></Version></ListVersionsResult>)");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->versions.size(), 2u);
  ASSERT_EQ(r->delete_markers.size(), 1u);
  EXPECT_EQ(r->versions[0].version_id, "v2");
  EXPECT_EQ(r->versions[0].etag, "\"e2\"");
  EXPECT_EQ(r->delete_markers[0].is_latest, true);
  EXPECT_EQ(r->next_version_id_marker, "v2");
}

TEST(Answers, AclGranteesKeepTheirType) {
  const auto r = parse_object_acl(
      R"(<AccessControlPolicy xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Owner><ID>quelt</ID><DisplayName>Quelt Test</DisplayName></Owner><AccessControlList><Grant><Grantee xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:type="CanonicalUser"><ID>quelt</ID><DisplayName>Quelt Test</DisplayName></Grantee><Permission>FULL_CONTROL</Permission></Grant><Grant><Grantee xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:type="Group"><URI>http://acs.amazonaws.com/groups/global/AllUsers</URI></Grantee><Permission>READ</Permission></Grant></AccessControlList></AccessControlPolicy>)");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->owner->id, "quelt");
  ASSERT_TRUE(r->grants);
  ASSERT_EQ(r->grants->size(), 2u);
  // The type comes from the xsi:type attribute and not from a child element. It tells whether the
  // grantee is named by an ID or, for a group, by a URI.
  EXPECT_EQ((*r->grants)[0].grantee->type, "CanonicalUser");
  EXPECT_EQ((*r->grants)[1].grantee->type, "Group");
  EXPECT_EQ((*r->grants)[1].grantee->uri, "http://acs.amazonaws.com/groups/global/AllUsers");
  EXPECT_EQ((*r->grants)[1].permission, "READ");
  // An absent AccessControlList leaves grants without a value, which callers can tell apart from a
  // list with no entries.
  const auto without_list = parse_object_acl("<AccessControlPolicy><Owner><ID>x</ID></Owner></AccessControlPolicy>");
  ASSERT_TRUE(without_list);
  EXPECT_FALSE(without_list->grants.has_value());
}

TEST(Answers, SmallAnswers) {
  EXPECT_EQ(parse_bucket_location(R"(<LocationConstraint xmlns="http://s3.amazonaws.com/doc/2006-03-01/">us-east-1</LocationConstraint>)")
                ->location_constraint,
            "us-east-1");
  // An empty location element means no value, while the empty ETag further down reads as an empty
  // string.
  EXPECT_FALSE(parse_bucket_location("<LocationConstraint/>")->location_constraint.has_value());
  EXPECT_FALSE(parse_bucket_versioning("<VersioningConfiguration/>")->status.has_value());
  EXPECT_EQ(parse_complete_multipart("<CompleteMultipartUploadResult><Key>k</Key><ETag></ETag></CompleteMultipartUploadResult>")->etag,
            "");
  const auto tags = parse_tagging("<Tagging><TagSet><Tag><Key>a b</Key><Value>1&amp;2</Value></Tag></TagSet></Tagging>");
  ASSERT_TRUE(tags);
  EXPECT_EQ(tags->tags, (std::vector<Tag>{{"a b", "1&2"}}));
  // A bulk delete reports failures key by key inside a successful answer, so parsing succeeds and
  // the caller has to look at errors.
  const auto deleted = parse_delete_objects(
      "<DeleteResult><Deleted><Key>a</Key></Deleted><Error><Key>b</Key><Code>AccessDenied</Code><Message>Access "
      "Denied</Message></Error></DeleteResult>");
  ASSERT_TRUE(deleted);
  ASSERT_EQ(deleted->errors.size(), 1u);
  EXPECT_EQ(deleted->errors[0].code, "AccessDenied");
}

TEST(Answers, BodiesEscapeTheirText) {
  DeleteObjectsRequest r;
  // The first key holds the five characters that XML reserves, and has no version. The second has
  // one, so its VersionId must follow directly after its Key.
  r.objects = {{"a<b>&\"c'", std::nullopt}, {"k", "v1"}};
  const std::string body = delete_objects_body(r);
  EXPECT_NE(body.find("<Key>a&lt;b&gt;&amp;&quot;c&apos;</Key>"), std::string::npos) << body;
  EXPECT_NE(body.find("<Key>k</Key><VersionId>v1</VersionId>"), std::string::npos);
}

}  // namespace
}  // namespace quelt::s3

namespace quelt::s3 {
namespace {

TEST(TimeText, LastModifiedText) {
  using namespace std::chrono;
  const Timestamp base = sys_days(2024y / May / 1) + 12h + 30min;
  EXPECT_EQ(last_modified_text(std::nullopt), std::nullopt);
  EXPECT_EQ(last_modified_text(base), "2024-05-01T12:30:00Z");
  // Trailing zeros of the fraction are dropped, so 120 ms becomes .12. Leading zeros carry the
  // scale and stay, so 5 us becomes .000005.
  EXPECT_EQ(last_modified_text(base + 120ms), "2024-05-01T12:30:00.12Z");
  EXPECT_EQ(last_modified_text(base + 5us), "2024-05-01T12:30:00.000005Z");
  // A year that does not fit four digits is written as seconds since 1970 instead of a calendar
  // date.
  EXPECT_EQ(last_modified_text(Timestamp(sys_days(year(10000) / January / 1))), "253402300800");
  // The fraction counts forward from the whole second: the instant lies 250 ms after -62198755200,
  // and the text joins those two numbers.
  EXPECT_EQ(last_modified_text(Timestamp(sys_days(year(-1) / January / 1)) + 250ms), "-62198755200.25");
}

}  // namespace
}  // namespace quelt::s3

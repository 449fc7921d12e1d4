// The Content-Type rule, the copy-source text and the texts of failed batch deletes.

#include <gtest/gtest.h>

#include "commands/copy.hpp"
#include "commands/operations.hpp"

namespace quelt::commands {
namespace {

// Checks the text rules behind the object commands without any gateway: how a media type is
// normalised or refused, how a copy source is encoded, and how batch delete requests and their
// failures are put together. The Content-Type tests walk tables of input and expected output,
// while the others compare single results. This constant is the hint that ends each refusal of a
// value that does not parse.
constexpr std::string_view kUnparsable = "Use a media type such as text/html or application/json.";

TEST(ValidateContentType, StoresTheNormalisedMediaType) {
  // Outer whitespace goes, including the Unicode spaces U+00A0 and U+3000, and so does one
  // trailing semicolon. The type and the parameter names become lower case. Parameter values keep
  // their case except that of charset, so "Format=Flowed" becomes "format=Flowed" but "UTF-8"
  // becomes "utf-8". Spacing between parameters stays as typed.
  const std::pair<std::string, std::string> accepted[] = {
      {"  text/plain\t", "text/plain"},
      {"\u00a0text/plain\u3000", "text/plain"},
      {"Text/HTML", "text/html"},
      {"text/plain; Charset=UTF-8; Format=Flowed", "text/plain; charset=utf-8; format=Flowed"},
      {"text/plain; ", "text/plain"},
      {"text/plain;", "text/plain"},
      {"application/vnd.API+JSON;q=\"A b\"  ", "application/vnd.api+json;q=\"A b\""},
      {"multipart/form-data;  boundary=\"x;y\";Name=V", "multipart/form-data;  boundary=\"x;y\";name=V"},
      {"text/plain; charset=\"UTF-8\"", "text/plain; charset=\"utf-8\""},
  };
  for (const auto& [in, want] : accepted) {
    auto got = validate_content_type(in);
    ASSERT_TRUE(got.has_value()) << in << ": " << got.error().display();
    EXPECT_EQ(*got, want) << in;
  }
}

TEST(ValidateContentType, RefusesWithTheRuleThatFails) {
  // "text/" is 5 bytes and the filler 250, which lands exactly on the limit; the table below adds
  // one byte to cross it.
  const std::string long_type = "text/" + std::string(250, 'a');  // 255 bytes
  ASSERT_TRUE(validate_content_type(long_type).has_value());
  // Blank input counts as empty because trimming comes first. One trailing semicolon is accepted
  // above, but two are refused, as are spaces around "=", an empty quoted value and a tab inside
  // quotes.
  const std::pair<std::string, std::string> refused[] = {
      {"", "Content-Type cannot be empty"},
      {" \n ", "Content-Type cannot be empty"},
      {long_type + "b", "Content-Type cannot exceed 255 characters"},
      {"*/*", "Content-Type cannot contain a wildcard"},
      {"text/*", "Content-Type cannot contain a wildcard"},
      {"*/json", "Content-Type cannot contain a wildcard"},
      {"text", "Invalid Content-Type 'text'. "},
      {"text/plain; charset = utf-8", "Invalid Content-Type 'text/plain; charset = utf-8'. "},
      {"text /plain", "Invalid Content-Type 'text /plain'. "},
      {"text/plain;;", "Invalid Content-Type 'text/plain;;'. "},
      {"text/plain; a=\"\"", "Invalid Content-Type 'text/plain; a=\"\"'. "},
      {"text/plain; a=\"x\ty\"", "Invalid Content-Type 'text/plain; a=\"x\ty\"'. "},
      {"text/plain; a=b c", "Invalid Content-Type 'text/plain; a=b c'. "},
      {"text/pl\u00e4in", "Invalid Content-Type 'text/pl\u00e4in'. "},
      {"/plain", "Invalid Content-Type '/plain'. "},
  };
  for (const auto& [in, want] : refused) {
    auto got = validate_content_type(in);
    ASSERT_FALSE(got.has_value()) << in;
    EXPECT_EQ(got.error().kind(), AppError::Kind::ConfigError);
    std::string expected = want;
    // The table holds only the first half of these messages, hence their trailing space; the
    // shared hint is added here.
    if (expected.starts_with("Invalid")) expected += kUnparsable;
    EXPECT_EQ(got.error().text(), expected) << in;
  }
}

// The slash after the bucket is the only one left bare: those inside the key or version become
// %2F, a space %20 and a plus %2B. Other text is encoded by its UTF-8 bytes, so U+00E9 gives
// %C3%A9, while ~ _ - . stay.
TEST(BuildCopySource, EncodesKeyAndVersionButNotTheBucket) {
  EXPECT_EQ(build_copy_source("media", "photos/a b+c.jpg", std::nullopt), "media/photos%2Fa%20b%2Bc.jpg");
  EXPECT_EQ(build_copy_source("media", "photos/a b+c.jpg", "ab/c+d"), "media/photos%2Fa%20b%2Bc.jpg?versionId=ab%2Fc%2Bd");
  EXPECT_EQ(build_copy_source("my.bucket", "\u00e9~_-.", std::nullopt), "my.bucket/%C3%A9~_-.");
}

TEST(BatchDeleteErrors, NamesEveryEntryWithDefaultsForWhatIsMissing) {
  s3::DeleteObjectsResult answer;
  EXPECT_TRUE(check_batch_delete_errors("b", answer).has_value());
  // Entries in the deleted list do not make the answer a failure; only the errors list does.
  answer.deleted.push_back({"x", std::nullopt, std::nullopt, std::nullopt});
  EXPECT_TRUE(check_batch_delete_errors("b", answer).has_value());

  // The second entry has no field set, so each part of its text must come from a default. The
  // version "v1" of the first does not appear in the message.
  answer.errors = {{"a.txt", "v1", "AccessDenied", "Access Denied"}, {std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
  auto failed = check_batch_delete_errors("photos", answer);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(),
            "S3 error: Failed to delete some objects in bucket 'photos': a.txt (AccessDenied: Access Denied), "
            "<unknown> (Unknown: Delete failed)");
}

// A repeated key is not merged: z, a, z gives three identifiers in that order. With quiet unset,
// S3 uses its default and reports deleted keys as well as errors.
TEST(BuildDeleteRequest, OneIdentifierPerKeyInOrderWithoutVersions) {
  auto r = build_delete_request("b", {"z", "a", "z"});
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->objects.size(), 3U);
  EXPECT_EQ(r->objects[0].key, "z");
  EXPECT_EQ(r->objects[1].key, "a");
  EXPECT_EQ(r->objects[2].key, "z");
  EXPECT_FALSE(r->objects[0].version_id.has_value());
  EXPECT_FALSE(r->quiet.has_value());
}

}  // namespace
}  // namespace quelt::commands

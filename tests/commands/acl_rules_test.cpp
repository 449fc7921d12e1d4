// The carry-over rules of a rewrite: ACL grants into grant headers, tags into the tagging header.

#include "commands/acl_rules.hpp"

#include <gtest/gtest.h>

namespace quelt::commands {
namespace {

// Turns small ACL grants into header strings and checks both the strings and the refusals. A grant
// list goes through grants_to_acl_headers, which gives one header for each permission or an
// InvalidContent error for the whole list; the later tests take the quoting of a single entry and
// the encoding of tags on their own. The grant helper copies one value into id, uri and
// email_address alike, so the prefix in an expected header shows which field the grantee type
// picked.
s3::Grant grant(std::optional<std::string> type, std::optional<std::string> permission, std::string value = "v") {
  s3::Grant g;
  g.permission = std::move(permission);
  if (type) {
    s3::Grantee grantee;
    grantee.type = *type;
    grantee.id = value;
    grantee.uri = value;
    grantee.email_address = value;
    g.grantee = grantee;
  }
  return g;
}

TEST(GrantsToAclHeaders, SortsEntriesIntoTheirHeadersInOrder) {
  std::vector<s3::Grant> grants{
      grant("CanonicalUser", "FULL_CONTROL", "owner"),
      grant("AmazonCustomerByEmail", "FULL_CONTROL", "a@example.com"),
      grant("Group", "READ", "http://acs.amazonaws.com/groups/global/AllUsers"),
      grant("CanonicalUser", "READ_ACP", "r"),
      grant("CanonicalUser", "WRITE_ACP", "w"),
      grant(std::nullopt, "READ"),          // no grantee: skipped
      grant("CanonicalUser", std::nullopt),  // no permission: skipped
  };
  auto lists = grants_to_acl_headers(grants);
  ASSERT_TRUE(lists) << lists.error().display();
  const auto headers = lists->to_headers();
  // Grants with the same permission share one header, joined by a comma and a space in input
  // order.
  EXPECT_EQ(headers.full_control, R"(id="owner", emailAddress="a@example.com")");
  EXPECT_EQ(headers.read, R"(uri="http://acs.amazonaws.com/groups/global/AllUsers")");
  EXPECT_EQ(headers.read_acp, R"(id="r")");
  EXPECT_EQ(headers.write_acp, R"(id="w")");
  EXPECT_FALSE(headers.write);

  EXPECT_FALSE(grants_to_acl_headers(std::nullopt)->to_headers().full_control);
}

TEST(GrantsToAclHeaders, RefusesWhatCannotBeCarriedOver) {
  // Each of these three grants lacks just the field its type reads. The other two stay filled, so
  // falling back to one of them would show up as a missing error.
  s3::Grant no_id = grant("CanonicalUser", "READ");
  no_id.grantee->id.reset();
  s3::Grant no_uri = grant("Group", "READ");
  no_uri.grantee->uri.reset();
  s3::Grant no_mail = grant("AmazonCustomerByEmail", "READ");
  no_mail.grantee->email_address.reset();
  const struct {
    s3::Grant grant;
    std::string message;
  } cases[] = {
      {grant("CanonicalUser", "WRITE"), "Cannot safely preserve unsupported object ACL permission 'WRITE'"},
      {grant("CanonicalUser", "SOMETHING"), "Cannot safely preserve unsupported object ACL permission 'SOMETHING'"},
      {grant("Robot", "READ"), "Cannot safely preserve unsupported ACL grantee type 'Robot'"},
      {no_id, "Object ACL canonical user is missing its ID"},
      {no_uri, "Object ACL group grantee is missing its URI"},
      {no_mail, "Object ACL email grantee is missing its address"},
      // The entry is checked before the permission.
      {grant("CanonicalUser", "WRITE", "a\tb"), "Object ACL contains an invalid control character"},
      {grant("CanonicalUser", "READ", "a\xC2\x85"), "Object ACL contains an invalid control character"},
  };
  for (const auto& c : cases) {
    // A valid grant goes first: one bad entry must fail the whole list, even after another has
    // converted.
    auto lists = grants_to_acl_headers(std::vector{grant("CanonicalUser", "READ", "ok"), c.grant});
    ASSERT_FALSE(lists) << c.message;
    EXPECT_EQ(lists.error().kind(), AppError::Kind::InvalidContent);
    EXPECT_EQ(lists.error().text(), c.message);
  }
}

TEST(GrantHeaderEntry, EscapesBackslashesThenQuotes) {
  // Were quotes escaped first, the backslash put before the quote would itself be doubled, and the
  // quote would end the value early.
  EXPECT_EQ(*grant_header_entry("id", R"(a"b\c)"), R"(id="a\"b\\c")");
  EXPECT_EQ(*grant_header_entry("uri", "é"), "uri=\"é\"");  // non-control UTF-8 is kept
}

TEST(EncodeTaggingHeader, PercentEncodesEachPairAndJoins) {
  EXPECT_EQ(encode_tagging_header({{"project", "a b"}, {"x/y", "1"}}), "project=a%20b&x%2Fy=1");
  // An empty value keeps its equals sign, and é is encoded byte by byte as C3 and A9.
  EXPECT_EQ(encode_tagging_header({{"k", ""}, {"-._~", "é"}}), "k=&-._~=%C3%A9");
  EXPECT_EQ(encode_tagging_header({}), std::nullopt);
}

}  // namespace
}  // namespace quelt::commands

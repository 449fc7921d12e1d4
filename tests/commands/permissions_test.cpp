// Object permissions: the canned-ACL check, the grants as the interface shows them, and both
// commands' requests against a loopback server that answers what the gateway will not on demand
// (NotImplemented, a failure halfway through a folder, a failing listing).

#include "commands/permissions.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "net/curl_transport.hpp"
#include "support/fault_server.hpp"
#include "support/recording_service.hpp"
#include "support/profiles.hpp"

namespace quelt::commands {
namespace {

using testing::FaultServer;

using FakeService = testing::RecordingService;

// Builds a single listing page: IsTruncated is false, so one request yields the whole listing, and
// the keys stay in the order given, which lets a test tell listing order from byte order. Keys go
// into the XML unescaped, so they must not contain characters such as & or <.
std::string listing_of(const std::vector<std::string>& keys) {
  std::string xml = "<ListBucketResult><IsTruncated>false</IsTruncated>";
  for (const auto& k : keys) xml += fmt::format("<Contents><Key>{}</Key><Size>1</Size></Contents>", k);
  return xml + "</ListBucketResult>";
}

// The message is left empty on purpose: what a test then reads must come from the code alone.
// NoSuchKey, for example, ends up as "NoSuchKey: Request failed".
std::string error_of(std::string_view code) {
  return fmt::format("<Error><Code>{}</Code><Message></Message></Error>", code);
}

// Two grants in a fixed order: the owner's FULL_CONTROL first, then READ for the AllUsers group.
// The folder test relies on this when it looks at grants[1].
constexpr std::string_view kAcl =
    R"(<AccessControlPolicy><Owner><ID>owner-id</ID><DisplayName>Owner</DisplayName></Owner><AccessControlList>)"
    R"(<Grant><Grantee xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:type="CanonicalUser">)"
    R"(<ID>owner-id</ID><DisplayName>Owner</DisplayName></Grantee><Permission>FULL_CONTROL</Permission></Grant>)"
    R"(<Grant><Grantee xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:type="Group">)"
    R"(<URI>http://acs.amazonaws.com/groups/global/AllUsers</URI></Grantee><Permission>READ</Permission></Grant>)"
    R"(</AccessControlList></AccessControlPolicy>)";

// Holds for reading and for changing an ACL alike, since both use the same target. A handler that
// must tell them apart has to look at the method as well.
bool is_acl_request(const FaultServer::Request& r) { return r.target.ends_with("?acl"); }
bool is_location_question(const FaultServer::Request& r) { return r.target.ends_with("?location"); }

// Matching is exact, without trimming or case folding, and the error quotes the input unchanged,
// so a stray space stays visible. "log-delivery-write" is refused because it is a canned ACL for
// buckets, not for objects.
TEST(ParseCannedAcl, AcceptsExactlyTheSevenCannedValues) {
  for (auto acl : kCannedAcls) EXPECT_EQ(parse_canned_acl(acl), std::string(acl));
  for (const char* bad : {"Private", "public-read ", " private", "", "PUBLIC-READ", "log-delivery-write"}) {
    auto parsed = parse_canned_acl(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().display(), fmt::format("Configuration error: Unsupported object ACL '{}'", bad));
  }
}

// Grants pass through in order and unjudged: an unknown grantee type or permission such as
// "SomethingNew" or "MAYBE" is shown, not dropped or turned into an error.
TEST(AclGrantViews, ShowsEveryGrantAsSent) {
  s3::Grant owner{s3::Grantee{"CanonicalUser", "id1", "Owner", std::nullopt, std::nullopt}, "FULL_CONTROL"};
  s3::Grant odd{s3::Grantee{"SomethingNew", std::nullopt, std::nullopt, "urn:x", std::nullopt}, "WRITE"};
  // A grantee without a type becomes an empty type, while the missing grantee of the next grant
  // becomes no type at all, so the two cases stay distinguishable in the view.
  s3::Grant typeless{s3::Grantee{std::nullopt, "id2", std::nullopt, std::nullopt, std::nullopt}, "MAYBE"};
  s3::Grant nobody{std::nullopt, "READ"};
  s3::Grant no_permission{s3::Grantee{"AmazonCustomerByEmail", std::nullopt, std::nullopt, std::nullopt, "a@b"},
                          std::nullopt};
  const auto views = acl_grant_views(std::vector<s3::Grant>{owner, odd, typeless, nobody, no_permission});
  // The view puts the display name before the ID, the reverse of s3::Grantee: "id1", "Owner" in
  // the first grant turns into "Owner", "id1" here. Swapping them would still compile, as both are
  // optional strings.
  const std::vector<records::AclGrant> expected{
      {"CanonicalUser", "Owner", "id1", std::nullopt, std::nullopt, "FULL_CONTROL"},
      {"SomethingNew", std::nullopt, std::nullopt, "urn:x", std::nullopt, "WRITE"},
      {"", std::nullopt, "id2", std::nullopt, std::nullopt, "MAYBE"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "READ"},
      {"AmazonCustomerByEmail", std::nullopt, std::nullopt, std::nullopt, "a@b", std::nullopt},
  };
  EXPECT_EQ(views, expected);
  EXPECT_TRUE(acl_grant_views(std::nullopt).empty());
}

// An ACL that is unsupported or denied is an answer with a status and a message, not a failure.
// Only an error that says nothing about ACLs, such as a missing object, makes the command fail.
TEST(ReadObjectPermissions, TellsWhyAnAclCannotBeRead) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<records::AclStatus> status_word;  // none: the command fails
    std::string text;                               // the message, or the failure's display
  };
  const std::string unsupported =
      "ACL permissions are not supported for this bucket or provider. The bucket may use Object Ownership with ACLs "
      "disabled.";
  const std::string denied = "Your credentials do not allow viewing or changing ACL permissions for this object.";
  // The "both phrases" case has an unknown code, so the message text must decide. It contains "not
  // implemented" as well as "forbidden", and Unsupported has to win over AccessDenied.
  const std::vector<Case> cases{
      {"not implemented", 501, error_of("NotImplemented"), records::AclStatus::Unsupported, unsupported},
      {"ownership enforced", 400, error_of("AccessControlListNotSupported"), records::AclStatus::Unsupported,
       unsupported},
      {"access denied", 403, error_of("AccessDenied"), records::AclStatus::AccessDenied, denied},
      {"both phrases", 400, "<Error><Code>Odd</Code><Message>not implemented, forbidden</Message></Error>",
       records::AclStatus::Unsupported, unsupported},
      {"missing object", 404, error_of("NoSuchKey"), std::nullopt, "S3 error: NoSuchKey: Request failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService service(
        [&](FaultServer::Connection& conn, const FaultServer::Request&) { conn.answer(c.status, c.body); });
    // A new manager for each case, because it remembers regions and listings between calls and one
    // case could otherwise change the request count of the next.
    s3::S3ClientManager manager(s3::basic_profile_endpoint_check, net::make_curl_transport());
    auto read = read_object_permissions(service.profile(), manager, "bucket", std::nullopt, "photo.jpg", false);
    // The checks below this branch read the result's value, which a failed result does not have,
    // so the failing case must leave the loop body here.
    if (!c.status_word) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().display(), c.text);
      continue;
    }
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(read->status, *c.status_word);
    EXPECT_EQ(read->message, c.text);
    EXPECT_FALSE(read->owner_id);
    EXPECT_FALSE(read->owner_display_name);
    EXPECT_TRUE(read->grants.empty());
    EXPECT_EQ(read->target_count, 1u);
    EXPECT_EQ(read->key, "photo.jpg");
    // One object: no listing and no region question, the ACL request once.
    EXPECT_EQ(service.requests().size(), 1u);
  }
}

// A policy without an AccessControlList element is still a valid answer: the status is Available
// with no grants and no message, and the owner's missing display name stays unset instead of
// becoming an empty string.
TEST(ReadObjectPermissions, AnAclWithoutAGrantListIsAvailableAndEmpty) {
  FakeService service([](FaultServer::Connection& c, const FaultServer::Request&) {
    c.answer(200, "<AccessControlPolicy><Owner><ID>o</ID></Owner></AccessControlPolicy>");
  });
  s3::S3ClientManager manager(s3::basic_profile_endpoint_check, net::make_curl_transport());
  auto read = read_object_permissions(service.profile(), manager, "bucket", std::nullopt, "k", false);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->status, records::AclStatus::Available);
  EXPECT_FALSE(read->message);
  EXPECT_EQ(read->owner_id, "o");
  EXPECT_FALSE(read->owner_display_name);
  EXPECT_TRUE(read->grants.empty());
}

// The listing is deliberately out of byte order. Sorted, it would be "photos/", "photos/a.jpg",
// "photos/b.jpg", so a read that took the first listed key would ask about b.jpg and be noticed.
TEST(FolderPermissions, ReadTheFirstKeyInByteOrderAndChangeEveryTargetInListingOrder) {
  const std::vector<std::string> listed{"photos/b.jpg", "photos/", "photos/a.jpg"};
  FakeService service([&](FaultServer::Connection& c, const FaultServer::Request& r) {
    // The method has to be checked too: the PUT requests also end in ?acl and would otherwise be
    // answered with the policy.
    if (r.method == "GET" && is_acl_request(r)) {
      c.answer(200, kAcl);
    } else if (r.method == "PUT") {
      c.answer(200, "");
    } else {
      c.answer(200, listing_of(listed));
    }
  });
  s3::S3ClientManager manager(s3::basic_profile_endpoint_check, net::make_curl_transport());
  const auto profile = service.profile();

  // Reading a folder costs one listing and one ACL request however many objects it holds. The ACL
  // shown is that of a single key, while target_count tells how many objects a change would touch.
  auto read = read_object_permissions(profile, manager, "bucket", std::nullopt, "photos/", true);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->key, "photos/");
  EXPECT_TRUE(read->is_folder);
  EXPECT_EQ(read->target_count, 3u);
  EXPECT_EQ(read->status, records::AclStatus::Available);
  EXPECT_EQ(read->owner_id, "owner-id");
  EXPECT_EQ(read->owner_display_name, "Owner");
  ASSERT_EQ(read->grants.size(), 2u);
  EXPECT_EQ(read->grants[1].grantee_type, "Group");
  EXPECT_EQ(read->grants[1].uri, "http://acs.amazonaws.com/groups/global/AllUsers");
  EXPECT_EQ(read->grants[1].permission, "READ");
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/bucket/photos/?acl") << "the marker sorts first";

  // Puts a listing of this folder into the cache to show that a successful change discards it. The
  // cached listing is empty, yet three objects are changed below, so the targets come from a new
  // listing and not from the cache.
  s3::ListingKey cached{s3::compute_profile_identity(profile), "bucket", "photos/", "name", "asc"};
  manager.store_cached_listing(cached, std::make_shared<s3::SortedListing>());
  auto set = apply_object_permissions(profile, manager, "bucket", std::nullopt, "photos/", true, "public-read");
  ASSERT_TRUE(set) << set.error().display();
  EXPECT_EQ(set->affected_count, 3u);
  EXPECT_FALSE(manager.find_cached_listing(cached));
  requests = service.requests();
  // The server's record covers the whole test: 2 requests from the read, 1 listing for the change
  // and 3 PUTs. The PUTs therefore start at index 3.
  ASSERT_EQ(requests.size(), 2u + 1u + 3u);
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const auto& put = requests[3 + i];
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.target, "/bucket/" + listed[i] + "?acl");
    EXPECT_EQ(put.header("x-amz-acl"), "public-read");
    // The ACL travels entirely in the x-amz-acl header, so no policy document may be sent along
    // with it.
    EXPECT_TRUE(put.body.empty());
  }
}

// With nothing listed, the folder's own key becomes the only target, so the count is 1 and not 0.
TEST(FolderPermissions, AnEmptyFolderActsOnItsOwnKey) {
  FakeService service([](FaultServer::Connection& c, const FaultServer::Request& r) {
    // The PUT gets the policy as its body too, because only the target is looked at. The change
    // still succeeds, so the body of a 200 answer does not matter to it.
    c.answer(200, is_acl_request(r) ? std::string(kAcl) : listing_of({}));
  });
  s3::S3ClientManager manager(s3::basic_profile_endpoint_check, net::make_curl_transport());
  auto set = apply_object_permissions(service.profile(), manager, "bucket", std::nullopt, "empty/", true, "private");
  ASSERT_TRUE(set) << set.error().display();
  EXPECT_EQ(set->affected_count, 1u);
  EXPECT_EQ(service.requests().back().target, "/bucket/empty/?acl");
}

// Targets are changed one after another, and there is no rollback: f/1 and f/2 keep their new ACL
// when f/3 is refused, and the caller gets only the error, not a count of what was done.
TEST(FolderPermissions, AFailureStopsTheLoopAndKeepsTheCachedListings) {
  const std::vector<std::string> listed{"f/1", "f/2", "f/3", "f/4", "f/5"};
  FakeService service([&](FaultServer::Connection& c, const FaultServer::Request& r) {
    if (r.method == "PUT") {
      if (r.target == "/bucket/f/3?acl") {
        c.answer(403, error_of("AccessDenied"));
      } else {
        c.answer(200, "");
      }
    } else {
      c.answer(200, listing_of(listed));
    }
  });
  s3::S3ClientManager manager(s3::basic_profile_endpoint_check, net::make_curl_transport());
  const auto profile = service.profile();
  s3::ListingKey cached{s3::compute_profile_identity(profile), "bucket", "f/", "name", "asc"};
  manager.store_cached_listing(cached, std::make_shared<s3::SortedListing>());

  auto set = apply_object_permissions(profile, manager, "bucket", std::nullopt, "f/", true, "private");
  ASSERT_FALSE(set);
  // The sentence a read would return as its AccessDenied message arrives here as an error, since a
  // change has no status to carry it.
  EXPECT_EQ(set.error().display(),
            "S3 error: Your credentials do not allow viewing or changing ACL permissions for this object.");
  const auto requests = service.requests();
  // One listing plus the PUTs for f/1, f/2 and f/3.
  ASSERT_EQ(requests.size(), 1u + 3u) << "the fourth and fifth targets are never asked";
  EXPECT_EQ(requests.back().target, "/bucket/f/3?acl");
  EXPECT_TRUE(manager.find_cached_listing(cached));
}

// The counts follow the path taken. Without a region: listing, location question, 2 in all. With
// one: listing, location, second listing, and the ACL request only if that listing works, so 4 or
// 3. A second failure is final.
TEST(FolderPermissions, AFailedListingIsRepeatedOnceInTheDetectedRegion) {
  struct Case {
    const char* name;
    bool region_found;
    bool second_listing_works;
    std::string error;  // empty: success
    std::size_t requests;
  };
  const std::vector<Case> cases{
      {"no region found: the listing's error", false, false, "S3 error: service error", 2},
      {"region found, listed again", true, true, "", 4},
      {"region found, the second listing fails too", true, false, "S3 error: service error", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int listings = 0;
    FakeService service([&](FaultServer::Connection& conn, const FaultServer::Request& r) {
      if (is_location_question(r)) {
        if (c.region_found) {
          conn.answer(200, "<LocationConstraint>eu-central-1</LocationConstraint>");
        } else {
          conn.answer(403, error_of("AccessDenied"));
        }
      } else if (is_acl_request(r)) {
        // Only requests that are neither a location question nor an ACL request get this far, so
        // the counter sees listings alone. It is raised before the second condition is tested and
        // so counts in every case.
        conn.answer(200, kAcl);
      } else if (++listings == 2 && c.second_listing_works) {
        conn.answer(200, listing_of({"d/x"}));
      } else {
        // PermanentRedirect with status 301 is how S3 answers a request for a bucket that lives in
        // another region.
        conn.answer(301, error_of("PermanentRedirect"));
      }
    });
    s3::S3ClientManager manager(s3::basic_profile_endpoint_check, net::make_curl_transport());
    const auto profile = service.profile();
    auto read = read_object_permissions(profile, manager, "bucket", std::nullopt, "d/", true);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().display();
      EXPECT_EQ(read->target_count, 1u);
      // The detected region is remembered for the bucket, so later commands need not ask again.
      EXPECT_EQ(manager.cached_bucket_region(profile, "bucket"), "eu-central-1");
      // The ACL request goes with the client of the detected region.
      EXPECT_NE(service.requests().back().header("authorization").find("/eu-central-1/s3/"), std::string::npos);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().display(), c.error);
    }
    EXPECT_EQ(service.requests().size(), c.requests);
  }
}

}  // namespace
}  // namespace quelt::commands

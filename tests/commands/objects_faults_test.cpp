// What the real gateway will not do on demand, against a loopback server: listings at the
// safety limits, broken pages, buckets in another region, odd bodies, and every refusal of a
// save of edited text.

#include <atomic>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/objects.hpp"
#include "net/curl_transport.hpp"
#include "net/web_url.hpp"
#include "support/fault_server.hpp"
#include "support/profiles.hpp"

namespace quelt::commands {
namespace {

using testing::FaultServer;

// The value of one query parameter of a request target, as sent (still encoded).
std::optional<std::string> query_value(const std::string& target, const std::string& name) {
  // A target without a query string has no parameters at all, which is reported as nullopt, not as
  // an empty value.
  const auto query = target.find('?');
  if (query == std::string::npos) return std::nullopt;
  std::size_t at = query + 1;
  // The bound is <= so that an empty last pair, as in "/b?a=1&", is still looked at; substr at
  // exactly size() is legal and gives an empty string. When no '&' is left, end becomes size(), at
  // becomes size() + 1, and the loop ends.
  while (at <= target.size()) {
    const auto end = std::min(target.find('&', at), target.size());
    const std::string pair = target.substr(at, end - at);
    const auto eq = pair.find('=');
    // A parameter without '=' counts as present with an empty value. For "/b?location" eq is npos,
    // substr(0, npos) is the whole pair, and the result is an empty string inside the optional.
    // Callers that test only the optional, as the servers below do for "location", "acl" and
    // "tagging", rely on this.
    if (pair.substr(0, eq) == name) return eq == std::string::npos ? std::string() : pair.substr(eq + 1);
    at = end + 1;
  }
  return std::nullopt;
}

// One ListObjectsV2 page.
struct Page {
  // Number of objects on the page; their names and sizes are generated by page_xml.
  int keys = 0;
  bool truncated = false;
  // Independent of truncated, so that a script can produce a page that claims more results but
  // carries no token, or an empty one.
  std::optional<std::string> next_token;
  std::vector<std::string> prefixes;
  std::string key_stem = "k";
  // Anything but 200 makes ListingServer send kServiceError with this status, and the other fields
  // are ignored.
  int status = 200;
};

// Renders page number n. The number is part of each key, so keys do not repeat between pages: page
// 2, object 7 is "k002-0007". Its size is (2 * 7919 + 7 * 104729) % 1000 = 941. The sizes are thus
// out of step with the key order, which gives a sort by size real work, and 1000 consecutive
// objects of a page take each size from 0 to 999 once.
std::string page_xml(int n, const Page& page) {
  std::string xml = "<ListBucketResult>";
  xml += page.truncated ? "<IsTruncated>true</IsTruncated>" : "<IsTruncated>false</IsTruncated>";
  // An empty token still writes the element, so "no token" and "empty token" are different bodies
  // on the wire.
  if (page.next_token) xml += "<NextContinuationToken>" + *page.next_token + "</NextContinuationToken>";
  for (int i = 0; i < page.keys; ++i) {
    xml += fmt::format("<Contents><Key>{}{:03}-{:04}</Key><Size>{}</Size><StorageClass>STANDARD</StorageClass>"
                       "<LastModified>2025-03-01T08:00:00.000Z</LastModified></Contents>",
                       page.key_stem, n, i, (n * 7919 + i * 104729) % 1000);
  }
  for (const auto& p : page.prefixes) xml += "<CommonPrefixes><Prefix>" + p + "</Prefix></CommonPrefixes>";
  return xml + "</ListBucketResult>";
}

// The message is empty on purpose of the texts: the tests expect such an error to be displayed as
// "service error".
constexpr std::string_view kServiceError = "<Error><Code>InternalError</Code><Message></Message></Error>";

// A bucket that lives in `home` and serves the listing pages of `script` (numbered from 0 by
// the requests that reach it in its region). Requests signed for another region get a 301;
// GetBucketLocation answers `home`, or 403 when `location_fails`.
class ListingServer {
 public:
  // The handler loop keeps answering on one connection until read_request yields nothing, so
  // kept-alive clients are served. The handler captures this, so the object must stay where it was
  // built.
  ListingServer(std::function<Page(int)> script, std::string home = "us-east-1", bool location_fails = false)
      : script_(std::move(script)),
        home_(std::move(home)),
        location_fails_(location_fails),
        server_([this](FaultServer::Connection& c) {
          while (auto r = c.read_request()) handle(c, *r);
        }) {}

  std::string endpoint() const { return server_.endpoint(); }
  int location_requests() const { return location_requests_.load(); }
  // Returns a copy taken under the lock, because the handler may append while a test reads.
  std::vector<std::string> targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
  }
  // Counts the listing requests that got past the region check. Redirected requests, location
  // questions and HEADs are left out.
  int list_requests() const { return static_cast<int>(targets().size()); }

 private:
  void handle(FaultServer::Connection& c, const FaultServer::Request& r) {
    // Comes before the region check, so the location question is answered whatever region it was
    // signed for. Otherwise a client that guessed wrong could not learn the right region this way.
    if (query_value(r.target, "location")) {
      ++location_requests_;
      if (location_fails_) {
        c.answer(403, "<Error><Code>AccessDenied</Code><Message></Message></Error>");
      } else {
        c.answer(200, "<LocationConstraint>" + home_ + "</LocationConstraint>");
      }
      return;
    }
    // A redirected request returns before it is recorded, so it uses up no page number and does
    // not show in targets(). The extra header is passed as a raw line and needs its own CRLF.
    if (signed_region(r) != home_) {
      c.answer(301, "<Error><Code>PermanentRedirect</Code></Error>", "x-amz-bucket-region: " + home_ + "\r\n");
      return;
    }
    if (r.method == "HEAD") {
      c.answer(404, "");
      return;
    }
    // The page number is the count of listings recorded so far, taken and advanced under one lock
    // so that two requests cannot get the same one. It follows the order of arrival, not the
    // continuation token: a repeated first request gets page 1, not page 0. Tests of tokens
    // therefore have to look at targets().
    int n = 0;
    {
      std::lock_guard lock(mutex_);
      n = static_cast<int>(targets_.size());
      targets_.push_back(r.target);
    }
    const Page page = script_(n);
    // The request has been recorded by now, so a failed page counts in list_requests() like a good
    // one.
    if (page.status != 200) {
      c.answer(page.status, kServiceError);
      return;
    }
    c.answer(200, page_xml(n, page));
  }

  std::function<Page(int)> script_;
  std::string home_;
  bool location_fails_;
  std::atomic<int> location_requests_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
  // Declared last, so it is constructed after the script, the mutex and the counters its handler
  // uses, and destroyed before them. Moving it up would let a request reach members that do not
  // exist yet or any more.
  FaultServer server_;
};

// A script of nothing but this page makes each listing fail, even in the right region, so a retry
// after region discovery fails too.
Page error_page() {
  Page p;
  p.status = 500;
  return p;
}

// Pages 0 .. count-1 of `keys` objects each, truncated with token "t{n+1}" except the last.
std::function<Page(int)> pages(int count, int keys, bool last_truncated = false) {
  // Captures by value, since the returned script outlives this call. pages(3, 2) gives page 0 with
  // token "t1", page 1 with "t2" and page 2 with no token and not truncated. With last_truncated
  // the condition holds for each n, so the listing never ends by itself and only the reader's
  // limits stop it.
  return [=](int n) {
    Page p;
    p.keys = keys;
    p.truncated = n + 1 < count || last_truncated;
    if (p.truncated) p.next_token = "t" + std::to_string(n + 1);
    return p;
  };
}

// Each server gets a manager of its own, made after it and dropped before it, so that no
// kept-alive connection outlives the server.
std::unique_ptr<s3::S3ClientManager> manager_for_test() {
  // The real curl transport is used, so these tests cover the path from the command down to the
  // socket.
  return std::make_unique<s3::S3ClientManager>(s3::basic_profile_endpoint_check, net::make_curl_transport());
}

// Shared shortcuts for the tests. They take the server and the manager from the test, which must
// declare the server first: locals are destroyed in reverse order, so the manager and its
// connections go first.
class ObjectsFaults : public ::testing::Test {
 protected:
  static records::Profile profile_for(const ListingServer& server) {
    return testing::custom_profile(server.endpoint());
  }

  // Asks for size descending, an order the service does not offer, so the command has to read the
  // whole folder before it can return the first rows. The complete-result limits apply to this way
  // only.
  static std::expected<records::ObjectListing, AppError> sorted_list(
      const ListingServer& server, s3::S3ClientManager& manager, std::optional<std::string> region = std::nullopt) {
    ListObjectsRequest r;
    r.bucket = "b";
    r.bucket_region = std::move(region);
    r.sort_field = "size";
    r.sort_direction = "desc";
    return list_objects(profile_for(server), manager, r);
  }

  // Leaves the sort fields at their defaults, which takes the plain way: one page of the service
  // is handed on as it came.
  static std::expected<records::ObjectListing, AppError> plain_list(
      const ListingServer& server, s3::S3ClientManager& manager, std::optional<std::string> region = std::nullopt) {
    ListObjectsRequest r;
    r.bucket = "b";
    r.bucket_region = std::move(region);
    return list_objects(profile_for(server), manager, r);
  }

  // The two nullopt arguments leave the optional fields of the request unset; bucket and query are
  // all a search needs here.
  static std::expected<records::SearchResult, AppError> search(const ListingServer& server,
                                                               s3::S3ClientManager& manager, std::string query) {
    return search_objects(profile_for(server), manager, {"b", std::nullopt, std::nullopt, std::move(query)});
  }
};

// Each case states the error text, if any, and the exact number of listing requests, so that a
// limit that triggers one page too early or too late is noticed as well.
TEST_F(ObjectsFaults, SortedReadWithinAndBeyondItsLimits) {
  const std::string requests_text =
      "Configuration error: This folder requires more than 100 S3 LIST requests for complete-result sorting. Use "
      "name ascending or narrow the prefix.";
  const std::string items_text =
      "Configuration error: This folder exceeds the 100000-item safety limit for complete-result sorting. Use name "
      "ascending or narrow the prefix.";
  const std::string no_token = "S3 error: S3 returned a truncated sorted listing without a continuation token";
  const struct {
    std::string name;
    std::function<Page(int)> script;
    std::string error;  // empty: listed
    int requests;
  } cases[] = {
      {"exactly 100,000 rows in 100 pages", pages(100, 1000), "", 100},
      {"one more item on the last page",
       [](int n) {
         // Common prefixes count towards the item limit: 100 * 1000 objects plus this one prefix
         // make 100,001 items, one above the limit, while the case before it stays at exactly
         // 100,000 and passes.
         auto p = pages(100, 1000)(n);
         if (n == 99) p.prefixes = {"extra/"};
         return p;
       },
       items_text, 100},
      {"a 101st request would be needed", pages(1000, 1), requests_text, 100},
      {"truncated without a token",
       [](int) {
         // Expects two requests: the first read fails on the missing token, the region is looked
         // up, and the whole read is tried once more with the same result.
         Page p;
         p.keys = 3;
         p.truncated = true;
         return p;
       },
       no_token, 2},
      {"truncated with an empty token",
       [](int) {
         // An empty token has to be treated like a missing one. Sending it on could start the
         // listing again from the beginning.
         Page p;
         p.keys = 3;
         p.truncated = true;
         p.next_token = "";
         return p;
       },
       no_token, 2},
  };
  // A fresh server and manager for each case: page numbers start at 0 again, and no cached region
  // or stored listing carries over.
  for (const auto& c : cases) {
    ListingServer server(c.script);
    auto manager = manager_for_test();
    auto listed = sorted_list(server, *manager);
    if (c.error.empty()) {
      ASSERT_TRUE(listed) << c.name << ": " << listed.error().display();
      // All 100,000 rows were read, but the caller gets the first 1000 of them, hence is_truncated
      // although the service had no more pages.
      EXPECT_EQ(listed->objects.size(), 1000u) << c.name;
      EXPECT_TRUE(listed->is_truncated) << c.name;
      // Each size occurs 100 times over the 100 pages, so the first 1000 rows in descending order
      // run from size 999 down to 990.
      EXPECT_GE(listed->objects.front().size, listed->objects.back().size) << c.name;
    } else {
      ASSERT_FALSE(listed) << c.name;
      EXPECT_EQ(listed.error().display(), c.error) << c.name;
    }
    // For the request limit this shows that the 101st request is never sent: after 100 pages of
    // one object the last page is still truncated, and that alone is enough to refuse.
    EXPECT_EQ(server.list_requests(), c.requests) << c.name;
    // The limits are the folder's: no region question for them. Any other failure is repeated
    // once after one.
    EXPECT_EQ(server.location_requests(), c.error == no_token ? 1 : 0) << c.name;
  }
}

TEST_F(ObjectsFaults, SortedReadSendsItsTokensAndListsARepeatedPrefixOnce) {
  ListingServer server([](int n) {
    auto p = pages(3, 2)(n);
    // "same/" comes on all three pages, and the other prefix is new on each: "p0/", "p1/", "p2/".
    p.prefixes = {"same/", "p" + std::to_string(n) + "/"};
    return p;
  });
  auto manager = manager_for_test();
  auto listed = sorted_list(server, *manager);
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ(listed->objects.size(), 6u);
  // Prefixes have no size, so they are ordered by name, in the requested direction: descending
  // puts "same/" before "p2/", "p1/" and "p0/".
  EXPECT_EQ(listed->common_prefixes, (std::vector<std::string>{"same/", "p2/", "p1/", "p0/"}));
  const auto targets = server.targets();
  ASSERT_EQ(targets.size(), 3u);
  // The first request must carry no token; each later one carries the token of the page before it,
  // "t1" from page 0 and "t2" from page 1.
  EXPECT_FALSE(query_value(targets[0], "continuation-token"));
  EXPECT_EQ(query_value(targets[1], "continuation-token"), "t1");
  EXPECT_EQ(query_value(targets[2], "continuation-token"), "t2");
  EXPECT_EQ(query_value(targets[0], "max-keys"), "1000");
  // query_value does not decode, so the delimiter "/" shows up in its encoded form.
  EXPECT_EQ(query_value(targets[0], "delimiter"), "%2F");

  // The plain way passes a repeated prefix through.
  ListingServer plain_server([](int) {
    Page p;
    p.prefixes = {"same/", "same/"};
    return p;
  });
  auto plain_manager = manager_for_test();
  auto plain = plain_list(plain_server, *plain_manager);
  ASSERT_TRUE(plain) << plain.error().display();
  EXPECT_EQ(plain->common_prefixes, (std::vector<std::string>{"same/", "same/"}));
}

TEST_F(ObjectsFaults, BucketInAnotherRegionIsFoundRememberedAndUsed) {
  // Both ways of listing have to do the region discovery, so the same steps run for each.
  for (const bool sorted : {false, true}) {
    ListingServer server(pages(1, 2), "eu-west-1");
    s3::S3ClientManager manager(s3::basic_profile_endpoint_check, net::make_curl_transport());
    const auto profile = testing::custom_profile(server.endpoint());
    ListObjectsRequest r;
    r.bucket = "b";
    // A wrong hint: the first request is signed for us-west-2 and gets the 301, the location is
    // asked for, and the listing is repeated in eu-west-1.
    r.bucket_region = "us-west-2";
    if (sorted) r.sort_field = "size";
    if (sorted) r.sort_direction = "desc";
    auto first = list_objects(profile, manager, r);
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(first->objects.size(), 2u);
    EXPECT_EQ(first->bucket_region, "eu-west-1");
    EXPECT_EQ(manager.cached_bucket_region(profile, "b"), "eu-west-1");

    // The request still carries the wrong us-west-2, so the remembered region has to win over the
    // one passed in. Without bypass_cache the sorted read could be answered from its stored
    // listing and would prove nothing about the region.
    r.bypass_cache = true;  // a second read, straight to the bucket's region
    auto second = list_objects(profile, manager, r);
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(second->bucket_region, "eu-west-1");
    // One location question for two reads shows that the second one used the remembered region.
    // The count of two listings leaves out the redirected attempt.
    EXPECT_EQ(server.location_requests(), 1) << sorted;
    EXPECT_EQ(server.list_requests(), 2) << sorted;
  }
}

TEST_F(ObjectsFaults, FailuresAfterRegionDiscoveryKeepTheirTexts) {
  {
    // The listing gets a 301 and the location question a 403, so there is no region to retry in.
    // The text therefore lacks the "Retry failed" part that the plain way adds below.
    ListingServer no_region(pages(1, 1), "eu-west-1", /*location_fails=*/true);
    auto manager = manager_for_test();
    auto plain = plain_list(no_region, *manager);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().display(), "S3 error: service error");
    auto sorted = sorted_list(no_region, *manager);
    ASSERT_FALSE(sorted);
    EXPECT_EQ(sorted.error().display(), "S3 error: service error");
  }
  // Here the bucket is in the expected region and the lookup works, but the retry fails too. The
  // plain way then marks the text as a retry; the sorted way reports the bare error.
  ListingServer failing([](int) { return error_page(); });
  auto manager = manager_for_test();
  auto plain = plain_list(failing, *manager);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().display(), "S3 error: Retry failed: service error");
  EXPECT_EQ(failing.location_requests(), 1);
  auto sorted = sorted_list(failing, *manager);
  ASSERT_FALSE(sorted);
  EXPECT_EQ(sorted.error().display(), "S3 error: service error");
  // The count goes from 1 to 2: the failed retry of the plain listing did not spare the sorted one
  // its own location question.
  EXPECT_EQ(failing.location_requests(), 2);
  // Nothing was stored: the next page token has no listing to continue.
  ListObjectsRequest next;
  next.bucket = "b";
  next.sort_field = "size";
  next.continuation_token = "x:1";
  auto expired = list_objects(profile_for(failing), *manager, next);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().display(), "Configuration error: This listing has expired. Refresh the folder to continue.");
}

TEST_F(ObjectsFaults, MaxKeysGoesToTheServiceUnchangedInThePlainWay) {
  // Zero, a negative number and one above 1000 all have to arrive as they are; judging them is
  // left to the service.
  for (const std::int32_t keys : {0, -3, 5000}) {
    ListingServer server(pages(1, 0));
    ListObjectsRequest r;
    r.bucket = "b";
    r.max_keys = keys;
    r.prefix = "dir/";
    // An empty delimiter means none, so the parameter must be missing from the request and not be
    // sent with an empty value.
    r.delimiter = "";
    auto manager = manager_for_test();
    ASSERT_TRUE(list_objects(profile_for(server), *manager, r));
    ASSERT_EQ(server.targets().size(), 1u);
    EXPECT_EQ(query_value(server.targets()[0], "max-keys"), std::to_string(keys));
    EXPECT_FALSE(query_value(server.targets()[0], "delimiter"));
    EXPECT_EQ(query_value(server.targets()[0], "prefix"), "dir%2F");
  }
}

TEST_F(ObjectsFaults, SearchStopsAtItsLimitsAndSaysSo) {
  // The limits are 100 pages, 100,000 scanned objects and 10,000 matches. With 1500 objects per
  // page, 66 pages give 99,000, and the 67th is cut after 1000 of its objects, hence 67 requests.
  // An empty query matches each key. "K00" matches pages 0 to 9 whatever the case ("k000-" to
  // "k009-"), and "-0999" matches one key per page. Reaching the match limit reports truncation
  // even when the last page was the end.
  const struct {
    std::string name;
    std::function<Page(int)> script;
    std::string query;
    std::uint64_t scanned;
    std::size_t matches;
    bool truncated;
    int requests;
  } cases[] = {
      {"100,000 objects, the last page the end", pages(100, 1000), "zzz", 100'000, 0, false, 100},
      {"more than 100 pages", pages(100, 1000, true), "zzz", 100'000, 0, true, 100},
      {"more objects per page than the limit leaves", pages(101, 1500), "zzz", 100'000, 0, true, 67},
      {"exactly 10,000 matches, also at the very end", pages(10, 1000), "", 10'000, 10'000, true, 10},
      {"10,000 matches stop the walk", pages(50, 1000), "K00", 10'000, 10'000, true, 10},
      {"few matches", pages(3, 1000), "-0999", 3'000, 3, false, 3},
  };
  for (const auto& c : cases) {
    ListingServer server(c.script);
    auto manager = manager_for_test();
    auto found = search(server, *manager, c.query);
    ASSERT_TRUE(found) << c.name << ": " << found.error().display();
    EXPECT_EQ(found->scanned_objects, c.scanned) << c.name;
    EXPECT_EQ(found->objects.size(), c.matches) << c.name;
    EXPECT_EQ(found->is_truncated, c.truncated) << c.name;
    EXPECT_EQ(server.list_requests(), c.requests) << c.name;
    // A search has to see the keys below all prefixes, so it must send no delimiter.
    EXPECT_FALSE(query_value(server.targets()[0], "delimiter")) << c.name;
  }
}

TEST_F(ObjectsFaults, SearchFailuresNameWhereTheyHappened) {
  {
    // Pages 0 and 1 were read before page 2 fails, which is the "2 S3 pages" of the text. A bucket
    // that has already answered is in the right region, so there is no location question and no
    // retry.
    ListingServer third_fails([](int n) {
      auto p = pages(5, 10)(n);
      if (n == 2) p.status = 500;
      return p;
    });
    auto manager = manager_for_test();
    auto failed = search(third_fails, *manager, "k");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "S3 error: Search failed after reading 2 S3 pages: service error");
    EXPECT_EQ(third_fails.location_requests(), 0);
  }
  {
    ListingServer no_token([](int) {
      Page p;
      p.keys = 1;
      p.truncated = true;
      return p;
    });
    auto manager = manager_for_test();
    auto failed = search(no_token, *manager, "k");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(),
              "S3 error: S3 returned a truncated search listing without a continuation token");
  }
  {
    // A failure on the first page may mean a wrong region, so it is followed by one location
    // question and one retry, and the text names the retry.
    ListingServer always_fails([](int) { return error_page(); });
    auto manager = manager_for_test();
    auto failed = search(always_fails, *manager, "k");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "S3 error: Search retry failed: service error");
    EXPECT_EQ(always_fails.location_requests(), 1);
  }
  // Starts with the redirect, then reads three pages in ap-south-1. Each page has one key ending
  // in "-0003", which gives the three matches.
  ListingServer elsewhere(pages(3, 10), "ap-south-1");
  auto manager = manager_for_test();
  auto found = search(elsewhere, *manager, "-0003");
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(found->objects.size(), 3u);
  EXPECT_EQ(manager->cached_bucket_region(profile_for(elsewhere), "b"), "ap-south-1");
}

TEST_F(ObjectsFaults, PresignedLinkIsSignedForTheBucketsRegion) {
  ListingServer server(pages(1, 0), "eu-central-1");
  auto owned = manager_for_test();
  auto& manager = *owned;
  const auto profile = profile_for(server);
  // With no region passed and none remembered, the link is signed for us-east-1 although the
  // bucket is elsewhere: signing sends no request, so nothing can correct it. The region is read
  // from the credential scope in the link, whose slashes are encoded.
  auto plain = get_presigned_url(profile, manager, "b", std::nullopt, "k.pdf", 60);
  ASSERT_TRUE(plain) << plain.error().display();
  EXPECT_NE(plain->find("%2Fus-east-1%2Fs3%2F"), std::string::npos) << *plain;
  EXPECT_NE(plain->find("response-content-type=application%2Fpdf"), std::string::npos) << *plain;
  EXPECT_NE(plain->find("response-content-disposition=inline"), std::string::npos) << *plain;
  EXPECT_EQ(server.location_requests(), 0);  // made locally

  // A region passed in is used as it is. The key "k" has no extension to derive a type from, so
  // the link must not set one.
  auto passed = get_presigned_url(profile, manager, "b", "eu-central-1", "k", 60);
  ASSERT_TRUE(passed);
  EXPECT_NE(passed->find("%2Feu-central-1%2Fs3%2F"), std::string::npos) << *passed;
  EXPECT_EQ(passed->find("response-content-type"), std::string::npos) << *passed;

  // A refused lifetime is tried once more in the detected region, which is then remembered.
  auto too_long = get_presigned_url(profile, manager, "b", std::nullopt, "k", 604'801);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().display(), "S3 error: `expires_in` must be no longer than one week");
  EXPECT_EQ(server.location_requests(), 1);
  // The detected region wins over the us-west-1 passed in, as it does for listings.
  auto remembered = get_presigned_url(profile, manager, "b", "us-west-1", "k", 60);
  ASSERT_TRUE(remembered);
  EXPECT_NE(remembered->find("%2Feu-central-1%2Fs3%2F"), std::string::npos) << *remembered;
}

TEST_F(ObjectsFaults, LinksToKeysWithDotSegmentsKeepTheirPathOrAreRefused) {
  // URL parsers resolve a segment that is exactly "." or "..": /bkt/p/../x1 would become /bkt/x1,
  // another object under a signature that no longer fits. Encoding the slashes as well leaves one
  // segment, "bkt%2Fp%2F..%2Fx1", which is neither. With the bucket in the host name, a key "." or
  // ".." is the whole path and has no slash to encode, and parsers treat "%2e" like a dot, so such
  // a link is refused. Keys without dot segments keep their real slashes.
  const struct {
    bool path_style;
    std::string key;
    std::string link_start;  // empty: refused
  } cases[] = {
      {true, "a/b.txt", "http://s3.example.test:9000/bkt/a/b.txt?"},
      {true, "p/../x1", "http://s3.example.test:9000/bkt%2Fp%2F..%2Fx1?"},
      {true, "p/./x5", "http://s3.example.test:9000/bkt%2Fp%2F.%2Fx5?"},
      {true, "..", "http://s3.example.test:9000/bkt%2F..?"},
      {false, "a/b.txt", "http://bkt.s3.example.test:9000/a/b.txt?"},
      {false, "q/..", "http://bkt.s3.example.test:9000/q%2F..?"},
      {false, "../x", "http://bkt.s3.example.test:9000/..%2Fx?"},
      {false, ".", ""},
      {false, "..", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // Nothing listens at this address and nothing has to: the region is passed in, so the link is
    // made without a request.
    auto profile = testing::custom_profile("http://s3.example.test:9000");
    profile.path_style = c.path_style;
    auto manager = manager_for_test();
    const auto link = get_presigned_url(profile, *manager, "bkt", "us-east-1", c.key, 60);
    if (c.link_start.empty()) {
      ASSERT_FALSE(link);
      EXPECT_EQ(link.error().display(), "Configuration error: " + std::string(kUnlinkableKey));
      continue;
    }
    ASSERT_TRUE(link) << link.error().display();
    EXPECT_TRUE(link->starts_with(c.link_start)) << *link;
    // What a browser makes of the link is the link itself: no segment is resolved away.
    const auto parsed = net::parse_web_url(*link);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->href(), *link);
  }
}

// An object server for the preview: GetObject answers the raw answer of `respond`.
class RawServer {
 public:
  // respond writes the whole answer, status line and headers included, so that a case can send
  // lengths and framing an ordinary answer would not have.
  explicit RawServer(std::function<void(FaultServer::Connection&)> respond)
      : respond_(std::move(respond)), server_([this](FaultServer::Connection& c) {
          while (auto r = c.read_request()) {
            if (query_value(r->target, "location")) {
              // An empty constraint stands for us-east-1 in S3. Answering it here keeps a region
              // lookup from using up the scripted answer.
              c.answer(200, "<LocationConstraint/>");
              continue;
            }
            respond_(c);
            // Closing is part of the answer: a body shorter than its Content-Length is noticed as
            // broken off only when the connection ends. Without it the client would wait for the
            // missing bytes.
            c.close();
            return;
          }
        }) {}
  std::string endpoint() const { return server_.endpoint(); }

 private:
  std::function<void(FaultServer::Connection&)> respond_;
  FaultServer server_;
};

std::string chunked(const std::string& body) {
  // Sends the body as one chunk with its size in hex, 1000 as "3e8", followed by the closing zero
  // chunk. No Content-Length is sent, so the client learns the size only by reading. The body must
  // not be empty, because a first chunk of size 0 would already end it.
  return fmt::format("HTTP/1.1 200 OK\r\nETag: \"c\"\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
                     body.size(), body);
}

TEST_F(ObjectsFaults, PreviewOfBodiesOfUnknownOrFalseLength) {
  // A declared length can be refused from the headers alone: 3670016 bytes are 3.5 * 1024 * 1024,
  // above the default of 2 MB, and no body is ever sent. Without a length the limit is applied
  // while reading, with another text; there the limit of 1000 bytes is shown in whole megabytes as
  // 0. The last case declares 100 bytes and sends 10.
  const struct {
    std::string name;
    std::function<void(FaultServer::Connection&)> respond;
    std::optional<std::uint64_t> max_bytes;
    std::string outcome;  // the content, or the error's display
  } cases[] = {
      {"unknown length within the limit", [](FaultServer::Connection& c) { c.write(chunked(std::string(1000, 'a'))); },
       1000, std::string(1000, 'a')},
      {"unknown length one byte over",
       [](FaultServer::Connection& c) { c.write(chunked(std::string(1001, 'a'))); }, 1000,
       "Invalid content: Object exceeds the configured text preview limit of 0 MB. Increase the limit in Settings or "
       "download it."},
      {"a length above the default limit is refused before the body",
       [](FaultServer::Connection& c) { c.write("HTTP/1.1 200 OK\r\nContent-Length: 3670016\r\n\r\n"); },
       std::nullopt,
       "Invalid content: Object is too large to preview as text (3.50 MB; configured limit 2 MB). Increase the "
       "text preview limit in Settings or download it."},
      {"a body that breaks off",
       [](FaultServer::Connection& c) { c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten.."); },
       std::nullopt, "S3 error: streaming error"},
  };
  for (const auto& c : cases) {
    RawServer server(c.respond);
    s3::S3ClientManager manager(s3::basic_profile_endpoint_check, net::make_curl_transport());
    auto got = get_object_content(testing::custom_profile(server.endpoint()), manager, "b", std::nullopt, "k",
                                  c.max_bytes);
    // Content and error text share one column, so a case that should fail but succeeds prints what
    // it got.
    EXPECT_EQ(got ? got->content : got.error().display(), c.outcome) << c.name;
  }
}

// An object "k" with ETag "\"e1\"" for the save: each request kind answers as the case says,
// and every request is recorded.
struct SaveScript {
  // Raw header lines added after the ETag of the HEAD answer; each needs its own CRLF.
  std::string head_extra = "Content-Type: text/plain\r\n";
  int acl_status = 200;
  // Two grants: full control for the owner and read for everyone. The owner's grant puts a
  // full-control header on any PUT that carries the grants, which is what the refusal test looks
  // for.
  std::string acl_body =
      "<AccessControlPolicy><Owner><ID>owner</ID></Owner><AccessControlList><Grant><Grantee "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:type=\"CanonicalUser\"><ID>owner</ID></Grantee>"
      "<Permission>FULL_CONTROL</Permission></Grant><Grant><Grantee "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:type=\"Group\"><URI>http://acs.amazonaws.com/"
      "groups/global/AllUsers</URI></Grantee><Permission>READ</Permission></Grant></AccessControlList>"
      "</AccessControlPolicy>";
  int tagging_status = 200;
  // The space in the value shows whether the tags are encoded when they are put into a header.
  std::string tagging_body = "<Tagging><TagSet><Tag><Key>team</Key><Value>a b</Value></Tag></TagSet></Tagging>";
  // The status of each PUT in turn (the last one repeats).
  std::vector<int> put_statuses{200};
};

class SaveServer {
 public:
  explicit SaveServer(SaveScript script)
      : script_(std::move(script)), server_([this](FaultServer::Connection& c) {
          while (auto r = c.read_request()) handle(c, *r);
        }) {}

  std::string endpoint() const { return server_.endpoint(); }
  // A copy under the lock, for the same reason as ListingServer::targets().
  std::vector<FaultServer::Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<FaultServer::Request> puts() const {
    std::vector<FaultServer::Request> out;
    for (auto& r : requests()) {
      if (r.method == "PUT") out.push_back(r);
    }
    return out;
  }

 private:
  void handle(FaultServer::Connection& c, const FaultServer::Request& r) {
    // Counts the PUTs including the current one, so it starts at 1 for the first. With {501, 200}
    // the first PUT takes entry 0 and gets 501, the second takes entry 1 and gets 200, and any
    // further one stays at 200.
    std::size_t put_index = 0;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(r);
      for (const auto& seen : requests_) put_index += seen.method == "PUT" ? 1 : 0;
    }
    if (r.method == "HEAD") {
      c.answer(200, "", "ETag: \"e1\"\r\n" + script_.head_extra);
    } else if (r.method == "GET" && query_value(r.target, "acl")) {
      c.answer(script_.acl_status, script_.acl_status == 200 ? script_.acl_body : error_for(script_.acl_status));
    } else if (r.method == "GET" && query_value(r.target, "tagging")) {
      c.answer(script_.tagging_status,
               script_.tagging_status == 200 ? script_.tagging_body : error_for(script_.tagging_status));
    } else if (r.method == "PUT") {
      const int status = script_.put_statuses[std::min(put_index, script_.put_statuses.size()) - 1];
      if (status == 200) {
        c.answer(200, "", "ETag: \"e2\"\r\n");
      } else {
        c.answer(status, error_for(status));
      }
    } else {
      // Any other request, a location question for instance, gets a 400 but is recorded all the
      // same, so it would upset the exact request counts of the tests.
      c.answer(400, "");
    }
  }

  static std::string error_for(int status) {
    const char* code = status == 501 ? "NotImplemented"
                       : status == 403 ? "AccessDenied"
                       : status == 412 ? "PreconditionFailed"
                       : status == 409 ? "ConditionalRequestConflict"
                                       : "InternalError";
    return fmt::format("<Error><Code>{}</Code><Message></Message></Error>", code);
  }

  SaveScript script_;
  mutable std::mutex mutex_;
  std::vector<FaultServer::Request> requests_;
  // Last for the same reason as in ListingServer: the handler uses the members above it.
  FaultServer server_;
};

TEST_F(ObjectsFaults, SaveCarriesOverEverythingTheObjectHolds) {
  SaveScript script;
  // One header of each kind a PUT would silently drop if it were not sent again, since a PUT
  // replaces the object together with its metadata. The version id is not carried over; it pins
  // the reads that follow.
  script.head_extra =
      "Content-Type: text/csv\r\nCache-Control: no-cache\r\nContent-Disposition: inline\r\nContent-Encoding: "
      "identity\r\nContent-Language: de\r\nExpires: Wed, 21 Oct 2026 07:28:00 GMT\r\n"
      "x-amz-website-redirect-location: /other\r\nx-amz-meta-owner: ana\r\nx-amz-storage-class: STANDARD_IA\r\n"
      "x-amz-server-side-encryption: aws:kms\r\nx-amz-server-side-encryption-aws-kms-key-id: key-1\r\n"
      "x-amz-server-side-encryption-bucket-key-enabled: true\r\nx-amz-object-lock-mode: GOVERNANCE\r\n"
      "x-amz-object-lock-retain-until-date: 2030-01-01T00:00:00Z\r\nx-amz-object-lock-legal-hold: ON\r\n"
      "x-amz-version-id: v7\r\n";
  SaveServer server(script);
  s3::S3ClientManager manager(s3::basic_profile_endpoint_check, net::make_curl_transport());
  auto saved = put_object_content(testing::custom_profile(server.endpoint()), manager, "b", std::nullopt, "k",
                                  "new text", "\"e1\"");
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(*saved, "\"e2\"");

  const auto requests = server.requests();
  // The order is HEAD, ACL, tags, PUT. The object is written only after all that has to be
  // preserved is known.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(query_value(requests[1].target, "versionId"), "v7");  // the ACL of the version inspected
  // The tags too are read for the version the HEAD described, so a version written in between
  // cannot mix its tags into the save.
  EXPECT_EQ(query_value(requests[2].target, "versionId"), "v7");
  const auto& put = requests[3];
  EXPECT_EQ(put.body, "new text");
  // An empty value means that the header must not carry anything: there are no grants for the ACL
  // permissions, and no canned x-amz-acl beside the explicit grants. The tag value's space has to
  // arrive as %20.
  const std::pair<std::string, std::string> headers[] = {
      {"if-match", "\"e1\""},
      {"content-type", "text/csv"},
      {"cache-control", "no-cache"},
      {"content-disposition", "inline"},
      {"content-encoding", "identity"},
      {"content-language", "de"},
      {"expires", "Wed, 21 Oct 2026 07:28:00 GMT"},
      {"x-amz-website-redirect-location", "/other"},
      {"x-amz-meta-owner", "ana"},
      {"x-amz-storage-class", "STANDARD_IA"},
      {"x-amz-server-side-encryption", "aws:kms"},
      {"x-amz-server-side-encryption-aws-kms-key-id", "key-1"},
      {"x-amz-server-side-encryption-bucket-key-enabled", "true"},
      {"x-amz-object-lock-mode", "GOVERNANCE"},
      {"x-amz-object-lock-retain-until-date", "2030-01-01T00:00:00Z"},
      {"x-amz-object-lock-legal-hold", "ON"},
      {"x-amz-tagging", "team=a%20b"},
      {"x-amz-grant-full-control", "id=\"owner\""},
      {"x-amz-grant-read", "uri=\"http://acs.amazonaws.com/groups/global/AllUsers\""},
      {"x-amz-grant-read-acp", ""},
      {"x-amz-grant-write-acp", ""},
      {"content-md5", ""},
      {"x-amz-acl", ""},
  };
  for (const auto& [name, value] : headers) EXPECT_EQ(put.header(name), value) << name;
}

TEST_F(ObjectsFaults, SaveRefusalsAndFallbacks) {
  const std::string changed =
      "S3 error: This object has changed since it was opened. Copy your edits, then reopen it before saving.";
  // One row per outcome. put_if_match and put_has_grants have one entry per PUT in the order sent,
  // so they also fix how many PUTs there are; empty lists mean that nothing was written.
  struct Case {
    std::string name;
    SaveScript script;
    std::string expected_etag = "\"e1\"";
    std::string outcome;  // the new ETag, or the error's display
    std::vector<std::string> put_if_match;
    std::vector<bool> put_has_grants;
    int requests;
  };
  // Starts from a default script, in which each step succeeds, and changes just what the case is
  // about.
  auto with = [](auto change) {
    SaveScript s;
    change(s);
    return s;
  };
  // A full save takes 4 requests, and a second PUT makes it 5. Smaller counts show where it
  // stopped: 0 for an empty ETag, 1 after the HEAD, 2 after the ACL, 3 after the tags. A 501 means
  // the service lacks the feature, so there is nothing to lose and the save goes on; a 403 means
  // something may be there that would be lost, so it stops. A 412 is tried again with the bare
  // ETag, while a 409 or 500 is final.
  const Case cases[] = {
      {"ACLs not implemented: saved without grants",
       with([](SaveScript& s) { s.acl_status = 501; }), "\"e1\"", "\"e2\"", {"\"e1\""}, {false}, 4},
      {"ACL read denied: nothing written",
       with([](SaveScript& s) { s.acl_status = 403; }), "\"e1\"",
       "S3 error: Cannot save because the current permissions could not be preserved: service error", {}, {}, 2},
      {"tags read denied: nothing written",
       with([](SaveScript& s) { s.tagging_status = 403; }), "\"e1\"",
       "S3 error: Cannot save because the current tags could not be preserved: service error", {}, {}, 3},
      {"tags not implemented: saved without tags",
       with([](SaveScript& s) { s.tagging_status = 501; }), "\"e1\"", "\"e2\"", {"\"e1\""}, {true}, 4},
      {"grants refused as unsupported: sent once more without them",
       with([](SaveScript& s) { s.put_statuses = {501, 200}; }), "\"e1\"", "\"e2\"", {"\"e1\"", "\"e1\""},
       {true, false}, 5},
      {"grants refused otherwise: final", with([](SaveScript& s) { s.put_statuses = {500}; }), "\"e1\"",
       "S3 error: Save failed: service error", {"\"e1\""}, {true}, 4},
      {"a conflict", with([](SaveScript& s) { s.put_statuses = {409}; }), "\"e1\"", changed, {"\"e1\""}, {true}, 4},
      {"quoted form refused, bare form accepted (Ceph RGW)",
       with([](SaveScript& s) { s.put_statuses = {412, 200}; }), "\"e1\"", "\"e2\"", {"\"e1\"", "e1"}, {true, true},
       5},
      {"changed for both forms", with([](SaveScript& s) { s.put_statuses = {412}; }), "\"e1\"", changed,
       {"\"e1\"", "e1"}, {true, true}, 5},
      {"another ETag than the object's", SaveScript{}, "\"e0\"", changed, {}, {}, 1},
      {"the ETag without its quotes", SaveScript{}, "e1", changed, {}, {}, 1},
      {"an empty ETag", SaveScript{}, "", changed, {}, {}, 0},
      {"customer-key encryption",
       with([](SaveScript& s) { s.head_extra = "x-amz-server-side-encryption-customer-algorithm: AES256\r\n"; }),
       "\"e1\"", "Configuration error: This object requires a customer encryption key and cannot be edited safely.",
       {}, {}, 1},
  };
  for (const auto& c : cases) {
    SaveServer server(c.script);
    s3::S3ClientManager manager(s3::basic_profile_endpoint_check, net::make_curl_transport());
    const auto profile = testing::custom_profile(server.endpoint());
    // A sorted listing of the same bucket is stored beforehand, so that its removal can be checked
    // after each outcome, including the one that sends no request.
    const s3::ListingKey key{s3::compute_profile_identity(profile), "b", "", "size", "asc"};
    manager.store_cached_listing(key, std::make_shared<const s3::SortedListing>());

    auto saved = put_object_content(profile, manager, "b", std::nullopt, "k", "text", c.expected_etag);
    // A save can succeed without an ETag in the answer; "<null>" keeps that apart from an empty
    // one.
    EXPECT_EQ(saved ? saved->value_or("<null>") : saved.error().display(), c.outcome) << c.name;
    EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(c.requests)) << c.name;
    std::vector<std::string> if_match;
    std::vector<bool> grants;
    for (const auto& put : server.puts()) {
      if_match.push_back(put.header("if-match"));
      grants.push_back(!put.header("x-amz-grant-full-control").empty());
      // The tags go on each PUT whenever they could be read, also on the second one that leaves
      // out the grants.
      EXPECT_EQ(put.header("x-amz-tagging").empty(), c.script.tagging_status != 200) << c.name;
    }
    EXPECT_EQ(if_match, c.put_if_match) << c.name;
    EXPECT_EQ(grants, c.put_has_grants) << c.name;
    // Whatever the outcome, the bucket's sorted listings are gone.
    EXPECT_FALSE(manager.find_cached_listing(key)) << c.name;
  }
}

}  // namespace
}  // namespace quelt::commands

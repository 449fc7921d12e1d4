// The object operations of the bucket browser against the real gateway: listing (plain and
// sorted, paging, the listing cache), search, presigned links fetched with curl, and the text
// preview and edit.

#include <algorithm>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "commands/acl_rules.hpp"
#include "commands/objects.hpp"
#include "s3/folder_pager.hpp"
#include "support/child_process.hpp"
#include "support/profiles.hpp"
#include "support/s3_env.hpp"
#include "support/temp_dir.hpp"

namespace quelt::commands {
namespace {

using namespace std::chrono_literals;

// Each test gets its own bucket and its own client manager, so neither stored objects nor cached
// listings pass from one test to the next. Test data goes in through s3_ directly, past the
// commands under test; that is how a test can change the bucket without the listing cache
// noticing.
class ObjectsGateway : public ::testing::Test {
 protected:
  void SetUp() override {
    QUELT_LOAD_S3_ENV(env_);
    profile_ = testing::custom_profile(env_->endpoint, "objects-it", 1'700'000'000, env_->region,
                                       env_->main_user.access_key_id, env_->main_user.secret_access_key);
    auto client = manager_.get_s3_client(profile_);
    // A failed ASSERT leaves SetUp at once. GoogleTest then skips the test body but still runs
    // TearDown, with s3_ null.
    ASSERT_TRUE(client.has_value()) << client.error().display();
    s3_ = *client;
    bucket_ = testing::unique_bucket_name("obj");
    auto created = s3_->create_bucket({bucket_, std::nullopt, std::nullopt, std::nullopt});
    ASSERT_TRUE(created.has_value()) << created.error().detailed_text();
  }

  void TearDown() override {
    // TearDown also runs after a SetUp that stopped early, so both members are tested: s3_ is null
    // until a client exists, and bucket_ is empty until a name is chosen. If creating the bucket
    // failed, the name is already set and removal is still tried.
    if (s3_ && !bucket_.empty()) testing::remove_bucket(*s3_, bucket_);
  }

  // Writes through the S3 client rather than put_object_content, so cached sorted listings stay as
  // they are. Returns the ETag the service gave, or an empty string when the write failed or
  // carried none.
  std::string put(const std::string& key, const std::string& body, s3::ObjectAttributes attributes = {},
                  std::optional<std::string> tagging = std::nullopt) const {
    s3::PutObjectRequest r;
    r.bucket = bucket_;
    r.key = key;
    r.body = std::make_shared<net::MemoryBody>(body);
    r.attributes = std::move(attributes);
    r.tagging = std::move(tagging);
    auto done = s3_->put_object(r);
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value;
    // after a failure the test goes on. The streamed text is evaluated only on failure, so error()
    // is not read from a successful result.
    EXPECT_TRUE(done.has_value()) << key << ": " << done.error().detailed_text();
    return done ? done->etag.value_or("") : std::string();
  }

  // A failed read comes back as text in angle brackets instead of stopping the test, so a
  // comparison with the expected body fails and shows the reason.
  std::string get(const std::string& key) const {
    s3::GetObjectRequest r;
    r.bucket = bucket_;
    r.key = key;
    auto got = s3_->get_object(r);
    if (!got) return "<" + got.error().error_text() + ">";
    return got->body.read_all(1 << 20).value_or("<unreadable>");
  }

  // Takes the request by value and sets the bucket on the copy, so a test can reuse one request
  // for several pages. A failure is recorded and yields an empty listing, which means a check for
  // "no rows" through this helper also proves that the call succeeded.
  records::ObjectListing list(ListObjectsRequest r) {
    r.bucket = bucket_;
    auto listing = list_objects(profile_, manager_, r);
    EXPECT_TRUE(listing.has_value()) << listing.error().display();
    return listing ? *listing : records::ObjectListing{};
  }

  // The counterpart of list() for calls that must fail. An unexpected success becomes "<listed>",
  // which matches none of the expected error texts.
  std::string list_error(ListObjectsRequest r) {
    r.bucket = bucket_;
    auto listing = list_objects(profile_, manager_, r);
    return listing ? std::string("<listed>") : listing.error().display();
  }

  // Keeps the order of the page, since the sorting tests compare sequences and not sets.
  static std::vector<std::string> keys(const records::ObjectListing& page) {
    std::vector<std::string> out;
    for (const auto& o : page.objects) out.push_back(o.key);
    return out;
  }

  std::optional<testing::S3Env> env_;
  // Holds the sorted listings and the remembered bucket regions. The calls of one test share it,
  // which is what makes cache hits, expiry and refreshes visible between them.
  s3::S3ClientManager manager_;
  records::Profile profile_;
  std::shared_ptr<s3::S3Client> s3_;
  std::string bucket_;
};

// An empty field with an empty direction asks for the plain listing, so sorted("", "", "f/") is
// the unsorted request. Without a prefix the request covers the bucket's root. Paging, delimiter
// and cache flags keep their defaults for the caller to change.
ListObjectsRequest sorted(std::string field, std::string direction, std::optional<std::string> prefix = std::nullopt) {
  ListObjectsRequest r;
  r.sort_field = std::move(field);
  r.sort_direction = std::move(direction);
  r.prefix = std::move(prefix);
  return r;
}

// A folder whose rows order differently by name, size and date: written one after the other,
// so the later an object, the newer its time.
class ListingGateway : public ObjectsGateway {
 protected:
  void SetUp() override {
    ObjectsGateway::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function. Without this
    // check the puts below would run with a null s3_.
    if (IsSkipped() || HasFatalFailure()) return;
    put("f/b.txt", "bbbbbbbbbb");  // 10 bytes, oldest
    // Just over a second, so the neighbours differ in time even where modification times are kept
    // in whole seconds; the date sorts depend on it.
    std::this_thread::sleep_for(1100ms);
    put("f/B.txt", "B");           // 1 byte
    std::this_thread::sleep_for(1100ms);
    put("f/a.txt", "aaaaa");       // 5 bytes, newest
    put("f/", "");                 // the folder's marker
    // Its key decides where it shows. Listed under "f/" it is folded into the common prefix
    // "f/odd/"; it becomes a row when "f/odd/" itself is the prefix or when no delimiter groups
    // the keys.
    put("f/odd/", "12345");        // ends with "/", yet has bytes: always a row
    put("f/sub/x.md", "x");
    put("f/sub/y.md", "y");
    // Two levels down: the "/" delimiter reduces it to "f/zz/", so "deep" does not appear in a
    // listing of "f/".
    put("f/zz/deep/z.bin", "z");
  }
};

TEST_F(ListingGateway, PlainAndSortedWaysOfOneFolder) {
  // Byte order puts "B" (0x42) before "a" (0x61), and the sizes are 1, 5 and 10 bytes for B, a and
  // b, so name and size ascending happen to agree while date does not. Common prefixes have no
  // size or date; they follow the direction by name, whatever the field. Field and direction are
  // matched exactly: "Size" is no known field and gives the plain listing, and "DESC" is not
  // "desc" and sorts ascending. Equal values, as in the class case, fall back to the key in the
  // same direction.
  const struct {
    std::string name;
    ListObjectsRequest request;
    std::vector<std::string> keys;
    std::vector<std::string> prefixes;
  } cases[] = {
      {"no sort: the service's order", sorted("", "", "f/"), {"f/B.txt", "f/a.txt", "f/b.txt"}, {"f/odd/", "f/sub/", "f/zz/"}},
      {"name asc: plain", sorted("name", "asc", "f/"), {"f/B.txt", "f/a.txt", "f/b.txt"}, {"f/odd/", "f/sub/", "f/zz/"}},
      {"capitalised field: plain", sorted("Size", "desc", "f/"), {"f/B.txt", "f/a.txt", "f/b.txt"}, {"f/odd/", "f/sub/", "f/zz/"}},
      {"name desc", sorted("name", "desc", "f/"), {"f/b.txt", "f/a.txt", "f/B.txt"}, {"f/zz/", "f/sub/", "f/odd/"}},
      {"size asc", sorted("size", "asc", "f/"), {"f/B.txt", "f/a.txt", "f/b.txt"}, {"f/odd/", "f/sub/", "f/zz/"}},
      {"size DESC means asc", sorted("size", "DESC", "f/"), {"f/B.txt", "f/a.txt", "f/b.txt"}, {"f/odd/", "f/sub/", "f/zz/"}},
      {"size desc", sorted("size", "desc", "f/"), {"f/b.txt", "f/a.txt", "f/B.txt"}, {"f/zz/", "f/sub/", "f/odd/"}},
      {"date asc", sorted("date", "asc", "f/"), {"f/b.txt", "f/B.txt", "f/a.txt"}, {"f/odd/", "f/sub/", "f/zz/"}},
      {"date desc", sorted("date", "desc", "f/"), {"f/a.txt", "f/B.txt", "f/b.txt"}, {"f/zz/", "f/sub/", "f/odd/"}},
      {"class desc: all STANDARD, by key", sorted("class", "desc", "f/"), {"f/b.txt", "f/a.txt", "f/B.txt"}, {"f/zz/", "f/sub/", "f/odd/"}},
      {"inside a folder the marker-like object with bytes is a row", sorted("size", "desc", "f/odd/"), {"f/odd/"}, {}},
  };
  for (const auto& c : cases) {
    const auto page = list(c.request);
    EXPECT_EQ(keys(page), c.keys) << c.name;
    EXPECT_EQ(page.common_prefixes, c.prefixes) << c.name;
    EXPECT_EQ(page.prefix, c.request.prefix.value_or("")) << c.name;
    EXPECT_FALSE(page.is_truncated) << c.name;
    // The requests named no region, and the listing leaves the field empty rather than filling in
    // the one from the profile.
    EXPECT_EQ(page.bucket_region, std::nullopt) << c.name;
  }
}

TEST_F(ListingGateway, EmptyDelimiterListsEveryDepthInServiceOrderWithMarkers) {
  auto request = sorted("size", "desc", "f/");
  // An explicit empty delimiter is not the same as leaving the field alone, which groups at "/".
  // Here it also switches the size sort off: the expected rows are in key order, and the empty
  // "f/" marker appears as a row.
  request.delimiter = "";
  const auto page = list(request);
  EXPECT_EQ(keys(page), (std::vector<std::string>{"f/", "f/B.txt", "f/a.txt", "f/b.txt", "f/odd/", "f/sub/x.md",
                                                  "f/sub/y.md", "f/zz/deep/z.bin"}));
  EXPECT_TRUE(page.common_prefixes.empty());
}

TEST_F(ListingGateway, RowsCarryTimeSizeAndClass) {
  const auto page = list(sorted("", "", "f/"));
  // Fatal, because the indices 0 and 2 below need three rows. They are f/B.txt with 1 byte and
  // f/b.txt with 10 in the service's order.
  ASSERT_EQ(page.objects.size(), 3u);
  for (const auto& row : page.objects) {
    ASSERT_TRUE(row.last_modified) << row.key;
    // The time comes from the gateway and is compared with the local clock, so ten minutes leave
    // room for the two to differ.
    EXPECT_LT(std::chrono::abs(*row.last_modified - std::chrono::system_clock::now()), 10min);
    EXPECT_EQ(row.storage_class, "STANDARD");
  }
  EXPECT_EQ(page.objects[0].size, 1);
  EXPECT_EQ(page.objects[2].size, 10);
}

TEST_F(ListingGateway, PlainPagesPassTheServiceTokenThrough) {
  auto first_request = sorted("", "", "f/");
  // With two keys per page the service returns "f/" and "f/B.txt". Dropping the marker leaves one
  // row on a page that is nevertheless truncated, so a short page is no sign of the end; the token
  // is.
  first_request.max_keys = 2;
  const auto first = list(first_request);
  EXPECT_TRUE(first.is_truncated);
  ASSERT_TRUE(first.next_continuation_token);
  // The folder's marker counts against MaxKeys but gives no row.
  EXPECT_EQ(keys(first), (std::vector<std::string>{"f/B.txt"}));
  EXPECT_TRUE(first.common_prefixes.empty());

  std::vector<std::string> seen = keys(first);
  seen.insert(seen.end(), first.common_prefixes.begin(), first.common_prefixes.end());
  // The copy keeps prefix, sort and delimiter, so the token continues the same listing. The larger
  // page size then fetches the remainder in one call.
  auto next_request = first_request;
  next_request.continuation_token = first.next_continuation_token;
  next_request.max_keys = 1000;
  const auto rest = list(next_request);
  EXPECT_FALSE(rest.is_truncated);
  for (const auto& o : rest.objects) seen.push_back(o.key);
  seen.insert(seen.end(), rest.common_prefixes.begin(), rest.common_prefixes.end());
  // Rows and prefixes were appended separately, so their sequence says nothing; the set checks
  // that the two pages together cover the folder.
  std::set<std::string> unique(seen.begin(), seen.end());
  EXPECT_EQ(unique, (std::set<std::string>{"f/B.txt", "f/a.txt", "f/b.txt", "f/odd/", "f/sub/", "f/zz/"}));
}

// A sorted listing is read whole, kept under an id, and cut into pages from memory. The token is
// "<listing id>:<offset>". With rows b (10), a (5) and B (1) and two rows per page, the first
// token ends in ":2" and the second page starts at B.
TEST_F(ListingGateway, SortedPagesComeFromTheCacheUntilRefreshed) {
  auto first_request = sorted("size", "desc", "f/");
  first_request.max_keys = 2;
  const auto first = list(first_request);
  EXPECT_EQ(keys(first), (std::vector<std::string>{"f/b.txt", "f/a.txt"}));
  // Folders do not count against max_keys: the first page holds two rows and all three prefixes.
  // The second page repeats none of them.
  EXPECT_EQ(first.common_prefixes.size(), 3u);
  ASSERT_TRUE(first.next_continuation_token);
  const std::string token = *first.next_continuation_token;
  const std::string listing_id = token.substr(0, token.find(':'));
  EXPECT_EQ(listing_id.size(), 36u);
  EXPECT_EQ(token.substr(36), ":2");

  // Another program adds an object: the cached listing does not show it.
  put("f/huge.txt", std::string(100, 'h'));
  auto again = list(first_request);
  EXPECT_EQ(keys(again), (std::vector<std::string>{"f/b.txt", "f/a.txt"}));
  // The same token means the same listing id and offset, so the page came from the cached listing
  // and not from a new read.
  EXPECT_EQ(again.next_continuation_token, token);

  auto second_request = first_request;
  second_request.continuation_token = token;
  const auto second = list(second_request);
  EXPECT_EQ(keys(second), (std::vector<std::string>{"f/B.txt"}));
  EXPECT_TRUE(second.common_prefixes.empty());
  EXPECT_FALSE(second.next_continuation_token);

  // A token sent with a refresh has nothing to continue.
  auto bypass_with_token = second_request;
  // The flag discards the listing that the token names, so this page cannot be served. The text
  // says "expired", as opposed to "changed" further down, where a newer listing is in the cache.
  bypass_with_token.bypass_cache = true;
  EXPECT_EQ(list_error(bypass_with_token),
            "Configuration error: This listing has expired. Refresh the folder to continue.");

  // The refresh reads the folder again under a new listing id; the old token names the old one.
  auto refresh = first_request;
  refresh.bypass_cache = true;
  const auto refreshed = list(refresh);
  // Now the added object shows: 100 bytes sort before the 10 of f/b.txt, and f/a.txt moves to the
  // second page.
  EXPECT_EQ(keys(refreshed), (std::vector<std::string>{"f/huge.txt", "f/b.txt"}));
  ASSERT_TRUE(refreshed.next_continuation_token);
  EXPECT_NE(refreshed.next_continuation_token->substr(0, 36), listing_id);
  // A listing for this folder and sort is cached again, but its id differs from the one in the old
  // token. Serving offset 2 of the new order could repeat or skip rows, hence the refusal.
  EXPECT_EQ(list_error(second_request),
            "Configuration error: This listing has changed. Refresh the folder to continue.");

  // Another sort of the same folder is another listing; the delimiter is part of what is cached.
  auto other_sort = sorted("size", "asc", "f/");
  // The smallest object comes first although the descending listing of this folder is still
  // cached, so the sort must be part of the cache key.
  EXPECT_EQ(keys(list(other_sort)).front(), "f/B.txt");
  auto other_delimiter = sorted("size", "desc", "f/");
  // Keys are now cut after the first "." behind the prefix: "f/huge.txt" gives "f/huge.", and
  // "f/sub/x.md" gives "f/sub/x.". Keys without a dot, such as "f/odd/", form no prefix. The order
  // is descending by bytes, so "f/B." is last.
  other_delimiter.delimiter = ".";
  const auto by_dot = list(other_delimiter);
  EXPECT_EQ(by_dot.common_prefixes, (std::vector<std::string>{"f/zz/deep/z.", "f/sub/y.", "f/sub/x.", "f/huge.", "f/b.", "f/a.", "f/B."}));
}

TEST_F(ListingGateway, RefreshOfThePlainWayAndChangesDropTheSortedListings) {
  auto sorted_request = sorted("date", "desc", "f/");
  sorted_request.max_keys = 1;
  const auto first = list(sorted_request);
  ASSERT_TRUE(first.next_continuation_token);
  auto next = sorted_request;
  next.continuation_token = first.next_continuation_token;
  // Shows that the token works before the refresh, so the failure afterwards is due to the
  // refresh. By date descending the rows are a, B, b; with one row per page the second page is B.
  EXPECT_EQ(keys(list(next)), (std::vector<std::string>{"f/B.txt"}));

  auto plain_refresh = sorted("", "", "f/");
  // The plain way has no use for the sorted cache, yet its refresh must clear it: otherwise
  // switching back to a sort would show the folder as it was before the refresh.
  plain_refresh.bypass_cache = true;
  (void)list(plain_refresh);
  EXPECT_EQ(list_error(next), "Configuration error: This listing has expired. Refresh the folder to continue.");

  // An edit drops them too, also when it is refused.
  const auto reread = list(sorted_request);
  // The earlier token belongs to the listing that was dropped. A token from the fresh one is
  // needed to see what the edit alone does.
  next.continuation_token = reread.next_continuation_token;
  // The ETag is quoted properly but matches no version, so nothing is written. The sorted listing
  // is dropped regardless of the outcome.
  auto refused = put_object_content(profile_, manager_, bucket_, std::nullopt, "f/a.txt", "new", "\"not-the-etag\"");
  ASSERT_FALSE(refused);
  EXPECT_EQ(list_error(next), "Configuration error: This listing has expired. Refresh the folder to continue.");
}

// A prefix without a trailing "/" may be a complete key; the object then is a row of its own with
// size and time. A prefix that matches nothing gives an empty listing and not an error, for a file
// name and a folder name alike.
TEST_F(ListingGateway, PrefixNamingOneObjectShowsThatObject) {
  const auto file = list(sorted("", "", "f/a.txt"));
  ASSERT_EQ(file.objects.size(), 1u);
  EXPECT_EQ(file.objects[0].key, "f/a.txt");
  EXPECT_EQ(file.objects[0].size, 5);
  EXPECT_TRUE(file.objects[0].last_modified);
  EXPECT_EQ(file.prefix, "f/a.txt");

  EXPECT_TRUE(list(sorted("", "", "f/nothing.txt")).objects.empty());
  EXPECT_TRUE(list(sorted("", "", "f/nothing/")).objects.empty());
}

TEST_F(ObjectsGateway, ListingReportsTheRegionInUse) {
  put("k", "v");
  ListObjectsRequest passed;
  passed.bucket_region = env_->region;
  EXPECT_EQ(list(passed).bucket_region, env_->region);

  // The gateway takes requests signed for any region (the retry in a bucket's own region is
  // tested against the loopback server); the listing reports the region it used.
  ListObjectsRequest other;
  other.bucket_region = "xx-nowhere-1";
  const auto listed = list(other);
  EXPECT_EQ(keys(listed), (std::vector<std::string>{"k"}));
  EXPECT_EQ(listed.bucket_region, "xx-nowhere-1");
  // A region handed in by the caller is used and reported but not remembered for the bucket, so a
  // wrong guess does not steer later requests.
  EXPECT_FALSE(manager_.cached_bucket_region(profile_, bucket_));

  ListObjectsRequest none;
  EXPECT_EQ(list(none).bucket_region, std::nullopt);
}

TEST_F(ObjectsGateway, MissingBucketFailsWithTheKindText) {
  ListObjectsRequest plain;
  // These calls go to list_objects directly, because the list() helper would replace the bucket
  // name with the existing one.
  plain.bucket = bucket_ + "-missing";
  auto missing = list_objects(profile_, manager_, plain);
  ASSERT_FALSE(missing);
  // No region can be found for a bucket that does not exist: the first failure is reported.
  EXPECT_EQ(missing.error().display(), "S3 error: service error");

  // The sorted way reads the folder through its own path, so it is checked separately for the same
  // error text.
  auto sorted_request = sorted("size", "asc");
  sorted_request.bucket = plain.bucket;
  auto sorted_missing = list_objects(profile_, manager_, sorted_request);
  ASSERT_FALSE(sorted_missing);
  EXPECT_EQ(sorted_missing.error().display(), "S3 error: service error");
}

TEST_F(ObjectsGateway, SearchIgnoresCaseAcrossScriptsAndCountsMarkers) {
  put("Photos/", "");
  put("Photos/Summer/IMG_01.JPG", "1");
  put("photos/winter/img_02.jpg", "22");
  put("docs/\xE1\xBA\xA2nh \xC4\x90\xE1\xBA\xB8P.txt", "3");  // "docs/Ảnh ĐẸP.txt"
  put("docs/readme.md", "4");
  // Together with the marker this makes six objects, five of which can match: the marker has no
  // bytes, while this one does.
  put("docs/dir/", "12345");

  // Returns the matching keys in result order and the number of objects examined. A failed search
  // is recorded and gives no keys and a count of 0.
  const auto run = [&](std::string query, std::optional<std::string> prefix = std::nullopt) {
    auto found = search_objects(profile_, manager_, {bucket_, std::nullopt, std::move(prefix), std::move(query)});
    EXPECT_TRUE(found) << found.error().display();
    std::vector<std::string> out;
    if (found) {
      for (const auto& o : found->objects) out.push_back(o.key);
    }
    return std::make_pair(out, found ? found->scanned_objects : 0);
  };

  EXPECT_EQ(run("img_").first, (std::vector<std::string>{"Photos/Summer/IMG_01.JPG", "photos/winter/img_02.jpg"}));
  // The match covers the whole key, folders included, and both sides are lower-cased. The
  // upper-case "P" comes first because results follow the byte order of the original keys.
  EXPECT_EQ(run("PHOTOS").first, (std::vector<std::string>{"Photos/Summer/IMG_01.JPG", "photos/winter/img_02.jpg"}));
  EXPECT_EQ(run("\xE1\xBA\xA3nh \xC4\x91\xE1\xBA\xB9p").first,  // "ảnh đẹp"
            (std::vector<std::string>{"docs/\xE1\xBA\xA2nh \xC4\x90\xE1\xBA\xB8P.txt"}));
  // The marker is examined but never matches; an object ending in "/" with bytes does.
  const auto [all, scanned] = run("");
  // An empty query is contained in every key, so this counts what is eligible: five rows out of
  // six examined.
  EXPECT_EQ(all.size(), 5u);
  EXPECT_EQ(scanned, 6u);
  EXPECT_EQ(run("dir/").first, (std::vector<std::string>{"docs/dir/"}));
  // The prefix, unlike the query, is compared exactly: "Photos/" excludes
  // photos/winter/img_02.jpg, which the query alone would match.
  EXPECT_EQ(run("photos", "Photos/").first, (std::vector<std::string>{"Photos/Summer/IMG_01.JPG"}));
  EXPECT_TRUE(run("nothing like it").first.empty());

  auto first = search_objects(profile_, manager_, {bucket_, std::nullopt, std::nullopt, "md"});
  ASSERT_TRUE(first);
  ASSERT_EQ(first->objects.size(), 1u);
  EXPECT_EQ(first->objects[0].size, 1);
  EXPECT_TRUE(first->objects[0].last_modified);
  EXPECT_FALSE(first->is_truncated);
}

// The link as a browser would fetch it: curl, no credentials.
struct Fetched {
  // Stays 0 when curl produced no HTTP response, so a comparison with 200 or 403 fails instead of
  // reading garbage.
  int status = 0;
  std::string head;
  std::string body;
};

Fetched fetch_with_curl(const std::string& url) {
  // Declared before the child process, so the directory outlives it.
  testing::TempDir dir;
  // With -i curl prints the response head before the body, which the split below relies on. Its
  // own limit of 20 seconds is shorter than the 30 given to wait_exit, so a stuck transfer is
  // normally ended by curl itself.
  testing::ChildProcess curl({"/usr/bin/curl", "-s", "-i", "--max-time", "20", url}, testing::test_environment({}),
                             dir.path());
  curl.wait_exit(30s);
  Fetched out;
  const std::string& text = curl.output();
  // The first blank line ends the head; 4 skips its two line breaks. Without one, substr(0, npos)
  // makes the whole output the head and the body stays empty.
  const auto split = text.find("\r\n\r\n");
  out.head = text.substr(0, split);
  if (split != std::string::npos) out.body = text.substr(split + 4);
  // For "HTTP/1.1 200 OK" the first space is at 8, so the three characters from 9 give 200.
  if (out.head.starts_with("HTTP/")) out.status = std::stoi(out.head.substr(out.head.find(' ') + 1, 3));
  return out;
}

// Finds a complete header line, ignoring case in name and value. The leading line break keeps a
// longer name that merely ends the same way from matching. The last header has lost its line break
// to the split in fetch_with_curl, hence the second test at the end of the head.
bool has_header(const std::string& head, const std::string& line) {
  std::string lower_head = head;
  std::string lower_line = line;
  // The parameter is unsigned char because tolower is undefined for negative values, which a plain
  // char can hold for bytes above 0x7F.
  std::ranges::transform(lower_head, lower_head.begin(), [](unsigned char c) { return std::tolower(c); });
  std::ranges::transform(lower_line, lower_line.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower_head.find("\r\n" + lower_line + "\r\n") != std::string::npos ||
         lower_head.ends_with("\r\n" + lower_line);
}

TEST_F(ObjectsGateway, PresignedLinksOpenWithoutCredentials) {
  put("docs/Report Q1.PDF", "%PDF-1.4 pretend");
  put("docs/notes.txt", "hello link");

  // The space in the key has to survive URL encoding and signing, and the upper-case extension
  // still has to select the PDF type.
  auto pdf = get_presigned_url(profile_, manager_, bucket_, std::nullopt, "docs/Report Q1.PDF", 600);
  ASSERT_TRUE(pdf) << pdf.error().display();
  EXPECT_NE(pdf->find("X-Amz-Expires=600"), std::string::npos) << *pdf;
  const auto pdf_fetched = fetch_with_curl(*pdf);
  EXPECT_EQ(pdf_fetched.status, 200) << pdf_fetched.head << pdf_fetched.body;
  EXPECT_EQ(pdf_fetched.body, "%PDF-1.4 pretend");
  EXPECT_TRUE(has_header(pdf_fetched.head, "Content-Type: application/pdf")) << pdf_fetched.head;
  EXPECT_TRUE(has_header(pdf_fetched.head, "Content-Disposition: inline")) << pdf_fetched.head;

  // 604,800 seconds are 7 * 24 * 3,600, exactly one week, the longest lifetime accepted; one
  // second more is refused at the end of this test, before there is a link to fetch.
  auto text = get_presigned_url(profile_, manager_, bucket_, env_->region, "docs/notes.txt", 604'800);
  ASSERT_TRUE(text) << text.error().display();
  const auto text_fetched = fetch_with_curl(*text);
  EXPECT_EQ(text_fetched.status, 200) << text_fetched.head;
  EXPECT_EQ(text_fetched.body, "hello link");
  EXPECT_TRUE(has_header(text_fetched.head, "Content-Disposition: inline")) << text_fetched.head;
  EXPECT_FALSE(has_header(text_fetched.head, "Content-Type: application/pdf"));

  // Tampering with the lifetime breaks the signature.
  std::string stretched = *text;
  // 20 is the length of "X-Amz-Expires=604800". The lifetime is even shortened by a second, so the
  // 403 comes from the signature and not from a limit.
  stretched.replace(stretched.find("X-Amz-Expires=604800"), 20, "X-Amz-Expires=604799");
  EXPECT_EQ(fetch_with_curl(stretched).status, 403);

  // A lifetime of 0 can be signed; it is the service that turns the link down once time has moved
  // on. The pause passes a full second because signing times have whole seconds.
  auto expired = get_presigned_url(profile_, manager_, bucket_, std::nullopt, "docs/notes.txt", 0);
  ASSERT_TRUE(expired) << expired.error().display();
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(fetch_with_curl(*expired).status, 403);

  auto too_long = get_presigned_url(profile_, manager_, bucket_, std::nullopt, "docs/notes.txt", 604'801);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().display(), "S3 error: `expires_in` must be no longer than one week");
}

TEST_F(ObjectsGateway, PreviewReturnsTextWithItsEtagOrRefuses) {
  // Byte order mark, multi-byte letters, a tab and CRLF in one text: the preview must return them
  // byte for byte, since an edit writes the content back.
  const std::string utf8 = "\xEF\xBB\xBFXin ch\xC3\xA0o, th\xE1\xBA\xBF gi\xE1\xBB\x9Bi!\n\ttab\r\n";
  const std::string etag = put("t/utf8.txt", utf8);
  put("t/empty.txt", "");
  put("t/exact.txt", std::string(1000, 'e'));
  // The length is given because the text contains NUL bytes; without it the string would end
  // before the first one. The same holds for the UTF-16 sample below.
  put("t/binary.bin", std::string("PK\x03\x04\0\0data", 10));
  // 0xE9 is "é" in Latin-1, but in UTF-8 it opens a three-byte sequence that never comes. It is no
  // control byte, so this sample passes the binary test and fails at the decoding.
  put("t/latin1.txt", "caf\xE9");
  put("t/utf16.txt", std::string("h\0i\0", 4));

  auto text = get_object_content(profile_, manager_, bucket_, std::nullopt, "t/utf8.txt", std::nullopt);
  ASSERT_TRUE(text) << text.error().display();
  EXPECT_EQ(text->content, utf8);
  EXPECT_EQ(text->e_tag, etag);
  // The quotes belong to the ETag and must be kept: saving compares the value as a whole, and an
  // unquoted one is refused.
  ASSERT_TRUE(text->e_tag && text->e_tag->starts_with('"'));
  EXPECT_EQ(text->profile_id, profile_.id);

  auto empty = get_object_content(profile_, manager_, bucket_, std::nullopt, "t/empty.txt", std::nullopt);
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_EQ(empty->content, "");
  // The limit is inclusive: 1,000 bytes pass a limit of 1,000, and the first refusal below shows
  // the same object failing at 999. Its message rounds both numbers down to 0 MB because they are
  // shown in units of 1,048,576 bytes.
  auto exact = get_object_content(profile_, manager_, bucket_, std::nullopt, "t/exact.txt", 1000);
  ASSERT_TRUE(exact) << exact.error().display();
  EXPECT_EQ(exact->content.size(), 1000u);

  const struct {
    std::string key;
    std::optional<std::uint64_t> max_bytes;
    std::string error;
  } refusals[] = {
      {"t/exact.txt", 999,
       "Invalid content: Object is too large to preview as text (0.00 MB; configured limit 0 MB). Increase the text "
       "preview limit in Settings or download it."},
      {"t/binary.bin", std::nullopt,
       "Invalid content: This object appears to contain binary data and cannot be edited safely in the text editor. "
       "Download it to inspect locally."},
      {"t/utf16.txt", std::nullopt,
       "Invalid content: This object appears to contain binary data and cannot be edited safely in the text editor. "
       "Download it to inspect locally."},
      {"t/latin1.txt", std::nullopt,
       "Invalid content: This object is not readable as UTF-8 text. Download it to inspect locally."},
      {"t/missing.txt", std::nullopt, "S3 error: Retry get content failed: service error"},
  };
  for (const auto& r : refusals) {
    auto refused = get_object_content(profile_, manager_, bucket_, std::nullopt, r.key, r.max_bytes);
    ASSERT_FALSE(refused) << r.key;
    EXPECT_EQ(refused.error().display(), r.error) << r.key;
  }
}

TEST_F(ObjectsGateway, EditKeepsHeadersMetadataAndTags) {
  s3::ObjectAttributes attributes;
  attributes.content_type = "text/markdown; charset=utf-8";
  attributes.cache_control = "max-age=60";
  attributes.content_disposition = "attachment; filename=\"n.md\"";
  attributes.content_language = "vi";
  attributes.metadata = {{"author", "lan"}, {"review", "yes"}};
  // The tagging string is URL-encoded, so "draft%201" is stored as "draft 1"; the edit must
  // neither lose nor encode it twice.
  put("notes.md", "# old\n", attributes, "team=docs&stage=draft%201");

  auto opened = get_object_content(profile_, manager_, bucket_, std::nullopt, "notes.md", std::nullopt);
  ASSERT_TRUE(opened) << opened.error().display();
  const std::string edited = "# new \xE2\x9C\x93\n";
  auto saved = put_object_content(profile_, manager_, bucket_, std::nullopt, "notes.md", edited, *opened->e_tag);
  ASSERT_TRUE(saved) << saved.error().display();
  // Two layers: the outer result says whether the save succeeded, the inner optional holds the new
  // ETag if the service sent one.
  ASSERT_TRUE(*saved);
  EXPECT_NE(**saved, *opened->e_tag);

  EXPECT_EQ(get("notes.md"), edited);
  s3::HeadObjectRequest head_args;
  head_args.bucket = bucket_;
  head_args.key = "notes.md";
  auto head = s3_->head_object(head_args);
  ASSERT_TRUE(head) << head.error().detailed_text();
  EXPECT_EQ(head->etag, **saved);
  EXPECT_EQ(head->attributes.content_type, attributes.content_type);
  EXPECT_EQ(head->attributes.cache_control, attributes.cache_control);
  EXPECT_EQ(head->attributes.content_disposition, attributes.content_disposition);
  EXPECT_EQ(head->attributes.content_language, attributes.content_language);
  EXPECT_EQ(head->attributes.metadata, attributes.metadata);
  auto tags = s3_->get_object_tagging({bucket_, "notes.md", std::nullopt});
  ASSERT_TRUE(tags) << tags.error().detailed_text();
  std::vector<s3::Tag> sorted_tags = tags->tags;
  // Sorted by key before comparing, so the check does not depend on the order in which the service
  // lists tags.
  std::ranges::sort(sorted_tags, {}, &s3::Tag::key);
  EXPECT_EQ(sorted_tags, (std::vector<s3::Tag>{{"stage", "draft 1"}, {"team", "docs"}}));

  // The next edit starts from the saved version's ETag.
  auto again = put_object_content(profile_, manager_, bucket_, env_->region, "notes.md", "third", **saved);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(get("notes.md"), "third");
}

TEST_F(ObjectsGateway, EditIsRefusedWhenTheObjectChangedAndWritesNothing) {
  put("shared.txt", "first");
  auto opened = get_object_content(profile_, manager_, bucket_, std::nullopt, "shared.txt", std::nullopt);
  ASSERT_TRUE(opened) << opened.error().display();
  const std::string quoted = *opened->e_tag;

  put("shared.txt", "someone else");  // a concurrent change
  const std::string changed =
      "S3 error: This object has changed since it was opened. Copy your edits, then reopen it before saving.";
  // Read after the concurrent change, so it names the version now stored. That makes the unquoted
  // case differ from a valid save by its quotes alone.
  const std::string current = *get_object_content(profile_, manager_, bucket_, std::nullopt, "shared.txt", {})->e_tag;
  const struct {
    std::string name;
    std::string expected_etag;
  } cases[] = {
      {"the ETag that was opened", quoted},
      {"an empty ETag", ""},
      {"the current ETag without its quotes", current.substr(1, current.size() - 2)},
  };
  for (const auto& c : cases) {
    auto refused = put_object_content(profile_, manager_, bucket_, std::nullopt, "shared.txt", "mine", c.expected_etag);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().display(), changed) << c.name;
    // Checked after each refusal, as a write that was reported as refused would otherwise go
    // unnoticed.
    EXPECT_EQ(get("shared.txt"), "someone else") << c.name;
  }

  // An object that is gone is reported as a service failure and not as a change, because there is
  // no current ETag to compare with.
  auto missing = put_object_content(profile_, manager_, bucket_, std::nullopt, "gone.txt", "x", quoted);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "S3 error: service error");
}

TEST_F(ObjectsGateway, TwoSavesOfOneVersionOnlyOneWins) {
  put("race.txt", "base");
  auto opened = get_object_content(profile_, manager_, bucket_, std::nullopt, "race.txt", std::nullopt);
  ASSERT_TRUE(opened) << opened.error().display();
  const std::string etag = *opened->e_tag;
  std::vector<std::future<std::expected<std::optional<std::string>, AppError>>> saves;
  for (int i = 0; i < 4; ++i) {
    // launch::async starts each save on its own thread; a deferred one would run inside get(), one
    // after the other, and there would be no race. i is captured by value because the loop changes
    // it while the threads run.
    saves.push_back(std::async(std::launch::async, [&, i] {
      return put_object_content(profile_, manager_, bucket_, std::nullopt, "race.txt", "writer " + std::to_string(i),
                                etag);
    }));
  }
  int won = 0;
  std::string winner;
  for (int i = 0; i < 4; ++i) {
    auto outcome = saves[i].get();
    if (outcome) {
      ++won;
      winner = "writer " + std::to_string(i);
    } else {
      // Ceph RGW answers a conditional write that loses the race with 500 UnknownError.
      EXPECT_TRUE(outcome.error().text() == kObjectChangedMessage ||
                  outcome.error().text() == "Save failed: service error")
          << outcome.error().text();
    }
  }
  // Every save passed its HeadObject check at about the same time; the service's If-Match lets
  // one of them through at most.
  EXPECT_LE(won, 1);
  // No winner is accepted too, as losers may end in either of the two errors above. If one save
  // reports success, though, its text must be what is stored.
  if (won == 1) {
    EXPECT_EQ(get("race.txt"), winner);
  }
}

}  // namespace
}  // namespace quelt::commands

// Metadata, Content-Type changes and deletion against a scripted S3 service on the loopback:
// buckets in another region, refused batch deletes, error entries, failing single deletes,
// denied heads, SSE-C objects and objects that claim more than 5 GiB.

#include <atomic>

#include <gtest/gtest.h>

#include "commands/copy_fake_s3.hpp"
#include "commands/operations.hpp"

namespace quelt::commands {
namespace {

using testing::FakeReply;
using testing::FakeS3;
using Request = testing::FaultServer::Request;

/// A bucket living in `home`: requests signed for another region get a 301, GetBucketLocation
/// answers `home` (or fails when `location_fails`); everything else goes to `script`.
struct RegionalService {
  // Equal to the region the commands sign for when given none, so a test that leaves it alone
  // reaches the script with its first request.
  std::string home = "us-east-1";
  bool location_fails = false;
  // Runs once a request is signed for `home`. It must be set before such a request arrives, as
  // calling an empty std::function throws.
  std::function<FakeReply(const Request&)> script;

  FakeReply answer(const Request& r) const {
    // Comes before the region check: a client asking where the bucket lives does not know the
    // region yet, and a 301 here would leave it no way to find out.
    if (testing::is_location(r)) {
      if (location_fails) return testing::s3_error_reply(403, "AccessDenied");
      return {200, "<LocationConstraint>" + home + "</LocationConstraint>", "", std::nullopt};
    }
    if (testing::signed_region(r) != home) {
      // A HEAD reply has no body, so its length is stated explicitly; other methods leave it
      // unset.
      return {301, "", "x-amz-bucket-region: " + home + "\r\n", r.method == "HEAD" ? std::optional<std::string>("0") : std::nullopt};
    }
    return script(r);
  }
};

class OperationsFaults : public ::testing::Test {
 protected:
  records::Profile profile() const { return server_.profile(); }

  /// A cached listing of the bucket, to see whether a command drops it.
  void cache_listing(const std::string& bucket) {
    // Stored straight into the manager, without any request, so the counts of what the server
    // received stay exact. listing_cached() must look up the same five values, or it would report
    // a dropped listing that is still there.
    manager_.store_cached_listing({s3::compute_profile_identity(profile()), bucket, "", "name", "asc"},
                                  std::make_shared<s3::SortedListing>());
  }
  bool listing_cached(const std::string& bucket) const {
    return manager_.find_cached_listing({s3::compute_profile_identity(profile()), bucket, "", "name", "asc"}) != nullptr;
  }

  // Declared before server_, whose handler reads it, so it is destroyed after the server. The
  // handler looks at it afresh for each request, which lets a test swap the script or the region
  // between two commands.
  RegionalService service_;
  FakeS3 server_{[this](const Request& r) { return service_.answer(r); }};
  s3::S3ClientManager manager_{s3::basic_profile_endpoint_check, net::make_curl_transport()};
};

// ---- metadata -------------------------------------------------------------------------------

TEST_F(OperationsFaults, MetadataOfAHeadWithoutSizeOrUserMetadata) {
  service_.script = [](const Request&) {
    return FakeReply{200, "", "ETag: \"e1\"\r\nLast-Modified: Wed, 01 May 2024 12:30:00 GMT\r\n", ""};
  };
  auto m = get_object_metadata("b", std::nullopt, "k.txt", profile(), manager_);
  ASSERT_TRUE(m.has_value()) << m.error().display();
  EXPECT_EQ(m->key, "k.txt");
  EXPECT_EQ(m->size, 0);
  EXPECT_EQ(m->e_tag, "\"e1\"");
  EXPECT_EQ(m->content_type, std::nullopt);
  EXPECT_EQ(m->storage_class, std::nullopt);
  EXPECT_TRUE(m->user_metadata.empty());
  ASSERT_TRUE(m->last_modified.has_value());
  EXPECT_EQ(*m->last_modified, records::UtcTime(std::chrono::sys_days{std::chrono::May / 1 / 2024} + std::chrono::hours(12) +
                                                std::chrono::minutes(30)));
}

// A 403 is taken as final: it gets the "Access Denied" text, and no GetBucketLocation follows,
// unlike the other failures in this file, which lead to a region lookup.
TEST_F(OperationsFaults, ADeniedHeadFailsAtOnceWithoutAskingForTheRegion) {
  service_.script = [](const Request&) { return FakeReply{403, "", "", "0"}; };
  auto m = get_object_metadata("b", std::nullopt, "k", profile(), manager_);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().display(), "Access Denied: service error");
  EXPECT_TRUE(server_.requests_where(testing::is_location).empty());
}

// The first HEAD, signed for us-east-1, gets a 301; the region lookup answers eu-west-1, and the
// repeat signed for that reaches the script. The region is then remembered for the bucket.
TEST_F(OperationsFaults, AHeadInTheWrongRegionIsRepeatedInTheBucketsOwn) {
  service_.home = "eu-west-1";
  service_.script = [](const Request&) {
    return FakeReply{200, "", "ETag: \"e\"\r\nx-amz-meta-Owner: alice\r\nx-amz-storage-class: GLACIER\r\n", "42"};
  };
  auto m = get_object_metadata("b", std::nullopt, "k", profile(), manager_);
  ASSERT_TRUE(m.has_value()) << m.error().display();
  EXPECT_EQ(m->size, 42);
  EXPECT_EQ(m->storage_class, "GLACIER");
  // The name was sent as "x-amz-meta-Owner"; user metadata names are reported without the prefix
  // and in lower case.
  EXPECT_EQ(m->user_metadata, (std::map<std::string, std::string>{{"owner", "alice"}}));
  EXPECT_EQ(manager_.cached_bucket_region(profile(), "b"), "eu-west-1");

  // Found region, refused again; and no region found at all.
  service_.script = [](const Request&) { return FakeReply{500, "", "", "0"}; };
  // A new bucket name, so no remembered region helps. The given region is wrong, the lookup
  // succeeds, and the repeat gets the 500; the text therefore names the retry.
  auto again = get_object_metadata("c", "ap-south-1", "k", profile(), manager_);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().display(), "S3 error: Retry head failed: service error");
  // With the lookup failing as well there is no second attempt, and the first failure is reported
  // without the "Retry" wording.
  service_.location_fails = true;
  auto lost = get_object_metadata("d", "ap-south-1", "k", profile(), manager_);
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().display(), "S3 error: service error");
}

// ---- Content-Type ---------------------------------------------------------------------------

/// An object of `size` bytes with Content-Type `type`, optionally SSE-C encrypted.
struct TypedObject {
  std::string type = "text/plain";
  std::int64_t size = 10;
  bool sse_c = false;
  // The ACL read and the copy are replaceable because the tests make these two fail; by default
  // both succeed.
  std::function<FakeReply(const Request&)> acl = [](const Request&) { return testing::acl_reply(); };
  std::function<FakeReply(const Request&)> copy = [](const Request&) { return testing::copy_result_reply(); };

  // Answers each step a Content-Type change may take, as a plain copy or as a multipart rebuild.
  // Anything else gets a 400, so a request nobody planned for makes the command fail.
  FakeReply answer(const Request& r) const {
    if (testing::is_head(r)) {
      std::string h = "ETag: \"cur\"\r\nContent-Type: " + type +
                      "\r\nx-amz-version-id: v1\r\nx-amz-meta-owner: alice\r\nCache-Control: no-cache\r\n"
                      "x-amz-object-lock-mode: GOVERNANCE\r\nx-amz-object-lock-retain-until-date: 2030-01-01T00:00:00Z\r\n";
      if (sse_c) h += "x-amz-server-side-encryption-customer-algorithm: AES256\r\n";
      // The size exists only as a header, so an object can claim more than 5 GiB without any data
      // behind it.
      return {200, "", h, std::to_string(size)};
    }
    if (testing::is_get_acl(r)) return acl(r);
    if (testing::is_get_tagging(r)) return testing::tagging_reply();
    if (testing::is_create_upload(r)) return testing::create_upload_reply();
    if (testing::is_part_copy(r)) return testing::part_copy_reply(testing::part_number_of(r));
    if (testing::is_complete(r)) return testing::complete_reply();
    if (testing::is_copy(r)) return copy(r);
    return testing::s3_error_reply(400, "Unexpected");
  }
};

class ContentTypeFaults : public OperationsFaults {
 protected:
  void SetUp() override {
    service_.script = [this](const Request& r) { return object_.answer(r); };
  }
  // The profile is handed over as a callback, not as a value, so the command decides when it is
  // read; a later test counts those reads. No region is given.
  std::expected<void, AppError> set(const std::string& type) {
    return set_object_content_type("b", std::nullopt, "k", type,
                                   [this] { return std::expected<records::Profile, AppError>(profile()); }, manager_);
  }
  TypedObject object_;
};

TEST_F(ContentTypeFaults, TheSameTypeWritesNothingAndKeepsTheCache) {
  object_.sse_c = true;  // the comparison comes before the SSE-C refusal
  cache_listing("b");
  // Spaces and case are normalised before the comparison, so this equals the stored "text/plain".
  // Nothing is written, even for an object that could not be rewritten, and the listing stays
  // valid.
  ASSERT_TRUE(set("  Text/Plain ").has_value());
  EXPECT_TRUE(server_.requests_where(testing::is_copy).empty());
  EXPECT_TRUE(listing_cached("b"));

  auto refused = set("text/html");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "Configuration error: Content-Type cannot be changed safely for an SSE-C encrypted object because its "
            "customer encryption key is not available");
  EXPECT_TRUE(server_.requests_where(testing::is_copy).empty());
}

// Changing the type means copying the object onto itself. With the REPLACE directive S3 keeps only
// the headers sent with the copy, so metadata, Cache-Control, the lock and the grants must be read
// first and sent again; whatever is left out is lost. Tags are the exception, as their own
// directive is COPY.
TEST_F(ContentTypeFaults, RewritesInPlaceGuardedByTheETagWithEverythingCarried) {
  cache_listing("b");
  ASSERT_TRUE(set("text/html; Charset=UTF-8").has_value());
  auto copies = server_.requests_where(testing::is_copy);
  ASSERT_EQ(copies.size(), 1U);
  const auto& c = copies[0];
  EXPECT_EQ(testing::path_of(c), "/b/k");
  // The source is pinned to the version the HEAD reported, and If-Match to its ETag, so the
  // headers read earlier cannot be put onto content that has changed since.
  EXPECT_EQ(c.header("x-amz-copy-source"), "b/k?versionId=v1");
  EXPECT_EQ(c.header("x-amz-copy-source-if-match"), "\"cur\"");
  EXPECT_EQ(c.header("x-amz-metadata-directive"), "REPLACE");
  EXPECT_EQ(c.header("x-amz-tagging-directive"), "COPY");
  // The parameter is normalised as well: "Charset=UTF-8" arrives as "charset=utf-8".
  EXPECT_EQ(c.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(c.header("x-amz-meta-owner"), "alice");
  EXPECT_EQ(c.header("cache-control"), "no-cache");
  EXPECT_EQ(c.header("x-amz-object-lock-mode"), "GOVERNANCE");
  EXPECT_EQ(c.header("x-amz-object-lock-retain-until-date"), "2030-01-01T00:00:00Z");
  EXPECT_EQ(c.header("x-amz-grant-full-control"), "id=\"owner\"");
  // Must be absent: the target is the object itself and exists, so a condition that it does not
  // would refuse each rewrite.
  EXPECT_EQ(c.header("if-none-match"), "");
  EXPECT_FALSE(listing_cached("b"));
}

TEST_F(ContentTypeFaults, CopyFailuresAndTheRetryWithoutGrants) {
  cache_listing("b");
  object_.copy = [](const Request&) { return testing::s3_error_reply(412, "PreconditionFailed"); };
  auto changed = set("text/html");
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().display(), "S3 error: Content-Type update failed: PreconditionFailed: Request failed");
  // A failed precondition is not retried, and since nothing was written the cached listing stays.
  EXPECT_EQ(server_.requests_where(testing::is_copy).size(), 1U);
  EXPECT_TRUE(listing_cached("b"));

  // Forgets the requests recorded so far, so the next count starts at zero.
  server_.clear();
  // The first copy carries the grants and gets a 501, which leads to a second one without them;
  // that meets the 500. Hence two copies and a message that names the retry.
  object_.copy = [](const Request& r) {
    if (!r.header("x-amz-grant-full-control").empty()) return testing::s3_error_reply(501, "NotImplemented");
    return testing::s3_error_reply(500, "InternalError");
  };
  auto retried = set("text/html");
  ASSERT_FALSE(retried.has_value());
  EXPECT_EQ(retried.error().display(),
            "S3 error: Content-Type update failed after retrying without ACL headers: service error");
  EXPECT_EQ(server_.requests_where(testing::is_copy).size(), 2U);

  // An ACL that cannot be read is an error and not an empty ACL, because a rewrite would silently
  // replace the object's permissions.
  object_.acl = [](const Request&) { return testing::s3_error_reply(403, "AccessDenied"); };
  auto unread = set("text/html");
  ASSERT_FALSE(unread.has_value());
  EXPECT_EQ(unread.error().display(),
            "S3 error: Cannot safely update Content-Type because the current object ACL could not be read and "
            "preserved: AccessDenied: Request failed");
}

TEST_F(ContentTypeFaults, AboveFiveGibibytesTheObjectIsRebuiltInPlaceFromParts) {
  // 5 * 1,024 * 1,024 * 1,024 is 5,368,709,120, the most a single CopyObject takes. One byte more
  // needs a multipart upload; the second half of the test shows the exact limit still using one
  // copy.
  object_.size = 5'368'709'121;
  ASSERT_TRUE(set("application/json").has_value());
  EXPECT_TRUE(server_.requests_where(testing::is_copy).empty());
  auto starts = server_.requests_where(testing::is_create_upload);
  ASSERT_EQ(starts.size(), 1U);
  EXPECT_EQ(starts[0].header("content-type"), "application/json");
  EXPECT_EQ(starts[0].header("x-amz-meta-owner"), "alice");
  // A multipart upload has no directive for copying tags, so they are read from the object and
  // sent along, URL-encoded.
  EXPECT_EQ(starts[0].header("x-amz-tagging"), "project=a%20b");
  auto completes = server_.requests_where(testing::is_complete);
  ASSERT_EQ(completes.size(), 1U);
  EXPECT_EQ(completes[0].header("if-none-match"), "");

  server_.clear();
  object_.size = 5'368'709'120;
  ASSERT_TRUE(set("text/css").has_value());
  EXPECT_EQ(server_.requests_where(testing::is_copy).size(), 1U);
  EXPECT_TRUE(server_.requests_where(testing::is_create_upload).empty());
}

TEST_F(ContentTypeFaults, TheTypeIsCheckedBeforeTheProfile) {
  // Counts how often the command asks for the profile. A wildcard type must be refused from the
  // text alone, before the profile is read or a request is sent.
  std::atomic<int> reads{0};
  auto refused = set_object_content_type(
      "b", std::nullopt, "k", "*/*",
      [&] {
        ++reads;
        return std::expected<records::Profile, AppError>(profile());
      },
      manager_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "Configuration error: Content-Type cannot contain a wildcard");
  EXPECT_EQ(reads.load(), 0);
  EXPECT_TRUE(server_.requests().empty());
}

// ---- deletion -------------------------------------------------------------------------------

/// The keys of a DeleteObjects body, in order.
std::vector<std::string> batch_keys(const Request& r) {
  std::vector<std::string> keys;
  std::size_t at = 0;
  while ((at = r.body.find("<Key>", at)) != std::string::npos) {
    const auto end = r.body.find("</Key>", at);
    // 5 is the length of "<Key>". The search goes on from the closing tag, so each key is found
    // once. Entities are not decoded, which is enough for the plain names made by numbered_keys().
    keys.push_back(r.body.substr(at + 5, end - at - 5));
    at = end;
  }
  return keys;
}

// Padding to five digits makes name order equal to number order, and index 6 reads "k00006".
std::vector<std::string> numbered_keys(int count) {
  std::vector<std::string> keys;
  for (int i = 0; i < count; ++i) keys.push_back(fmt::format("k{:05}", i));
  return keys;
}

// A result without entries means success: the commands look for <Error> entries and do not need
// one <Deleted> per key.
constexpr std::string_view kDeleteAllOk = "<DeleteResult></DeleteResult>";

// 3,000 keys make three chunks of 1,000. Each is sent to us-east-1, refused, and repeated in
// eu-west-1 after a lookup: six batches and three lookups. Within one command the chunks do not
// share the region they found; the next command starts with it.
TEST_F(OperationsFaults, ChunksInTheWrongRegionEachFindTheBucketsRegion) {
  service_.home = "eu-west-1";
  service_.script = [](const Request&) { return FakeReply{200, std::string(kDeleteAllOk), "", std::nullopt}; };
  const auto keys = numbered_keys(3'000);
  cache_listing("b");
  ASSERT_TRUE(delete_objects("b", std::nullopt, keys, profile(), manager_).has_value());
  EXPECT_FALSE(listing_cached("b"));
  auto batches = server_.requests_where(testing::is_batch_delete);
  ASSERT_EQ(batches.size(), 6U);
  std::vector<std::string> sent;
  for (std::size_t i = 0; i < batches.size(); ++i) {
    EXPECT_EQ(testing::signed_region(batches[i]), i % 2 == 0 ? "us-east-1" : "eu-west-1") << i;
    // The even batches were refused and carry the same keys, so only the odd ones count towards
    // what was deleted. Joined, they must give the input in its order, with nothing lost or
    // doubled between chunks.
    if (i % 2 == 1) {
      auto k = batch_keys(batches[i]);
      EXPECT_EQ(k.size(), 1'000U);
      sent.insert(sent.end(), k.begin(), k.end());
    }
  }
  EXPECT_EQ(sent, keys);
  EXPECT_EQ(server_.requests_where(testing::is_location).size(), 3U);

  // The next command starts in the remembered region.
  server_.clear();
  ASSERT_TRUE(delete_objects("b", std::nullopt, numbered_keys(10), profile(), manager_).has_value());
  ASSERT_EQ(server_.requests_where(testing::is_batch_delete).size(), 1U);
  EXPECT_TRUE(server_.requests_where(testing::is_location).empty());
}

TEST_F(OperationsFaults, RefusedBatchesFallBackToSingleDeletes) {
  service_.script = [](const Request& r) {
    if (testing::is_batch_delete(r)) return testing::s3_error_reply(501, "NotImplemented");
    return FakeReply{204, "", "", std::nullopt};
  };
  // Two chunks, 1,000 and 5 keys. Each batch is refused, repeated after the region lookup and
  // refused again, which makes four; then each key is deleted by a request of its own, in the
  // given order.
  const auto keys = numbered_keys(1'005);
  ASSERT_TRUE(delete_objects("b", std::nullopt, keys, profile(), manager_).has_value());
  EXPECT_EQ(server_.requests_where(testing::is_batch_delete).size(), 4U);  // two per chunk
  auto singles = server_.requests_where(testing::is_single_delete);
  ASSERT_EQ(singles.size(), keys.size());
  EXPECT_EQ(testing::path_of(singles[6]), "/b/" + keys[6]);
  EXPECT_EQ(testing::path_of(singles.back()), "/b/" + keys.back());
}

TEST_F(OperationsFaults, AFailingSingleDeleteStopsAtItsKey) {
  // With no region to be found, the refused batch is not repeated and the single deletes start
  // after one attempt.
  service_.location_fails = true;
  std::atomic<int> singles{0};
  service_.script = [&](const Request& r) {
    if (testing::is_batch_delete(r)) return testing::s3_error_reply(501, "NotImplemented");
    // The seventh single delete fails, which is index 6, so the error must name k00006. The
    // remaining keys of the chunk and the second chunk of 500 are not tried.
    if (++singles == 7) return testing::s3_error_reply(500, "InternalError");
    return FakeReply{204, "", "", std::nullopt};
  };
  cache_listing("b");
  auto keys = numbered_keys(1'500);
  auto done = delete_objects("b", std::nullopt, keys, profile(), manager_);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().display(), "S3 error: Fallback delete failed for 'k00006': service error");
  EXPECT_EQ(singles.load(), 7);
  EXPECT_EQ(server_.requests_where(testing::is_batch_delete).size(), 1U);  // no region found: no repeat
  // Six objects are gone although the command failed, so the cached listing would show rows that
  // no longer exist.
  EXPECT_FALSE(listing_cached("b"));
}

// A batch can answer 200 and still have failed for some keys, so the body decides. The entries are
// joined into one message, and the empty third entry shows the text used for a missing key, code
// and message.
TEST_F(OperationsFaults, ErrorEntriesFailTheCommandAndStopLaterChunks) {
  service_.script = [](const Request&) {
    return FakeReply{200,
                     "<DeleteResult><Error><Key>a.txt</Key><Code>AccessDenied</Code><Message>Access Denied</Message>"
                     "</Error><Error><Key>b.txt</Key><Code>AccessDenied</Code><Message>Access Denied</Message></Error>"
                     "<Error></Error></DeleteResult>",
                     "", std::nullopt};
  };
  cache_listing("b");
  auto done = delete_objects("b", std::nullopt, numbered_keys(2'500), profile(), manager_);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().display(),
            "S3 error: Failed to delete some objects in bucket 'b': a.txt (AccessDenied: Access Denied), b.txt "
            "(AccessDenied: Access Denied), <unknown> (Unknown: Delete failed)");
  // 2,500 keys would need three batches; the first one with errors ends the command.
  EXPECT_EQ(server_.requests_where(testing::is_batch_delete).size(), 1U);
  EXPECT_FALSE(listing_cached("b"));
}

// S3 rejects a batch without keys, so an empty list succeeds without any request. The listing is
// dropped all the same.
TEST_F(OperationsFaults, NoKeysSendNothingButDropTheCache) {
  cache_listing("b");
  ASSERT_TRUE(delete_objects("b", std::nullopt, {}, profile(), manager_).has_value());
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(listing_cached("b"));
}

TEST_F(OperationsFaults, ASingleDeleteRefusedKeepsTheCacheAndSaysWhatFailed) {
  service_.home = "eu-west-1";
  service_.script = [](const Request&) { return testing::s3_error_reply(409, "Conflict"); };
  cache_listing("b");
  // The first delete is signed for the wrong region, the lookup finds eu-west-1, and the repeat
  // gets the 409, so the text names the retry.
  auto again = delete_object("b", std::nullopt, "k", profile(), manager_);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().display(), "S3 error: Retry delete failed: service error");
  service_.location_fails = true;
  // Another bucket, for which no region is remembered, so the failing lookup matters and the first
  // failure is reported.
  auto lost = delete_object("c", std::nullopt, "k", profile(), manager_);
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().display(), "S3 error: service error");
  // A single delete that failed removed nothing, so the listing is still right. This differs from
  // delete_objects, where part of the keys may be gone; here the cache is dropped only after the
  // success below.
  EXPECT_TRUE(listing_cached("b"));

  service_.location_fails = false;
  service_.script = [](const Request&) { return FakeReply{204, "", "", std::nullopt}; };
  ASSERT_TRUE(delete_object("b", std::nullopt, "k", profile(), manager_).has_value());
  EXPECT_FALSE(listing_cached("b"));
}

}  // namespace
}  // namespace quelt::commands

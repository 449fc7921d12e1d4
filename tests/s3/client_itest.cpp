// The S3 client against the real gateway (Ceph RGW) that scripts/test starts: every
// operation's main path and its error answers.

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "net/curl_transport.hpp"
#include "s3/client.hpp"
#include "s3/crypto.hpp"
#include "support/pattern_body.hpp"
#include "support/s3_env.hpp"

namespace quelt::s3 {
namespace {

using namespace std::chrono_literals;
using testing::PatternBody;

constexpr std::uint64_t kMiB = 1024 * 1024;
// S3 requires at least 5 MiB for each part of a multipart upload except the last, so smaller first
// parts would make completion fail.
constexpr std::uint64_t kMinPart = 5 * kMiB;

std::shared_ptr<net::BodySource> text_body(std::string text) { return std::make_shared<net::MemoryBody>(std::move(text)); }

// Gives each test a fresh bucket of its own and removes it afterwards with whatever the test left
// in it. Tests talk to the gateway through s3_, which signs as the main user, and build further
// clients with client() for another user, address style, endpoint or clock.
class Gateway : public ::testing::Test {
 protected:
  void SetUp() override {
    QUELT_LOAD_S3_ENV(env_);
    s3_ = client(env_->main_user);
    bucket_ = testing::unique_bucket_name("it");
    auto created = s3_->create_bucket({bucket_, std::nullopt, std::nullopt, std::nullopt});
    // A fatal failure here keeps the test body from running, but GoogleTest still calls TearDown.
    ASSERT_TRUE(created.has_value()) << created.error().detailed_text();
  }

  void TearDown() override {
    for (const auto& b : buckets_to_remove_) remove_bucket(b);
    // SetUp may have stopped before the client or the bucket name was set, so both are checked
    // before they are used.
    if (s3_ && !bucket_.empty()) remove_bucket(bucket_);
  }

  // Defaults to path-style requests to the environment's endpoint. Passing a clock lets a test
  // sign as if at another time.
  std::shared_ptr<S3Client> client(const Credentials& credentials, bool path_style = true,
                                   std::optional<std::string> endpoint = std::nullopt,
                                   std::shared_ptr<const Clock> clock = nullptr) const {
    auto c = S3Client::create({endpoint.value_or(env_->endpoint), env_->region, path_style, credentials}, nullptr,
                              std::move(clock));
    return *c;
  }

  /// The gateway's address with "localhost" for its host, for virtual-hosted requests.
  std::string localhost_endpoint() const {
    std::string e = env_->endpoint;
    // A virtual-hosted request puts the bucket name in front of the host, which works for a name
    // but not for an IP address. The 9 is the length of the address being replaced; an endpoint
    // without it is returned unchanged.
    const auto at = e.find("127.0.0.1");
    return at == std::string::npos ? e : e.replace(at, 9, "localhost");
  }

  // The assertion returns from this helper alone, so after a failed put the calling test is marked
  // as failed but carries on.
  void put(const std::string& key, std::string content) const {
    PutObjectRequest r;
    r.bucket = bucket_;
    r.key = key;
    r.body = text_body(std::move(content));
    auto done = s3_->put_object(r);
    ASSERT_TRUE(done.has_value()) << key << ": " << done.error().detailed_text();
  }

  // Returns either the whole content or the failure, whether that came from the request or from
  // reading the body. Tests pair it with value_or, so that a failure shows up as a readable
  // mismatch. Content is capped at 64 MiB.
  std::expected<std::string, S3Failure> read(const S3Client& c, const std::string& key,
                                             std::optional<std::string> version = std::nullopt) const {
    GetObjectRequest r;
    r.bucket = bucket_;
    r.key = key;
    r.version_id = std::move(version);
    auto got = c.get_object(r);
    if (!got) return std::unexpected(got.error());
    return got->body.read_all(64 * kMiB);
  }

  HeadObjectRequest head(const std::string& key) const {
    HeadObjectRequest r;
    r.bucket = bucket_;
    r.key = key;
    return r;
  }

  /// Removes every version, delete marker and unfinished upload, then the bucket.
  void remove_bucket(const std::string& bucket) const {
    ListObjectVersionsRequest lv;
    lv.bucket = bucket;
    // No marker is carried over between rounds: each one deletes what it listed and then lists
    // from the start again. The limit of 100 rounds ends the loop if deletions keep failing.
    for (int page = 0; page < 100; ++page) {
      auto versions = s3_->list_object_versions(lv);
      if (!versions) break;
      DeleteObjectsRequest d;
      d.bucket = bucket;
      // Naming the version removes it for good. Without a version, a delete in a versioned bucket
      // would add another marker and the bucket would never become empty.
      for (const auto& v : versions->versions) d.objects.push_back({*v.key, v.version_id});
      for (const auto& m : versions->delete_markers) d.objects.push_back({*m.key, m.version_id});
      // Results are ignored because cleaning up is best effort and must not hide the outcome of
      // the test.
      if (!d.objects.empty()) (void)s3_->delete_objects(d);
      if (!versions->is_truncated.value_or(false)) break;
    }
    ListMultipartUploadsRequest lu;
    lu.bucket = bucket;
    if (auto uploads = s3_->list_multipart_uploads(lu)) {
      // Aborting an upload takes its key as well as its id, since several uploads can be open for
      // the same key.
      for (const auto& u : uploads->uploads) (void)s3_->abort_multipart_upload({bucket, *u.key, *u.upload_id});
    }
    (void)s3_->delete_bucket(bucket);
  }

  std::optional<testing::S3Env> env_;
  std::shared_ptr<S3Client> s3_;
  std::string bucket_;
  // Extra buckets that a test creates. Tests add the name before creating the bucket, so it is
  // cleaned up even if a later assertion ends the test early.
  std::vector<std::string> buckets_to_remove_;
};

TEST_F(Gateway, Buckets) {
  auto listed = s3_->list_buckets();
  ASSERT_TRUE(listed.has_value()) << listed.error().detailed_text();
  // The account may own other buckets, so the test looks for its own instead of expecting a list
  // of one.
  const auto mine = std::find_if(listed->buckets.begin(), listed->buckets.end(),
                                 [&](const BucketSummary& b) { return b.name == bucket_; });
  ASSERT_NE(mine, listed->buckets.end());
  EXPECT_TRUE(mine->creation_date.has_value());
  EXPECT_EQ(listed->owner->id, "quelt");

  EXPECT_TRUE(s3_->head_bucket(bucket_).has_value());
  EXPECT_EQ(s3_->get_bucket_location(bucket_).value().location_constraint, env_->region);
  // A bucket whose versioning was never configured reports no status at all, which differs from a
  // suspended one.
  EXPECT_FALSE(s3_->get_bucket_versioning(bucket_).value().status.has_value());
  EXPECT_EQ(s3_->get_object_lock_configuration(bucket_).error().code(), "ObjectLockConfigurationNotFoundError");

  const std::string other = testing::unique_bucket_name("loc");
  buckets_to_remove_.push_back(other);
  EXPECT_TRUE(s3_->create_bucket({other, env_->region, std::nullopt, std::nullopt}).has_value());
  // This name is not registered for cleanup, because the request is expected to be refused and to
  // create nothing.
  auto bad_region = s3_->create_bucket({testing::unique_bucket_name("bad"), "mars-north-9", std::nullopt, std::nullopt});
  ASSERT_FALSE(bad_region.has_value());
  EXPECT_EQ(bad_region.error().code(), "InvalidLocationConstraint");

  // One object is enough to make the service refuse the deletion with a conflict.
  put("keep", "x");
  auto not_empty = s3_->delete_bucket(bucket_);
  ASSERT_FALSE(not_empty.has_value());
  EXPECT_EQ(not_empty.error().code(), "BucketNotEmpty");
  EXPECT_EQ(not_empty.error().http_status(), 409);

  const std::string missing = testing::unique_bucket_name("none");
  // An answer to HEAD has no body and so no error code to read, which is why this checks the
  // status; the listing below can check the code as well.
  auto head_missing = s3_->head_bucket(missing);
  ASSERT_FALSE(head_missing.has_value());
  EXPECT_EQ(head_missing.error().http_status(), 404);
  ListObjectsV2Request list_missing;
  list_missing.bucket = missing;
  auto no_bucket = s3_->list_objects_v2(list_missing);
  ASSERT_FALSE(no_bucket.has_value());
  EXPECT_EQ(no_bucket.error().code(), "NoSuchBucket");
  EXPECT_EQ(no_bucket.error().error_text(), "NoSuchBucket: Request failed");
}

TEST_F(Gateway, BucketPolicy) {
  auto none = s3_->get_bucket_policy(bucket_);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code(), "NoSuchBucketPolicy");

  const std::string policy =
      R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Principal":{"AWS":["arn:aws:iam:::user/quelt2"]},"Action":["s3:GetObject"],"Resource":["arn:aws:s3:::)" +
      bucket_ + R"(/*"]}]})";
  auto saved = s3_->put_bucket_policy(bucket_, policy);
  ASSERT_TRUE(saved.has_value()) << saved.error().detailed_text();
  auto read_back = s3_->get_bucket_policy(bucket_);
  ASSERT_TRUE(read_back.has_value());
  // Looks for a fragment instead of comparing the whole policy, so the test does not depend on how
  // the service lays out the JSON.
  EXPECT_NE(read_back->find("s3:GetObject"), std::string::npos) << *read_back;

  put("shared.txt", "for quelt2");
  EXPECT_EQ(read(*client(env_->second_user), "shared.txt").value_or("denied"), "for quelt2");

  EXPECT_FALSE(s3_->put_bucket_policy(bucket_, "{not json").has_value());
  ASSERT_TRUE(s3_->delete_bucket_policy(bucket_).has_value());
  EXPECT_EQ(s3_->get_bucket_policy(bucket_).error().code(), "NoSuchBucketPolicy");
}

TEST_F(Gateway, OddKeysRoundTripInBothAddressStyles) {
  // These keys go wrong if the signed path and the sent path are encoded differently: spaces and
  // plus signs, a doubled slash, multi-byte UTF-8, a trailing space, and a literal %20 whose
  // percent sign must itself be encoded.
  const std::vector<std::string> keys = {
      "plain.txt",
      "a b/c+d~e.txt",
      "dir//double/slash",
      "unicod\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac.txt",
      "percent%20sign&amp=?#.txt",
      "trailing/ ",
      "emoji-\xf0\x9f\x98\x80",
  };
  // Both rounds use the same bucket. Each deletes its keys at the end, so that the second listing
  // holds nothing from the first.
  for (bool path_style : {true, false}) {
    SCOPED_TRACE(path_style ? "path style" : "virtual-hosted style");
    auto c = path_style ? s3_ : client(env_->main_user, false, localhost_endpoint());
    for (const auto& key : keys) {
      PutObjectRequest r;
      r.bucket = bucket_;
      r.key = key;
      r.body = text_body("content of " + key);
      auto done = c->put_object(r);
      ASSERT_TRUE(done.has_value()) << key << ": " << done.error().detailed_text();
    }
    ListObjectsV2Request list;
    list.bucket = bucket_;
    auto listed = c->list_objects_v2(list);
    ASSERT_TRUE(listed.has_value()) << listed.error().detailed_text();
    std::vector<std::string> found;
    for (const auto& o : listed->contents) found.push_back(*o.key);
    auto expected = keys;
    // The service lists keys in byte order, and std::string compares bytes as unsigned values, so
    // plain sorting gives the same order for non-ASCII keys.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected);
    for (const auto& key : keys) {
      // The content names its key, so an answer for the wrong key would show.
      EXPECT_EQ(read(*c, key).value_or("<failed>"), "content of " + key) << key;
      ASSERT_TRUE(c->delete_object({bucket_, key, std::nullopt, std::nullopt, std::nullopt}).has_value());
    }
  }
}

TEST_F(Gateway, ListingPagesAndFolders) {
  for (int i = 0; i < 5; ++i) put("folder/file" + std::to_string(i), "x");
  put("folder/sub/deep", "x");
  put("top", "x");
  ListObjectsV2Request r;
  r.bucket = bucket_;
  r.prefix = "folder/";
  r.delimiter = "/";
  // The delimiter folds folder/sub/deep into the one common prefix folder/sub/, leaving the five
  // files directly below the folder; top lies outside the prefix.
  auto folder = s3_->list_objects_v2(r);
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(folder->contents.size(), 5u);
  EXPECT_EQ(folder->common_prefixes, std::vector<std::string>{"folder/sub/"});

  r.delimiter.reset();
  // Without the delimiter six keys match, so a page size of 4 gives pages of 4 and 2.
  r.max_keys = 4;
  std::vector<std::string> keys;
  // The bound keeps a token that does not advance from looping forever.
  for (int page = 0; page < 10; ++page) {
    auto got = s3_->list_objects_v2(r);
    ASSERT_TRUE(got.has_value()) << got.error().detailed_text();
    for (const auto& o : got->contents) keys.push_back(*o.key);
    if (!got->is_truncated.value_or(false)) break;
    ASSERT_TRUE(got->next_continuation_token.has_value());
    r.continuation_token = got->next_continuation_token;
  }
  EXPECT_EQ(keys.size(), 6u);
  EXPECT_EQ(keys.back(), "folder/sub/deep");
}

TEST_F(Gateway, ObjectAttributesConditionsAndCopies) {
  PutObjectRequest p;
  p.bucket = bucket_;
  p.key = "doc.html";
  p.body = text_body("<p>hello world</p>");
  p.attributes.content_type = "text/html";
  p.attributes.cache_control = "max-age=60";
  p.attributes.content_disposition = "inline";
  p.attributes.metadata = {{"owner", "quelt"}, {"purpose", "a test"}};
  p.tagging = "a=1&b=two";
  // The star means that the put succeeds only if no object has this key yet, so sending the same
  // request again below must give 412.
  p.if_none_match = "*";
  auto put_done = s3_->put_object(p);
  ASSERT_TRUE(put_done.has_value()) << put_done.error().detailed_text();
  ASSERT_TRUE(put_done->etag.has_value());

  auto h = s3_->head_object(head("doc.html"));
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->etag, put_done->etag);
  // The body is 18 bytes long: 3 for the opening tag, 11 for the text and 4 for the closing tag.
  EXPECT_EQ(h->content_length, 18);
  EXPECT_EQ(h->attributes.content_type, "text/html");
  EXPECT_EQ(h->attributes.cache_control, "max-age=60");
  EXPECT_EQ(h->attributes.content_disposition, "inline");
  EXPECT_EQ(h->attributes.metadata, (std::map<std::string, std::string>{{"owner", "quelt"}, {"purpose", "a test"}}));
  EXPECT_EQ(h->tag_count, 2);
  EXPECT_TRUE(h->last_modified.has_value());

  auto again = s3_->put_object(p);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().http_status(), 412);
  EXPECT_EQ(again.error().code(), "PreconditionFailed");

  GetObjectRequest g;
  g.bucket = bucket_;
  g.key = "doc.html";
  // Both ends are inclusive and count from 0: bytes 3 to 7 are the five letters after the opening
  // tag.
  g.range = "bytes=3-7";
  auto ranged = s3_->get_object(g);
  ASSERT_TRUE(ranged.has_value());
  EXPECT_EQ(ranged->head.content_range, "bytes 3-7/18");
  EXPECT_EQ(ranged->body.read_all(100).value_or(""), "hello");
  // The request is reused, so each field is cleared before the next is set; otherwise two
  // conditions would act together.
  g.range.reset();
  g.if_none_match = put_done->etag;
  // A 304 carries no object, so the client returns it as a failure and callers of conditional
  // reads must check for that status.
  EXPECT_EQ(s3_->get_object(g).error().http_status(), 304);
  g.if_none_match.reset();
  g.if_match = "\"0123\"";
  EXPECT_EQ(s3_->get_object(g).error().code(), "PreconditionFailed");

  CopyObjectRequest c;
  c.bucket = bucket_;
  c.key = "copy.txt";
  c.copy_source = bucket_ + "/doc.html";
  c.copy_source_if_match = put_done->etag;
  // With REPLACE the copy takes its attributes from this request. Under the default, COPY, it
  // would keep text/html from the source and the check below would fail.
  c.metadata_directive = "REPLACE";
  c.attributes.content_type = "text/plain";
  auto copied = s3_->copy_object(c);
  ASSERT_TRUE(copied.has_value()) << copied.error().detailed_text();
  EXPECT_TRUE(copied->etag.has_value());
  EXPECT_EQ(s3_->head_object(head("copy.txt")).value().attributes.content_type, "text/plain");
  // Ceph RGW 16 reads its copy conditions from x-amz-copy-if-match and ignores
  // x-amz-copy-source-if-match, so a stale source condition is not refused here.

  auto tags = s3_->get_object_tagging({bucket_, "doc.html", std::nullopt});
  ASSERT_TRUE(tags.has_value());
  EXPECT_EQ(tags->tags, (std::vector<Tag>{{"a", "1"}, {"b", "two"}}));
  // Writing tags replaces the whole set, so a and b are gone afterwards. The ampersand checks that
  // the value is escaped in the XML body.
  ASSERT_TRUE(s3_->put_object_tagging({bucket_, "doc.html", std::nullopt, {{"k", "v w&x"}}}).has_value());
  EXPECT_EQ(s3_->get_object_tagging({bucket_, "doc.html", std::nullopt}).value().tags, (std::vector<Tag>{{"k", "v w&x"}}));

  auto missing = read(*s3_, "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), "NoSuchKey");
  EXPECT_EQ(missing.error().error_text(), "NoSuchKey: Request failed");
  // The answer to HEAD has no body to name NoSuchKey, so the code here is the general NotFound.
  EXPECT_EQ(s3_->head_object(head("missing")).error().code(), "NotFound");

  DeleteObjectsRequest d;
  d.bucket = bucket_;
  // Deleting a key that does not exist counts as success in S3, so it is listed among the three
  // deleted keys and not among the errors.
  d.objects = {{"doc.html", std::nullopt}, {"copy.txt", std::nullopt}, {"never-existed", std::nullopt}};
  auto deleted = s3_->delete_objects(d);
  ASSERT_TRUE(deleted.has_value()) << deleted.error().detailed_text();
  EXPECT_TRUE(deleted->errors.empty());
  EXPECT_EQ(deleted->deleted.size(), 3u);
  EXPECT_EQ(s3_->head_object(head("doc.html")).error().http_status(), 404);
}

TEST_F(Gateway, AclsAndTheSecondUser) {
  put("private.txt", "mine");
  auto other = client(env_->second_user);
  auto denied = read(*other, "private.txt");
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().code(), "AccessDenied");
  EXPECT_EQ(denied.error().http_status(), 403);
  EXPECT_EQ(denied.error().error_text(), "AccessDenied: Request failed");

  auto acl = s3_->get_object_acl({bucket_, "private.txt", std::nullopt});
  ASSERT_TRUE(acl.has_value()) << acl.error().detailed_text();
  EXPECT_EQ(acl->owner->id, "quelt");
  ASSERT_TRUE(acl->grants.has_value());
  // A new object starts with a single grant, full control for its owner.
  ASSERT_EQ(acl->grants->size(), 1u);
  EXPECT_EQ(acl->grants->front().grantee->type, "CanonicalUser");
  EXPECT_EQ(acl->grants->front().permission, "FULL_CONTROL");

  ASSERT_TRUE(s3_->put_object_acl({bucket_, "private.txt", std::nullopt, "public-read", {}}).has_value());
  acl = s3_->get_object_acl({bucket_, "private.txt", std::nullopt});
  ASSERT_TRUE(acl.has_value());
  // The owner's grant is still in the list, so the test searches for the public one instead of
  // relying on its place. A grantee without a URI is skipped before the URI is read.
  EXPECT_TRUE(std::any_of(acl->grants->begin(), acl->grants->end(), [](const Grant& g) {
    return g.grantee->type == "Group" && g.permission == "READ" && g.grantee->uri &&
           g.grantee->uri->ends_with("/AllUsers");
  }));
  EXPECT_EQ(read(*other, "private.txt").value_or("denied"), "mine");

  PutObjectRequest granted;
  granted.bucket = bucket_;
  granted.key = "granted.txt";
  granted.body = text_body("for you");
  granted.grants.read = "id=quelt2";
  ASSERT_TRUE(s3_->put_object(granted).has_value());
  EXPECT_EQ(read(*other, "granted.txt").value_or("denied"), "for you");
  // Read permission on the object does not include the right to change its ACL.
  EXPECT_EQ(other->put_object_acl({bucket_, "granted.txt", std::nullopt, "private", {}}).error().code(), "AccessDenied");
}

TEST_F(Gateway, Versions) {
  // Has to come before the puts: without versioning the second put would overwrite the first and
  // leave one version.
  ASSERT_TRUE(s3_->put_bucket_versioning(bucket_, "Enabled").has_value());
  EXPECT_EQ(s3_->get_bucket_versioning(bucket_).value().status, "Enabled");
  put("k", "one");
  put("k", "two");
  put("k2", "other key");
  // A delete without a version keeps the stored versions and puts a marker on top of them.
  ASSERT_TRUE(s3_->delete_object({bucket_, "k", std::nullopt, std::nullopt, std::nullopt}).value().delete_marker);

  ListObjectVersionsRequest r;
  r.bucket = bucket_;
  r.prefix = "k";
  auto versions = s3_->list_object_versions(r);
  ASSERT_TRUE(versions.has_value()) << versions.error().detailed_text();
  std::vector<ObjectVersionEntry> of_k;
  for (const auto& v : versions->versions) {
    // The prefix k also matches k2, so its version is filtered out here.
    if (v.key == "k") of_k.push_back(v);
  }
  ASSERT_EQ(of_k.size(), 2u);
  ASSERT_EQ(versions->delete_markers.size(), 1u);
  EXPECT_EQ(versions->delete_markers[0].is_latest, true);
  // Newest first: the first version is "two".
  EXPECT_EQ(read(*s3_, "k", of_k[1].version_id).value_or(""), "one");
  EXPECT_EQ(read(*s3_, "k", of_k[0].version_id).value_or(""), "two");
  // Without a version the read meets the delete marker, so the key looks missing although both
  // versions are still readable.
  EXPECT_EQ(read(*s3_, "k").error().http_status(), 404);

  // A page can end in the middle of one key's versions, so continuing takes both a key marker and
  // a version marker.
  r.max_keys = 1;
  auto first_page = s3_->list_object_versions(r);
  ASSERT_TRUE(first_page.has_value());
  EXPECT_EQ(first_page->is_truncated, true);
  EXPECT_EQ(first_page->next_key_marker, "k");
  EXPECT_TRUE(first_page->next_version_id_marker.has_value());
}

TEST_F(Gateway, ObjectLockBucket) {
  const std::string locked = testing::unique_bucket_name("lock");
  buckets_to_remove_.push_back(locked);
  // The last field asks for object lock. The service turns versioning on along with it, which the
  // end of the test checks.
  auto created = s3_->create_bucket({locked, std::nullopt, std::nullopt, true});
  ASSERT_TRUE(created.has_value()) << created.error().detailed_text();
  auto lock = s3_->get_object_lock_configuration(locked);
  ASSERT_TRUE(lock.has_value()) << lock.error().detailed_text();
  EXPECT_EQ(lock->object_lock_enabled, "Enabled");
  EXPECT_EQ(s3_->get_bucket_versioning(locked).value().status, "Enabled");
}

TEST_F(Gateway, MultipartUploadCopyListAndAbort) {
  CreateMultipartUploadRequest create;
  create.bucket = bucket_;
  create.key = "parts.bin";
  // Content type and metadata are given when the upload starts, and the head request after
  // completion must show them on the finished object.
  create.attributes.content_type = "application/x-test";
  create.attributes.metadata = {{"origin", "multipart"}};
  auto started = s3_->create_multipart_upload(create);
  ASSERT_TRUE(started.has_value()) << started.error().detailed_text();
  const std::string upload_id = *started->upload_id;

  // The first part has exactly the minimum size; the last one may be smaller.
  const std::uint64_t sizes[] = {kMinPart, 1234};
  std::vector<CompletedPart> parts;
  std::uint64_t offset = 0;
  for (std::int32_t n = 1; n <= 2; ++n) {
    UploadPartRequest part;
    part.bucket = bucket_;
    part.key = "parts.bin";
    part.upload_id = upload_id;
    part.part_number = n;
    // Part numbers start at 1, hence n - 1 for the size. Both bodies use the same pattern number
    // and a running offset, so the joined parts are one continuous pattern whose hash can be
    // computed separately.
    part.body = std::make_shared<PatternBody>(7, offset, sizes[n - 1]);
    auto uploaded = s3_->upload_part(part);
    ASSERT_TRUE(uploaded.has_value()) << uploaded.error().detailed_text();
    // Completion must name each part with the ETag that its upload returned.
    parts.push_back({n, *uploaded->etag});
    offset += sizes[n - 1];
  }

  // A limit of one part per page forces a second request, which the returned marker must continue
  // at part 2.
  ListPartsRequest lp{bucket_, "parts.bin", upload_id, 1, std::nullopt};
  auto page = s3_->list_parts(lp);
  ASSERT_TRUE(page.has_value()) << page.error().detailed_text();
  ASSERT_EQ(page->parts.size(), 1u);
  EXPECT_EQ(page->parts[0].etag, parts[0].etag);
  EXPECT_EQ(page->parts[0].size, static_cast<std::int64_t>(kMinPart));
  EXPECT_EQ(page->is_truncated, true);
  lp.part_number_marker = page->next_part_number_marker;
  page = s3_->list_parts(lp);
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->parts.size(), 1u);
  EXPECT_EQ(page->parts[0].part_number, 2);

  auto uploads = s3_->list_multipart_uploads({bucket_, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(uploads.has_value());
  ASSERT_EQ(uploads->uploads.size(), 1u);
  EXPECT_EQ(uploads->uploads[0].upload_id, upload_id);

  // A wrong ETag is refused by the service but does not end the upload: the same id is completed
  // successfully right after.
  auto bad = s3_->complete_multipart_upload({bucket_, "parts.bin", upload_id, {{1, "\"nope\""}}, {}, {}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), S3FailureKind::ServiceError);

  auto completed = s3_->complete_multipart_upload({bucket_, "parts.bin", upload_id, parts, std::nullopt, "*"});
  ASSERT_TRUE(completed.has_value()) << completed.error().detailed_text();
  auto h = s3_->head_object(head("parts.bin"));
  ASSERT_TRUE(h.has_value());
  // The ETag of a multipart object ends in the number of its parts and is not a plain hash of the
  // content, so the content is compared by SHA-256 below.
  EXPECT_TRUE(h->etag->ends_with("-2\"")) << *h->etag;
  EXPECT_EQ(h->attributes.content_type, "application/x-test");
  EXPECT_EQ(h->attributes.metadata.at("origin"), "multipart");
  const std::uint64_t total = kMinPart + 1234;
  EXPECT_EQ(to_hex(sha256(read(*s3_, "parts.bin").value())), testing::pattern_sha256(7, 0, total));

  // The same bytes again, copied by the service in two ranges.
  CreateMultipartUploadRequest copy_create;
  copy_create.bucket = bucket_;
  copy_create.key = "copied.bin";
  auto copy_started = s3_->create_multipart_upload(copy_create);
  ASSERT_TRUE(copy_started.has_value());
  std::vector<CompletedPart> copy_parts;
  // Copy ranges include both ends: 0 to 5242879 and 5242880 to 5244113, so the second one holds
  // the remaining 1234 bytes.
  const std::pair<std::uint64_t, std::uint64_t> ranges[] = {{0, kMinPart - 1}, {kMinPart, total - 1}};
  for (std::int32_t n = 1; n <= 2; ++n) {
    UploadPartCopyRequest pc;
    pc.bucket = bucket_;
    pc.key = "copied.bin";
    pc.upload_id = *copy_started->upload_id;
    pc.part_number = n;
    pc.copy_source = bucket_ + "/parts.bin";
    pc.copy_source_range = "bytes=" + std::to_string(ranges[n - 1].first) + "-" + std::to_string(ranges[n - 1].second);
    pc.copy_source_if_match = h->etag;
    auto copied = s3_->upload_part_copy(pc);
    ASSERT_TRUE(copied.has_value()) << copied.error().detailed_text();
    copy_parts.push_back({n, *copied->etag});
  }
  ASSERT_TRUE(s3_->complete_multipart_upload({bucket_, "copied.bin", *copy_started->upload_id, copy_parts, {}, "*"})
                  .has_value());
  EXPECT_EQ(to_hex(sha256(read(*s3_, "copied.bin").value())), testing::pattern_sha256(7, 0, total));

  auto abandoned = s3_->create_multipart_upload(copy_create);
  ASSERT_TRUE(abandoned.has_value());
  // After the abort the id is no longer valid, so listing its parts must answer 404.
  ASSERT_TRUE(s3_->abort_multipart_upload({bucket_, "copied.bin", *abandoned->upload_id}).has_value());
  auto gone = s3_->list_parts({bucket_, "copied.bin", *abandoned->upload_id, std::nullopt, std::nullopt});
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().http_status(), 404);
}

TEST_F(Gateway, LargeMultipartUploadStreams) {
  // Modest by default: the gateway's memstore keeps every byte in RAM.
  const char* mb = std::getenv("QUELT_S3_LARGE_MB");
  // The size is in MiB. The default of 64 gives four parts of 16 MiB.
  const std::uint64_t size = (mb ? std::strtoull(mb, nullptr, 10) : 64) * kMiB;
  constexpr std::uint64_t kPart = 16 * kMiB;
  CreateMultipartUploadRequest create;
  create.bucket = bucket_;
  create.key = "large.bin";
  auto started = s3_->create_multipart_upload(create);
  ASSERT_TRUE(started.has_value());
  std::vector<std::future<std::expected<UploadPartResult, S3Failure>>> pending;
  for (std::uint64_t offset = 0; offset < size; offset += kPart) {
    UploadPartRequest part;
    part.bucket = bucket_;
    part.key = "large.bin";
    part.upload_id = *started->upload_id;
    part.part_number = static_cast<std::int32_t>(offset / kPart + 1);
    // The last part holds what is left: a size of 40 MiB would give parts of 16, 16 and 8 MiB.
    part.body = std::make_shared<PatternBody>(42, offset, std::min(kPart, size - offset));
    // The part is captured by value because the loop variable is gone before the thread is done.
    // Futures from std::async wait in their destructor, so the threads finish before the fixture
    // goes away even if an assertion returns early.
    pending.push_back(std::async(std::launch::async, [this, part] { return s3_->upload_part(part); }));
  }
  std::vector<CompletedPart> parts;
  // Waits in the order of creation, not of completion, so the parts are listed by ascending number
  // as the service requires.
  for (std::size_t i = 0; i < pending.size(); ++i) {
    auto done = pending[i].get();
    ASSERT_TRUE(done.has_value()) << done.error().detailed_text();
    parts.push_back({static_cast<std::int32_t>(i + 1), *done->etag});
  }
  ASSERT_TRUE(s3_->complete_multipart_upload({bucket_, "large.bin", *started->upload_id, parts, {}, {}}).has_value());

  GetObjectRequest g;
  g.bucket = bucket_;
  g.key = "large.bin";
  auto got = s3_->get_object(g);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->head.content_length, static_cast<std::int64_t>(size));
  // The object is hashed in pieces of up to 256 KiB instead of being collected in memory, and a
  // read of 0 bytes marks its end.
  Sha256 hash;
  std::vector<char> chunk(256 * 1024);
  std::uint64_t received = 0;
  for (;;) {
    auto n = got->body.read(chunk);
    ASSERT_TRUE(n.has_value()) << n.error().detailed_text();
    if (*n == 0) break;
    hash.update(std::string_view(chunk.data(), *n));
    received += *n;
  }
  EXPECT_EQ(received, size);
  EXPECT_EQ(to_hex(hash.finish()), testing::pattern_sha256(42, 0, size));
}

TEST_F(Gateway, CancelInFlight) {
  constexpr std::uint64_t kSize = 64 * kMiB;
  PutObjectRequest p;
  p.bucket = bucket_;
  p.key = "big.bin";
  p.body = std::make_shared<PatternBody>(3, 0, kSize);
  ASSERT_TRUE(s3_->put_object(p).has_value());

  // A download read slowly, stopped part-way: the next read ends it.
  std::stop_source stop_get;
  CallOptions get_options;
  get_options.stop = stop_get.get_token();
  GetObjectRequest g;
  g.bucket = bucket_;
  g.key = "big.bin";
  auto got = s3_->get_object(g, get_options);
  ASSERT_TRUE(got.has_value());
  std::vector<char> chunk(64 * 1024);
  // One successful read shows that the download was under way before the stop.
  ASSERT_TRUE(got->body.read(chunk).has_value());
  stop_get.request_stop();
  std::expected<std::size_t, S3Failure> n = 0;
  std::uint64_t read_after_stop = 0;
  while ((n = got->body.read(chunk)) && *n > 0) read_after_stop += *n;
  // The loop above ends on a failure or at the end of the body. A download that ran to its end
  // would leave n with the value 0 and fail here.
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().kind(), S3FailureKind::Cancelled);
  // Some reads may still succeed after the stop, but staying below 32 MiB shows that the transfer
  // was cut off and not merely reported as cancelled at the end.
  EXPECT_LT(read_after_stop, kSize / 2);

  // An upload whose body comes slowly (64 MiB at a pause per read would take minutes).
  auto slow = std::make_shared<PatternBody>(4, 0, kSize);
  slow->slow(20ms);
  p.key = "cancelled.bin";
  p.body = slow;
  std::stop_source stop_put;
  CallOptions put_options;
  put_options.stop = stop_put.get_token();
  const auto started = std::chrono::steady_clock::now();
  // The upload blocks its thread, so it runs on another one while this thread asks for the stop.
  // Capturing by reference works because get() is called before the locals end.
  auto pending = std::async(std::launch::async, [&] { return s3_->put_object(p, put_options); });
  // Gives the upload time to get going, so that the stop meets a request in flight.
  std::this_thread::sleep_for(300ms);
  stop_put.request_stop();
  auto result = pending.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), S3FailureKind::Cancelled) << result.error().detailed_text();
  // The slow body would take far longer than this, so the limit shows that the stop interrupts the
  // upload instead of waiting for its data.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  // A cancelled put must leave no object behind, not even a partial one.
  EXPECT_EQ(s3_->head_object(head("cancelled.bin")).error().http_status(), 404);
}

TEST_F(Gateway, PresignedLinks) {
  // The accents, spaces and plus sign check that the link encodes the key exactly as it was
  // signed.
  const std::string key = "docs/r\xc3\xa9sum\xc3\xa9 + notes.pdf";
  put(key, "%PDF-1.4 test");
  // The link is fetched with a plain transport and not with S3Client, so the permission can come
  // only from the URL itself.
  auto transport = net::make_curl_transport();
  auto fetch = [&](const std::string& url) {
    net::HttpRequest r;
    r.url = url;
    // Sends requests for the bucket's own host name to the loopback address, so that the
    // virtual-hosted link needs no name lookup.
    r.connect_to.push_back({bucket_ + ".localhost", static_cast<std::uint16_t>(s3_->endpoint().port), "127.0.0.1"});
    return transport->send(std::move(r));
  };

  for (bool path_style : {true, false}) {
    SCOPED_TRACE(path_style ? "path style" : "virtual-hosted style");
    auto c = path_style ? s3_ : client(env_->main_user, false, localhost_endpoint());
    PresignGetObjectRequest pr;
    pr.bucket = bucket_;
    pr.key = key;
    // The overrides are part of the signed link and make the service answer with these headers,
    // although the object was stored without them.
    pr.overrides.content_disposition = "inline";
    pr.overrides.content_type = "application/pdf";
    pr.expires_in = 600s;
    auto url = c->presign_get_object(pr);
    ASSERT_TRUE(url.has_value());
    auto response = fetch(*url);
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ((*response)->status(), 200) << *url;
    EXPECT_EQ(net::find_header((*response)->headers(), "Content-Disposition"), "inline");
    EXPECT_EQ(net::find_header((*response)->headers(), "Content-Type"), "application/pdf");
    EXPECT_EQ(net::read_body(**response, 1000).value_or(""), "%PDF-1.4 test");
  }

  // Signing with a clock two hours back makes a 60 second link that ran out long ago, with no need
  // to wait. The request itself still gets through, so the refusal shows as status 403.
  auto past = std::make_shared<FixedClock>(std::chrono::system_clock::now() - 2h);
  PresignGetObjectRequest pr;
  pr.bucket = bucket_;
  pr.key = key;
  pr.expires_in = 60s;
  auto expired = fetch(client(env_->main_user, true, std::nullopt, past)->presign_get_object(pr).value());
  ASSERT_TRUE(expired.has_value());
  EXPECT_EQ((*expired)->status(), 403);

  // Signed with the current time, so expiry plays no part. The signature covers the path, and
  // changing the case of five letters in it is enough to be refused.
  std::string tampered = s3_->presign_get_object(pr).value();
  tampered.replace(tampered.find("notes"), 5, "NOTES");
  auto refused = fetch(tampered);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ((*refused)->status(), 403);
  EXPECT_NE(net::read_body(**refused, 10000).value_or("").find("SignatureDoesNotMatch"), std::string::npos);
}

TEST_F(Gateway, CredentialAndConnectionFailures) {
  // A known key id with a wrong secret and an unknown key id give different codes, so a caller can
  // tell which of the two was mistyped.
  auto wrong_secret = client({env_->main_user.access_key_id, "not-the-secret", std::nullopt});
  EXPECT_EQ(wrong_secret->list_buckets().error().code(), "SignatureDoesNotMatch");
  auto unknown = client({"no-such-access-key", "x", std::nullopt});
  EXPECT_EQ(unknown->list_buckets().error().code(), "InvalidAccessKeyId");
  // Nothing is expected to listen on this port, so no HTTP answer arrives and the failure is of
  // kind DispatchFailure instead of a service error.
  auto nowhere = client(env_->main_user, true, "http://127.0.0.1:1");
  auto unreachable = nowhere->list_buckets();
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error().kind(), S3FailureKind::DispatchFailure);
}

}  // namespace
}  // namespace quelt::s3

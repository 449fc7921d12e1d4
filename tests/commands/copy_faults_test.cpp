// Server-side copy, copy and move against a scripted S3 service on the loopback: the 5 GiB
// threshold (the service claims the size), failing parts and their abort, ACLs refused as not
// implemented, a source that changed after its inspection, and the checks before any request.

#include <atomic>

#include <gtest/gtest.h>

#include "commands/copy.hpp"
#include "commands/copy_fake_s3.hpp"

namespace quelt::commands {
namespace {

using testing::FakeReply;
using testing::FakeS3;
using Request = testing::FaultServer::Request;

// 5 × 1024³ bytes. A source of exactly this size still goes through a single CopyObject; one byte
// more goes through parts.
constexpr std::int64_t k5GiB = 5'368'709'120;

/// The source object as HeadObject reports it.
struct SourceObject {
  std::int64_t size = 10;
  // The double quotes belong to the ETag value and have to come back unchanged in the If-Match
  // style headers.
  std::string etag = "\"src-etag\"";
  // The slash and the plus need escaping in a query, so this version must appear as v%2F1%2B2
  // wherever it is sent.
  std::optional<std::string> version_id = "v/1+2";
  std::string extra_headers =
      "Content-Type: image/png\r\nCache-Control: max-age=60\r\nContent-Disposition: inline\r\n"
      "x-amz-meta-owner: alice\r\nx-amz-storage-class: STANDARD_IA\r\nx-amz-server-side-encryption: AES256\r\n";

  [[nodiscard]] FakeReply head() const {
    std::string h = "ETag: " + etag + "\r\n" + extra_headers;
    if (version_id) h += "x-amz-version-id: " + *version_id + "\r\n";
    // The size travels as the claimed Content-Length, which lets a test have a 6 GiB source
    // without storing any data.
    return {200, "", h, std::to_string(size)};
  }
};

/// A service holding one object at every key whose path ends in "src" (HEAD answers it) and
/// nothing elsewhere; `part_failure` makes that UploadPartCopy fail; `acl` answers GetObjectAcl.
struct Service {
  SourceObject source;
  // Part numbers start at 1, so 0 makes no part fail.
  int part_failure = 0;
  // This and the next two members are hooks that a test replaces to change one step while the rest
  // of the service goes on succeeding.
  std::function<FakeReply(const Request&)> acl = [](const Request&) { return testing::acl_reply(); };
  std::function<FakeReply(const Request&)> copy = [](const Request&) { return testing::copy_result_reply(); };
  std::function<FakeReply(const Request&)> complete = [](const Request&) { return testing::complete_reply(); };

  // Sorts a request by trying the predicates in turn. The general DELETE and PUT answers stand
  // after the specific ones, because placed earlier they would swallow aborts, part copies and
  // object copies.
  FakeReply answer(const Request& r) const {
    if (testing::is_head(r)) {
      // The test is on the end of the path, so copy-of-src counts as an existing object too; one
      // test below relies on that for an occupied destination.
      if (testing::path_of(r).ends_with("src")) return source.head();
      return {404, "", "", "0"};
    }
    if (testing::is_get_acl(r)) return acl(r);
    if (testing::is_get_tagging(r)) return testing::tagging_reply();
    if (testing::is_create_upload(r)) return testing::create_upload_reply();
    if (testing::is_part_copy(r)) {
      const int n = testing::part_number_of(r);
      if (n == part_failure) return testing::s3_error_reply(500, "InternalError");
      return testing::part_copy_reply(n);
    }
    if (testing::is_complete(r)) return complete(r);
    if (testing::is_abort(r)) return {204, "", "", std::nullopt};
    if (testing::is_copy(r)) return copy(r);
    if (r.method == "DELETE") return {204, "", "", std::nullopt};
    // What arrives here is a PUT with neither part number nor copy source, such as the upload of a
    // folder marker.
    if (r.method == "PUT") return {200, "", "ETag: \"marker\"\r\n", std::nullopt};
    // A request that nobody planned for gets an error instead of an empty success, so it shows up
    // as a failing command.
    return testing::s3_error_reply(400, "Unexpected");
  }
};

class CopyFaults : public ::testing::Test {
 protected:
  // Copies between two different buckets, b and d, with no region given for either, so a path in a
  // recorded request tells source and destination apart.
  std::expected<std::string, AppError> copy(const std::string& src = "src", const std::string& dst = "dst") {
    return server_side_copy("b", std::nullopt, src, "d", std::nullopt, dst, server_.profile(), manager_);
  }

  Service service_;
  // The handler looks service_ up at each request, so a test may alter it after the server has
  // started. service_ is declared first because the handler reads it.
  FakeS3 server_{[this](const Request& r) { return service_.answer(r); }};
  // The transport is the real curl one, so the headers checked below have actually crossed a
  // socket.
  s3::S3ClientManager manager_{s3::basic_profile_endpoint_check, net::make_curl_transport()};
};

TEST_F(CopyFaults, UpToFiveGibibytesIsOneCopyObjectThatNamesTheInspectedVersion) {
  // Exactly the limit, to fix that the comparison includes it.
  service_.source.size = k5GiB;
  auto etag = copy();
  ASSERT_TRUE(etag.has_value()) << etag.error().display();
  // The result is the ETag found by the inspection, not the one in the copy answer, which would
  // read copied. A move later uses this value as its condition for deleting the source.
  EXPECT_EQ(*etag, "\"src-etag\"");

  auto copies = server_.requests_where(testing::is_copy);
  ASSERT_EQ(copies.size(), 1U);
  const auto& c = copies[0];
  EXPECT_EQ(testing::path_of(c), "/d/dst");
  EXPECT_EQ(c.header("x-amz-copy-source"), "b/src?versionId=v%2F1%2B2");
  // Version and ETag together tie the copy to the object that was inspected, so a source replaced
  // in between is not copied under the old headers.
  EXPECT_EQ(c.header("x-amz-copy-source-if-match"), "\"src-etag\"");
  // Asks the service to refuse if something already exists at the destination key.
  EXPECT_EQ(c.header("if-none-match"), "*");
  EXPECT_EQ(c.header("x-amz-storage-class"), "STANDARD_IA");
  EXPECT_EQ(c.header("x-amz-server-side-encryption"), "AES256");
  EXPECT_EQ(c.header("x-amz-grant-full-control"), "id=\"owner\"");
  EXPECT_EQ(c.header("x-amz-grant-read"), "uri=\"http://acs.amazonaws.com/groups/global/AllUsers\"");
  // The service copies metadata, content headers and tags itself.
  EXPECT_EQ(c.header("x-amz-metadata-directive"), "");
  EXPECT_EQ(c.header("x-amz-tagging-directive"), "");
  EXPECT_EQ(c.header("content-type"), "");
  EXPECT_TRUE(server_.requests_where(testing::is_create_upload).empty());
  // The ACL read names the inspected version.
  auto acls = server_.requests_where(testing::is_get_acl);
  ASSERT_EQ(acls.size(), 1U);
  EXPECT_NE(acls[0].target.find("versionId=v%2F1%2B2"), std::string::npos) << acls[0].target;
}

TEST_F(CopyFaults, AboveFiveGibibytesCopiesThePlannedRangesAndCarriesEverything) {
  // 6 GiB, or 6,442,450,944 bytes, which is over the limit for one CopyObject.
  service_.source.size = 6LL << 30;
  auto etag = copy();
  ASSERT_TRUE(etag.has_value()) << etag.error().display();
  EXPECT_TRUE(server_.requests_where(testing::is_copy).empty());

  auto starts = server_.requests_where(testing::is_create_upload);
  ASSERT_EQ(starts.size(), 1U);
  const auto& s = starts[0];
  EXPECT_EQ(testing::path_of(s), "/d/dst");
  // Starting a multipart upload names no source object, so content headers, metadata, tags and
  // grants must be sent here explicitly, unlike in the single copy above.
  EXPECT_EQ(s.header("content-type"), "image/png");
  EXPECT_EQ(s.header("cache-control"), "max-age=60");
  EXPECT_EQ(s.header("content-disposition"), "inline");
  EXPECT_EQ(s.header("x-amz-meta-owner"), "alice");
  EXPECT_EQ(s.header("x-amz-storage-class"), "STANDARD_IA");
  EXPECT_EQ(s.header("x-amz-server-side-encryption"), "AES256");
  EXPECT_EQ(s.header("x-amz-tagging"), "project=a%20b");
  EXPECT_EQ(s.header("x-amz-grant-full-control"), "id=\"owner\"");

  auto parts = server_.requests_where(testing::is_part_copy);
  // 6,442,450,944 / 134,217,728 is exactly 48, so there is no shorter part at the end.
  ASSERT_EQ(parts.size(), 48U);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Part numbers count from 1 and ranges include their last byte: index 1 is part 2 with
    // bytes=134217728-268435455. Comparing by index also requires the parts to arrive in ascending
    // order.
    const auto first = i * 134'217'728ULL;
    EXPECT_EQ(testing::part_number_of(parts[i]), static_cast<int>(i + 1));
    EXPECT_EQ(parts[i].header("x-amz-copy-source-range"), fmt::format("bytes={}-{}", first, first + 134'217'727));
    EXPECT_EQ(parts[i].header("x-amz-copy-source"), "b/src?versionId=v%2F1%2B2");
    EXPECT_EQ(parts[i].header("x-amz-copy-source-if-match"), "\"src-etag\"");
  }
  // The last part starts at 47 × 134,217,728 = 6,308,233,216 and ends at the size minus one.
  EXPECT_EQ(parts.back().header("x-amz-copy-source-range"), fmt::format("bytes=6308233216-{}", (6LL << 30) - 1));

  auto completes = server_.requests_where(testing::is_complete);
  ASSERT_EQ(completes.size(), 1U);
  // The destination object comes into being on completion, so this is the request that has to
  // carry the condition.
  EXPECT_EQ(completes[0].header("if-none-match"), "*");
  // The quotes of the ETag are escaped inside the XML. Matching on into the closing tag shows that
  // part 48 is the last one listed.
  EXPECT_NE(completes[0].body.find("<ETag>&quot;part-48&quot;</ETag><PartNumber>48</PartNumber></Part></Complete"), std::string::npos)
      << completes[0].body;
  EXPECT_TRUE(server_.requests_where(testing::is_abort).empty());
}

TEST_F(CopyFaults, OneByteAboveTheLimitGoesThroughParts) {
  service_.source.size = k5GiB + 1;
  ASSERT_TRUE(copy().has_value());
  EXPECT_TRUE(server_.requests_where(testing::is_copy).empty());
  // 40 parts of 128 MiB cover 5 GiB exactly, so the one extra byte needs a 41st part.
  EXPECT_EQ(server_.requests_where(testing::is_part_copy).size(), 41U);
}

TEST_F(CopyFaults, AFailedPartAbortsTheUploadOnce) {
  service_.source.size = 6LL << 30;
  // The 500 applies to part 3 whenever it is asked for, so a repeated attempt would show up as a
  // fourth part request.
  service_.part_failure = 3;
  auto etag = copy();
  ASSERT_FALSE(etag.has_value());
  EXPECT_EQ(etag.error().display(), "S3 error: Multipart object copy failed at part 3 of 48 for s3://d/dst: service error");
  // Parts 1 and 2 succeeded and part 3 failed; nothing after it may be sent, and the upload must
  // not be completed.
  EXPECT_EQ(server_.requests_where(testing::is_part_copy).size(), 3U);
  EXPECT_TRUE(server_.requests_where(testing::is_complete).empty());
  auto aborts = server_.requests_where(testing::is_abort);
  ASSERT_EQ(aborts.size(), 1U);
  // The abort has to name the id handed out when the upload began, or the parts already copied
  // would stay behind.
  EXPECT_NE(aborts[0].target.find("uploadId=up-1"), std::string::npos);
}

TEST_F(CopyFaults, AFailedCompletionAbortsAndAnExistingDestinationIsNotReplaced) {
  service_.source.size = 6LL << 30;
  // All parts succeed here and just the last step is refused, as happens when the destination was
  // created in the meantime.
  service_.complete = [](const Request&) { return testing::s3_error_reply(412, "PreconditionFailed"); };
  auto etag = copy();
  ASSERT_FALSE(etag.has_value());
  EXPECT_EQ(etag.error().display(), "S3 error: Could not complete multipart object copy for s3://d/dst: service error");
  // A refused completion leaves the upload open on the service, so it needs the same single abort
  // as a failed part.
  EXPECT_EQ(server_.requests_where(testing::is_abort).size(), 1U);
}

TEST_F(CopyFaults, MultipartCopyInPlaceCompletesWithoutIfNoneMatch) {
  service_.source.size = 6LL << 30;
  const auto head = service_.source;
  // The inspection is filled in by hand with ETag and size, because multipart_server_side_copy is
  // called directly and relies on its caller for them.
  s3::ObjectHead inspected;
  inspected.etag = head.etag;
  inspected.content_length = head.size;
  auto client = manager_.get_s3_client(server_.profile());
  ASSERT_TRUE(client.has_value());
  auto done = multipart_server_side_copy(*client, "b", "src", *client, "b", "src", "text/plain", inspected, nullptr);
  ASSERT_TRUE(done.has_value()) << done.error().display();
  auto completes = server_.requests_where(testing::is_complete);
  ASSERT_EQ(completes.size(), 1U);
  // Source and destination are the same key, so the object exists already and If-None-Match with
  // an asterisk would refuse every such copy.
  EXPECT_EQ(completes[0].header("if-none-match"), "");
  // The type passed as an argument is used for the new object, in place of the image/png that the
  // service reports for the source.
  EXPECT_EQ(server_.requests_where(testing::is_create_upload)[0].header("content-type"), "text/plain");
}

TEST_F(CopyFaults, AclsNotImplementedCopyWithoutGrantHeaders) {
  // A 501 on the ACL read means there are no ACLs to preserve, so the copy goes on. Compare the
  // 403 further down, which stops it.
  service_.acl = [](const Request&) { return testing::s3_error_reply(501, "NotImplemented"); };
  auto etag = copy();
  ASSERT_TRUE(etag.has_value()) << etag.error().display();
  auto copies = server_.requests_where(testing::is_copy);
  ASSERT_EQ(copies.size(), 1U);
  EXPECT_EQ(copies[0].header("x-amz-grant-full-control"), "");
  EXPECT_EQ(copies[0].header("x-amz-grant-read"), "");
}

TEST_F(CopyFaults, GrantHeadersRefusedAsUnsupportedAreDroppedOnceAndOnlyOnce) {
  // The first attempt is refused for its grants, the second for an unrelated reason. The two
  // replies differ so that the test can tell which of them reaches the caller.
  service_.copy = [](const Request& r) {
    if (!r.header("x-amz-grant-full-control").empty()) return testing::s3_error_reply(400, "AccessControlListNotSupported");
    return testing::s3_error_reply(500, "InternalError");
  };
  auto etag = copy();
  ASSERT_FALSE(etag.has_value());
  EXPECT_EQ(etag.error().display(), "S3 error: service error");
  auto copies = server_.requests_where(testing::is_copy);
  // One attempt with grants and one without. The 500 of the second attempt is final and starts no
  // further round.
  ASSERT_EQ(copies.size(), 2U);
  EXPECT_FALSE(copies[0].header("x-amz-grant-full-control").empty());
  EXPECT_TRUE(copies[1].header("x-amz-grant-full-control").empty());
  // The second attempt drops the grants but must keep the condition on the source.
  EXPECT_EQ(copies[1].header("x-amz-copy-source-if-match"), "\"src-etag\"");
}

TEST_F(CopyFaults, ADeniedAclReadStopsBeforeAnythingIsWritten) {
  // Permissions exist but cannot be read, so copying would lose them silently; the command fails
  // before it writes.
  service_.acl = [](const Request&) { return testing::s3_error_reply(403, "AccessDenied"); };
  auto etag = copy();
  ASSERT_FALSE(etag.has_value());
  EXPECT_EQ(etag.error().display(), "S3 error: Cannot preserve source permissions: service error");
  EXPECT_TRUE(server_.requests_where(testing::is_copy).empty());
}

// The real gateway ignores x-amz-copy-source-if-match, so the change between inspection and
// copy is played here: the service holds another version when the copy arrives.
TEST_F(CopyFaults, ASourceChangedAfterItsInspectionIsNotCopied) {
  service_.copy = [](const Request& r) {
    // The copy sends the inspected ETag src-etag, which is not the one the service now holds, so
    // this branch answers 412.
    if (r.header("x-amz-copy-source-if-match") != "\"now-different\"") {
      return testing::s3_error_reply(412, "PreconditionFailed");
    }
    return testing::copy_result_reply();
  };
  auto etag = copy();
  ASSERT_FALSE(etag.has_value());
  EXPECT_EQ(etag.error().display(), "S3 error: service error");
}

TEST_F(CopyFaults, SourceWithoutETagOrSizeIsRefused) {
  {
    // Declared ahead of the server whose handler refers to it, so it is destroyed after that
    // server.
    Service bare;
    FakeS3 server([&](const Request& r) {
      // The HEAD reports a size of 5 and no ETag. Without an ETag there is nothing to make the
      // copy conditional on.
      if (testing::is_head(r)) return FakeReply{200, "", "", "5"};
      return bare.answer(r);
    });
    s3::S3ClientManager manager(s3::basic_profile_endpoint_check, net::make_curl_transport());
    auto etag = server_side_copy("b", std::nullopt, "src", "d", std::nullopt, "dst", server.profile(), manager);
    ASSERT_FALSE(etag.has_value());
    EXPECT_EQ(etag.error().display(), "S3 error: Cannot safely copy an object without an ETag");
    // The refusal follows directly from the inspection, before the permissions are read.
    EXPECT_TRUE(server.requests_where(testing::is_get_acl).empty());
  }
  {
    // Now the other way round: an ETag but no size set. Without a size no ranges can be planned,
    // so the call fails.
    s3::ObjectHead inspected;
    inspected.etag = "\"e\"";
    auto client = manager_.get_s3_client(server_.profile());
    auto done = multipart_server_side_copy(*client, "b", "src", *client, "d", "dst", "x/y", inspected, nullptr);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().display(), "S3 error: S3 returned an invalid size for s3://d/dst");
  }
}

TEST_F(CopyFaults, ADestinationWrittenMeanwhileFailsTheCopy) {
  // The HEAD for dst still says 404, so the advance check passes and the conflict appears with the
  // copy itself. This is the case that If-None-Match covers.
  service_.copy = [](const Request& r) {
    return r.header("if-none-match") == "*" ? testing::s3_error_reply(412, "PreconditionFailed")
                                            : testing::copy_result_reply();
  };
  auto etag = copy();
  ASSERT_FALSE(etag.has_value());
  EXPECT_EQ(etag.error().display(), "S3 error: service error");
}

// Some services copy over an existing destination in spite of If-None-Match (the real gateway
// does), so the destination is asked first.
TEST_F(CopyFaults, AnExistingDestinationIsNeverCopiedOver) {
  // 10 bytes take the single copy and 6 GiB the multipart way; both must look at the destination
  // before they write.
  for (const std::int64_t size : {std::int64_t{10}, std::int64_t{6} << 30}) {
    SCOPED_TRACE(size);
    // The second round asserts on the whole record, so the requests of the first are removed.
    server_.clear();
    service_.source.size = size;
    auto etag = copy("src", "copy-of-src");  // a key whose HEAD finds an object
    ASSERT_FALSE(etag.has_value());
    EXPECT_EQ(etag.error().display(), "S3 error: service error");
    EXPECT_TRUE(server_.requests_where(testing::is_copy).empty());
    EXPECT_TRUE(server_.requests_where(testing::is_create_upload).empty());
  }
}

// ---- copy and move commands ----------------------------------------------------------------

class CopyCommandFaults : public CopyFaults {
 protected:
  // Supplies the profile through a counting function, so that a test can prove a command was
  // decided before it asked for one.
  ActiveProfile active() {
    return [this]() -> std::expected<records::Profile, AppError> {
      ++profile_reads_;
      return server_.profile();
    };
  }
  std::atomic<int> profile_reads_{0};
};

TEST_F(CopyCommandFaults, OntoItselfAnswersAtOnceAndAFolderIntoItsSubtreeIsRefused) {
  const CopyTarget same{"b", std::nullopt, "a/", "b", std::nullopt, "a/"};
  // This provider fails when called, so the two successes below are possible only if copying onto
  // itself does not consult the profile.
  const ActiveProfile stale = [] { return std::expected<records::Profile, AppError>(std::unexpected(
                                       AppError::config("The active profile changed. Copy or select the items again."))); };
  EXPECT_TRUE(copy_object(same, stale, manager_).has_value());
  EXPECT_TRUE(move_object({"b", std::nullopt, "x.txt", "b", std::nullopt, "x.txt"}, stale, manager_).has_value());

  struct Case {
    std::string src_bucket, src_key, dst_bucket, dst_key;
    std::optional<std::string> refused;
  };
  // For a folder source the destination is compared as a folder: a/b becomes a/b/, and a becomes
  // a/, the source itself. The prefix test includes the slash, so ab/ lies outside a/. Another
  // bucket is no subtree, and a.txt is not a folder, so a.txt/b is allowed.
  const Case cases[] = {
      {"b", "a/", "b", "a/b/", "Configuration error: Cannot copy or move folder 'a/' into its own subtree 'a/b/'"},
      {"b", "a/", "b", "a/b", "Configuration error: Cannot copy or move folder 'a/' into its own subtree 'a/b/'"},
      {"b", "a/", "b", "a", "Configuration error: Cannot copy or move folder 'a/' into its own subtree 'a/'"},
      {"b", "a/", "b", "ab/", std::nullopt},
      {"b", "a/", "other", "a/b/", std::nullopt},
      {"b", "a.txt", "b", "a.txt/b", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dst_bucket + "/" + c.dst_key);
    auto checked = check_not_into_own_subtree(c.src_bucket, c.src_key, c.dst_bucket, c.dst_key);
    if (c.refused) {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().display(), *c.refused);
      // The same refused pairs go through move_object to show that the command applies the check
      // and passes its message on.
      auto moved = move_object({c.src_bucket, std::nullopt, c.src_key, c.dst_bucket, std::nullopt, c.dst_key},
                               active(), manager_);
      ASSERT_FALSE(moved.has_value());
      EXPECT_EQ(moved.error().display(), *c.refused);
    } else {
      EXPECT_TRUE(checked.has_value());
    }
  }
  // Covers the whole test: neither the answers at once nor the refusals read the profile or sent a
  // request.
  EXPECT_EQ(profile_reads_.load(), 0);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(CopyCommandFaults, AMoveDeletesItsSourceOnlyWithIfMatchOfTheCopiedETag) {
  auto moved = move_object({"b", std::nullopt, "src", "d", std::nullopt, "dst"}, active(), manager_);
  ASSERT_TRUE(moved.has_value()) << moved.error().display();
  auto deletes = server_.requests_where(testing::is_single_delete);
  // The source is removed by one DELETE that repeats the copied ETag, so a version written since
  // the copy is not the one deleted.
  ASSERT_EQ(deletes.size(), 1U);
  EXPECT_EQ(testing::path_of(deletes[0]), "/b/src");
  EXPECT_EQ(deletes[0].header("if-match"), "\"src-etag\"");
  // Inspecting source and destination uses HEADs without a condition, so this filter leaves the
  // one check made after the copy, just before the delete.
  auto checks = server_.requests_where([](const Request& r) { return testing::is_head(r) && !r.header("if-match").empty(); });
  ASSERT_EQ(checks.size(), 1U);
  EXPECT_EQ(checks[0].header("if-match"), "\"src-etag\"");
}

// The real gateway deletes in spite of a failed If-Match, so a source changed after its copy is
// caught by the same condition on HeadObject, and no delete is sent.
TEST_F(CopyCommandFaults, ASourceChangedAfterItsCopyIsKept) {
  FakeS3 server([this](const Request& r) {
    // Only the HEAD with a condition is refused. The earlier inspection has none and still
    // succeeds, so the copy completes and the change appears after it.
    if (testing::is_head(r) && !r.header("if-match").empty()) return FakeReply{412, "", "", "0"};
    return service_.answer(r);
  });
  s3::S3ClientManager manager(s3::basic_profile_endpoint_check, net::make_curl_transport());
  auto moved = move_object({"b", std::nullopt, "src", "d", std::nullopt, "dst"},
                           [&] { return std::expected<records::Profile, AppError>(server.profile()); }, manager);
  ASSERT_FALSE(moved.has_value());
  // The move counts as failed although the copy was made; the message therefore says that the
  // destination remains.
  EXPECT_EQ(moved.error().display(),
            "S3 error: Copied src, but could not conditionally remove the source. It may have changed, or the "
            "provider may not support conditional deletion. The destination copy remains: service error");
  EXPECT_TRUE(server.requests_where(testing::is_single_delete).empty());
}

TEST_F(CopyCommandFaults, ARefusedConditionalDeleteKeepsTheSourceAndSaysSo) {
  FakeS3 server([this](const Request& r) {
    // Here the conditional HEAD passes and the DELETE itself is refused, the second point at which
    // a changed source can be noticed.
    if (testing::is_single_delete(r)) return testing::s3_error_reply(412, "PreconditionFailed");
    return service_.answer(r);
  });
  s3::S3ClientManager manager(s3::basic_profile_endpoint_check, net::make_curl_transport());
  auto moved = move_object({"b", std::nullopt, "src", "d", std::nullopt, "dst"},
                           [&] { return std::expected<records::Profile, AppError>(server.profile()); }, manager);
  ASSERT_FALSE(moved.has_value());
  // The text is the same as for the failed HEAD, so the caller need not know which of the two
  // requests was refused.
  EXPECT_EQ(moved.error().display(),
            "S3 error: Copied src, but could not conditionally remove the source. It may have changed, or the "
            "provider may not support conditional deletion. The destination copy remains: service error");
}

TEST_F(CopyCommandFaults, AFailedCopyOfASingleMoveDeletesNothing) {
  // The copy fails outright, so its own error is returned without the note about a remaining
  // destination copy.
  service_.copy = [](const Request&) { return testing::s3_error_reply(500, "InternalError"); };
  auto moved = move_object({"b", std::nullopt, "src", "d", std::nullopt, "dst"}, active(), manager_);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().display(), "S3 error: service error");
  // Deleting depends on a successful copy; a DELETE here would lose the sole copy of the object.
  EXPECT_TRUE(server_.requests_where(testing::is_single_delete).empty());
}

}  // namespace
}  // namespace quelt::commands

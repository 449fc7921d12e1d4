// Single-object download and upload against a loopback server that answers what the gateway will
// not on demand: a body cut short, failing requests and the region question, and a recording of
// exactly what a put sends.

#include "commands/transfer_ops.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "commands/object_put.hpp"
#include "net/curl_transport.hpp"
#include "support/fault_server.hpp"
#include "support/recording_service.hpp"
#include "support/profiles.hpp"
#include "support/recording_transport.hpp"
#include "support/temp_dir.hpp"
#include "transfer/download.hpp"

namespace quelt::commands {
namespace {

namespace fs = std::filesystem;
using testing::FaultServer;
using testing::TempDir;

using FakeService = testing::RecordingService;

// GetBucketLocation is recognised by its query, which ends the target. Handlers and checks use
// this to tell the region question from a GetObject.
bool ops_is_location_question(const FaultServer::Request& r) { return r.target.ends_with("?location"); }

// Lowers the recorded header name before comparing, so the name passed in must already be lower
// case. The first match wins, and an absent header gives nullopt, which differs from a header with
// an empty value. The cast to unsigned char is needed because tolower is undefined for negative
// values.
std::optional<std::string> header_of(const FaultServer::Request& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    std::string lower = k;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == name) return v;
  }
  return std::nullopt;
}

constexpr std::string_view kNoSuchKey = "<Error><Code>NoSuchKey</Code><Message></Message></Error>";

// Left unsorted, which is enough here: callers expect an empty folder or a single name.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

TEST(DownloadObject, ABodyShorterThanAnnouncedIsNeverCommitted) {
  // The service announces 100 bytes, sends 10 and ends the connection.
  FakeService service([](FaultServer::Connection& c, const FaultServer::Request&) {
    // The connection closes 90 bytes early, so the transport itself notices the short body. The
    // status was already 200 by then, so the failure arises while streaming and not in the answer
    // to the request.
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
    c.write(std::string(10, 'x'));
    c.close();
  });
  TempDir dir;
  s3::S3ClientManager manager(s3::basic_profile_endpoint_check, net::make_curl_transport());
  // The target lies in an otherwise empty folder, so any leftover, whatever its name, shows in the
  // listing below.
  auto done = download_object(service.profile(), manager, "bucket", std::nullopt, "key", (dir.path() / "out").string());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().display(), "S3 error: streaming error");
  EXPECT_TRUE(names_in(dir.path()).empty()) << "neither the target nor a temporary file";
  // A body that is read to its end is not asked for again.
  EXPECT_EQ(service.requests().size(), 1u);
}

TEST(DownloadObject, ABodyThatEndsCleanlyBeforeItsLengthIsNeverCommitted) {
  // The transport hands over a short body without any error of its own.
  auto transport = std::make_shared<testing::RecordingTransport>();
  // With no transport error to rely on, the 10 bytes received have to be compared with the
  // announced 100 by the code that reads the body. Without that comparison a truncated file would
  // pass as complete.
  transport->answer({200, {{"Content-Length", "100"}}, std::string(10, 'x')});
  TempDir dir;
  s3::S3ClientManager manager(s3::basic_profile_endpoint_check, transport);
  // The recording transport gives the answer itself, so nothing needs to listen at this address.
  auto done = download_object(testing::custom_profile("http://127.0.0.1:9"), manager, "bucket", std::nullopt, "key",
                              (dir.path() / "out").string());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().display(), "S3 error: streaming error");
  EXPECT_TRUE(names_in(dir.path()).empty());
}

// A full run has three requests: the GetObject that fails, the region question, and the GetObject
// again. The middle answer decides whether the third is made.
TEST(DownloadObject, AFailedGetIsRepeatedOnceInTheDetectedRegion) {
  struct Case {
    const char* name;
    int location_status;  // the answer to GetBucketLocation
    bool repeat_succeeds;
    std::string error;  // empty: the download succeeds
    std::size_t requests;
  };
  // With a region found, a second failure gets the "Retry get failed" prefix after 3 requests.
  // When the question is answered with 500 there is no repeat, so the run ends after 2 and reports
  // the first failure without the prefix.
  const std::vector<Case> cases{
      {"region found, repeat fails", 200, false, "S3 error: Retry get failed: service error", 3},
      {"no region found", 500, false, "S3 error: service error", 2},
      {"region found, repeat succeeds", 200, true, "", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counts the object requests alone, since the region question returns before the increment; a
    // count of 2 is therefore the repeat. It is declared before the service because the handler
    // holds a reference to it.
    int gets = 0;
    FakeService service([&](FaultServer::Connection& conn, const FaultServer::Request& r) {
      if (ops_is_location_question(r)) {
        if (c.location_status == 200) {
          conn.answer(200, "<LocationConstraint>eu-west-2</LocationConstraint>");
        } else {
          conn.answer(c.location_status, "<Error><Code>InternalError</Code></Error>");
        }
        return;
      }
      if (++gets == 2 && c.repeat_succeeds) {
        conn.answer(200, "content");
      } else {
        conn.answer(404, kNoSuchKey);
      }
    });
    TempDir dir;
    // A fresh manager for each case, as a region remembered from an earlier one would change where
    // the first request goes.
    s3::S3ClientManager manager(s3::basic_profile_endpoint_check, net::make_curl_transport());
    const auto profile = service.profile();
    auto done = download_object(profile, manager, "bucket", std::nullopt, "key", (dir.path() / "out").string());
    if (c.error.empty()) {
      ASSERT_TRUE(done) << done.error().display();
      EXPECT_EQ(testing::read_text(dir.path() / "out"), "content");
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().display(), c.error);
      EXPECT_TRUE(names_in(dir.path()).empty());
    }
    const auto requests = service.requests();
    // Has to be an ASSERT: the lines below index into the requests, and a shorter list would be
    // read past its end.
    ASSERT_EQ(requests.size(), c.requests);
    EXPECT_TRUE(ops_is_location_question(requests[1]));
    if (c.requests == 3) {
      // The repeat is signed for the detected region, which is remembered.
      EXPECT_NE(requests[2].header("authorization").find("/eu-west-2/s3/"), std::string::npos);
      EXPECT_EQ(manager.cached_bucket_region(profile, "bucket"), "eu-west-2");
    }
  }
}

TEST(DownloadObject, TheDestinationIsCheckedOnlyAfterTheObjectArrived) {
  // Each request succeeds with "new", so had the existing file been replaced, it would no longer
  // read "old" at the end.
  FakeService service([](FaultServer::Connection& c, const FaultServer::Request&) { c.answer(200, "new"); });
  TempDir dir;
  testing::write_text(dir.path() / "taken", "old");
  s3::S3ClientManager manager(s3::basic_profile_endpoint_check, net::make_curl_transport());
  const auto profile = service.profile();
  struct Case {
    std::string path;
    std::string error;
  };
  // One case for each way a destination can fail: a file in the way, a path ending in "/" with no
  // filename, a name with no directory, and a directory that does not exist.
  const std::vector<Case> cases{
      {(dir.path() / "taken").string(), "IO error: The download destination already exists"},
      {(dir.path() / "folder/").string(), "IO error: Choose a download filename"},
      {"bare-name", "IO error: Choose a download directory"},
      {(dir.path() / "missing/file").string(), "IO error: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto done = download_object(profile, manager, "bucket", std::nullopt, "key", c.path);
    ASSERT_FALSE(done) << c.path;
    EXPECT_EQ(done.error().display(), c.error) << c.path;
  }
  // Four refused destinations still cost four requests. A check made before the fetch would give a
  // lower count.
  EXPECT_EQ(service.requests().size(), cases.size()) << "one GetObject each, made before the check";
  EXPECT_EQ(testing::read_text(dir.path() / "taken"), "old");
  // The refused downloads left no temporary file next to the existing one.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken"});
}

TEST(PutNewObject, SendsOneConditionalPutWithTheGuessedType) {
  FakeService service([](FaultServer::Connection& c, const FaultServer::Request&) { c.answer(200, ""); });
  TempDir dir;
  testing::write_text(dir.path() / "local", "file content");
  s3::S3ClientManager manager(s3::basic_profile_endpoint_check, net::make_curl_transport());
  const auto profile = service.profile();
  const auto local = (dir.path() / "local").string();

  // content_type is what the request must carry; nullopt means the header must be absent
  // altogether, not merely empty.
  struct Case {
    std::string key;
    std::optional<std::string> local_path;
    std::optional<std::string> content_type;
    std::string body;
  };
  // The upper-case extension shows that matching ignores case, and "notes" shows the fallback
  // type. The last case has no local file, so it sends neither a type nor a body.
  const std::vector<Case> cases{
      {"photos/cat.JPG", local, "image/jpeg", "file content"},
      {"notes", local, "application/octet-stream", "file content"},
      {"reports/", std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto done = put_new_object("bucket", c.key, std::nullopt, c.local_path, profile, manager);
    ASSERT_TRUE(done) << done.error().display();
  }
  const auto requests = service.requests();
  // The puts run one after another, so request i belongs to case i once the counts agree.
  ASSERT_EQ(requests.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].key);
    EXPECT_EQ(requests[i].method, "PUT");
    EXPECT_EQ(requests[i].target, "/bucket/" + cases[i].key);
    // "If-None-Match: *" lets the put succeed only while nothing exists at the key, which leaves
    // the decision to the service and needs no separate lookup beforehand.
    EXPECT_EQ(header_of(requests[i], "if-none-match"), "*");
    EXPECT_EQ(header_of(requests[i], "content-type"), cases[i].content_type);
    EXPECT_EQ(requests[i].body, cases[i].body);
  }
}

TEST(PutNewObject, AFailedPutIsNeitherRepeatedNorFollowedByARegionQuestion) {
  // Every request gets the same 412, so a repeat or a region question would also be answered and
  // would show up as a second request. This is where a put differs from a download, which asks for
  // the region after a failure.
  FakeService service([](FaultServer::Connection& c, const FaultServer::Request&) {
    c.answer(412, "<Error><Code>PreconditionFailed</Code><Message></Message></Error>");
  });
  s3::S3ClientManager manager(s3::basic_profile_endpoint_check, net::make_curl_transport());
  const auto profile = service.profile();
  // Stored under the put's own profile and bucket, so it would be gone if a failed put dropped
  // listings as a successful one does.
  s3::ListingKey key{s3::compute_profile_identity(profile), "bucket", "", "name", "asc"};
  manager.store_cached_listing(key, std::make_shared<s3::SortedListing>());

  auto done = put_new_object("bucket", "exists/", std::nullopt, std::nullopt, profile, manager);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), AppError::Kind::S3Error);
  // The detailed text: the failure kind first, then the service's own answer.
  EXPECT_TRUE(done.error().text().starts_with("service error")) << done.error().text();
  EXPECT_NE(done.error().text().find("PreconditionFailed"), std::string::npos) << done.error().text();
  EXPECT_EQ(service.requests().size(), 1u);
  EXPECT_TRUE(manager.find_cached_listing(key)) << "nothing changed, nothing dropped";
}

TEST(PutNewObject, AnUnreadableFileSendsNothing) {
  // The service would accept anything, so the error can only come from reading the local file.
  FakeService service([](FaultServer::Connection& c, const FaultServer::Request&) { c.answer(200, ""); });
  TempDir dir;
  s3::S3ClientManager manager(s3::basic_profile_endpoint_check, net::make_curl_transport());
  // A missing file and a folder in place of a file end in the same error text.
  for (const auto& path : {dir.path() / "missing", dir.path()}) {
    auto done = put_new_object("bucket", "key", std::nullopt, path.string(), service.profile(), manager);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().display(), "IO error: IO error");
  }
  EXPECT_TRUE(service.requests().empty());
}

TEST(PutNewObject, ASuccessDropsTheBucketsCachedListings) {
  FakeService service([](FaultServer::Connection& c, const FaultServer::Request&) { c.answer(200, ""); });
  s3::S3ClientManager manager(s3::basic_profile_endpoint_check, net::make_curl_transport());
  const auto profile = service.profile();
  // Two listings of one profile that differ in their bucket. The put goes to "bucket", so the
  // first must go and the second must stay.
  s3::ListingKey same{s3::compute_profile_identity(profile), "bucket", "a/", "name", "asc"};
  s3::ListingKey other{s3::compute_profile_identity(profile), "other", "", "name", "asc"};
  manager.store_cached_listing(same, std::make_shared<s3::SortedListing>());
  manager.store_cached_listing(other, std::make_shared<s3::SortedListing>());
  ASSERT_TRUE(put_new_object("bucket", "a/new/", std::nullopt, std::nullopt, profile, manager));
  EXPECT_FALSE(manager.find_cached_listing(same));
  EXPECT_TRUE(manager.find_cached_listing(other));
}

TEST(GuessContentType, FollowsTheKeysExtension) {
  // Only the last extension of the last path part counts: "archive.tar.gz" is judged by "gz", and
  // the dots in "dir.with.dots" are ignored. A leading dot as in ".bashrc", an empty extension and
  // an unknown one all fall back to application/octet-stream.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"a.txt", "text/plain"},
      {"dir.d/archive.tar.gz", "application/gzip"},
      {"Report.PDF", "application/pdf"},
      {"index.html", "text/html"},
      {"noext", "application/octet-stream"},
      {"dir.with.dots/noext", "application/octet-stream"},
      {".bashrc", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
      {"file.unknownext", "application/octet-stream"},
  };
  for (const auto& [key, type] : cases) EXPECT_EQ(guess_content_type(key), type) << key;
}

}  // namespace
}  // namespace quelt::commands

// The bucket listing over a service that pages its ListBuckets answer, and the rows it makes.

#include "commands/buckets.hpp"

#include <gtest/gtest.h>

#include "credentials/endpoints.hpp"
#include "credentials/profile_manager.hpp"
#include "records/record.hpp"
#include "s3/client_manager.hpp"
#include "support/recording_transport.hpp"
#include "support/temp_dir.hpp"

namespace quelt::commands {
namespace {

// The client is built around the caller's transport, so each test keeps its own pointer to queue
// answers beforehand and to read the requests afterwards.
std::shared_ptr<s3::S3Client> client_with(std::shared_ptr<testing::RecordingTransport> transport) {
  return *s3::S3Client::create({"http://127.0.0.1:9", "us-east-1", true, {"AK", "SK", ""}}, std::move(transport));
}

// Wraps ready-made Bucket fragments in one ListBuckets answer. An empty token leaves the
// ContinuationToken element out altogether, which is how a test marks the last page.
std::string page(const std::vector<std::string>& buckets, const std::string& token = "") {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListAllMyBucketsResult><Buckets>";
  for (const auto& b : buckets) xml += b;
  xml += "</Buckets>";
  if (!token.empty()) xml += "<ContinuationToken>" + token + "</ContinuationToken>";
  return xml + "</ListAllMyBucketsResult>";
}

// The default date carries milliseconds on purpose: the row test below expects
// 2024-05-01T10:20:30.000Z to come out as 2024-05-01T10:20:30Z.
std::string bucket(const std::string& name, const std::string& created = "2024-05-01T10:20:30.000Z") {
  return "<Bucket><Name>" + name + "</Name><CreationDate>" + created + "</CreationDate></Bucket>";
}

TEST(ListAllBuckets, FollowsEveryPageInOrder) {
  auto transport = std::make_shared<testing::RecordingTransport>();
  // The slash and the plus in this token would change meaning in a query if sent raw, so the
  // second request has to carry tok%2F1%2B.
  transport->answer({200, {}, page({bucket("b-one"), bucket("a-two")}, "tok/1+")});
  transport->answer({200, {}, page({bucket("c-three")}, "tok2")});
  transport->answer({200, {}, page({bucket("d-four")})});
  auto rows = list_all_buckets(*client_with(transport));
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  std::vector<std::string> names;
  for (const auto& r : *rows) names.push_back(r.name);
  // The service's order is kept across pages. Because b-one comes before a-two, a listing that
  // sorted its rows would fail here.
  EXPECT_EQ(names, (std::vector<std::string>{"b-one", "a-two", "c-three", "d-four"}));

  const auto sent = transport->requests();
  ASSERT_EQ(sent.size(), 3u);
  // The first request has no token to pass on, so the parameter must be absent and not merely
  // empty.
  EXPECT_EQ(sent[0].url.find("continuation-token"), std::string::npos) << sent[0].url;
  EXPECT_NE(sent[1].url.find("continuation-token=tok%2F1%2B"), std::string::npos) << sent[1].url;
  EXPECT_NE(sent[2].url.find("continuation-token=tok2"), std::string::npos) << sent[2].url;
}

TEST(ListAllBuckets, FailuresReadAsTheirKind) {
  {
    // A service that hands out the same token again would be listed for ever.
    auto transport = std::make_shared<testing::RecordingTransport>();
    transport->answer({200, {}, page({bucket("a")}, "same")});
    transport->answer({200, {}, page({bucket("b")}, "same")});
    auto rows = list_all_buckets(*client_with(transport));
    // The buckets already gathered from the first page are not handed back as a partial list; the
    // whole call becomes an error.
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error().display(), "S3 error: response error");
    // The repetition shows once the second page returns the token it was asked with, so two
    // requests are needed to notice it and a third would mean the loop went on.
    EXPECT_EQ(transport->requests().size(), 2u);
  }
  {
    auto transport = std::make_shared<testing::RecordingTransport>();
    transport->answer({403, {}, "<Error><Code>AccessDenied</Code><Message></Message></Error>"});
    auto rows = list_all_buckets(*client_with(transport));
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error().display(), "S3 error: service error");
  }
  {
    auto transport = std::make_shared<testing::RecordingTransport>();
    // No buckets and no token is a valid answer: success with an empty list, as opposed to the
    // error of the case above.
    transport->answer({200, {}, page({})});
    auto rows = list_all_buckets(*client_with(transport));
    ASSERT_TRUE(rows.has_value());
    EXPECT_TRUE(rows->empty());
  }
}

TEST(ListAllBuckets, RowsCarryOnlyNameAndCreationDate) {
  auto transport = std::make_shared<testing::RecordingTransport>();
  // Three buckets with less and less in them: name and date, name alone, then nothing. Each must
  // still yield a row, so that the result has three.
  transport->answer({200, {}, page({bucket("b1"), "<Bucket><Name>b2</Name></Bucket>", "<Bucket></Bucket>"})});
  auto rows = list_all_buckets(*client_with(transport));
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 3u);
  // The row is compared as whole JSON text, which fixes the field order and shows that what the
  // listing does not supply is written as null instead of being left out.
  EXPECT_EQ(*records::write_compact((*rows)[0]),
            R"({"name":"b1","region":null,"creation_date":"2024-05-01T10:20:30Z","object_count":null,)"
            R"("total_size":null,"total_size_formatted":null})");
  // The two absent elements are treated differently: a missing date stays unset, while a missing
  // name becomes an empty string.
  EXPECT_FALSE((*rows)[1].creation_date.has_value());
  EXPECT_EQ((*rows)[2].name, "");
}

TEST(BucketListing, ProfilesThatCannotConnectAreRefused) {
  // An older profile can only come from an older profiles.json.
  testing::TempDir dir;
  // The file has to be on disk before the store opens the directory below. Its one profile is also
  // the active one, so the commands pick it up without further setup.
  testing::write_text(dir / "profiles.json", R"({"profiles": {"m1": {"id": "m1", "name": "Old",
      "credential_type": {"type": "Manual", "access_key_id": "AK"}, "region": "eu-west-1", "is_default": true}},
      "active_profile_id": "m1"})");
  auto store = credentials::ProfileManager::open(dir.path(), true);
  ASSERT_TRUE(store.has_value()) << store.error().display();
  auto transport = std::make_shared<testing::RecordingTransport>();
  // The client manager gets the same endpoint check that is called directly below, so both routes
  // must refuse the profile with the same text.
  s3::S3ClientManager clients([](const records::Profile& p) { return credentials::validate_profile_endpoint(p); },
                              transport);
  const records::Profile active = *(*store)->load_active_profile();
  // The expected message is taken from the check itself. The test thus fixes that the commands
  // pass it on unchanged, not how it is worded.
  const std::string refusal = credentials::validate_profile_endpoint(active).error().display();

  // These three commands report failure by throwing AppError, unlike list_all_buckets, which
  // returns an expected. Their results are dropped because none should be produced.
  const std::function<void()> calls[] = {
      [&] { list_buckets(**store, clients); },
      [&] { list_buckets_with_regions(**store, clients); },
      [&] { get_bucket_region("b", **store, clients); },
  };
  for (const auto& call : calls) {
    try {
      call();
      // This records a failure without leaving the test, so the remaining commands are still
      // tried.
      ADD_FAILURE() << "not refused";
    } catch (const AppError& e) {
      EXPECT_EQ(e.display(), refusal);
    }
  }
  // The refusal must come before any side effect: nothing sent, no client kept, and no region
  // remembered for bucket b, which get_bucket_region was asked about.
  EXPECT_TRUE(transport->requests().empty());
  EXPECT_EQ(clients.client_count(), 0u);
  EXPECT_EQ(clients.cached_bucket_region(active, "b"), std::nullopt);
}

}  // namespace
}  // namespace quelt::commands

// The version history reader against a loopback service that answers the listing pages a test
// writes: the cursor and marker checks, the entries of other keys, the order of a page, and the
// restore check's comparisons.

#include <atomic>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "net/curl_transport.hpp"
#include "s3/versions.hpp"
#include "support/fault_server.hpp"

namespace quelt::s3 {
namespace {

using testing::FaultServer;

// Each call makes a client with its own transport. Used inside a call expression, the temporary
// shared pointer lives until that whole expression has ended, so the client outlasts the request
// made through it.
std::shared_ptr<S3Client> versions_client_for(const FaultServer& server) {
  return *S3Client::create({server.endpoint(), "us-east-1", true, {"AK", "SK", std::nullopt}},
                           net::make_curl_transport());
}

// The size is always 3, and the default ETag includes its quotation marks as the service sends
// them. Nothing is XML-escaped, so keys and IDs must not contain "<" or "&".
std::string version(std::string_view key, std::string_view id, bool latest, std::string_view time,
                    std::string_view etag = "\"e\"") {
  return fmt::format("<Version><Key>{}</Key><VersionId>{}</VersionId><IsLatest>{}</IsLatest>"
                     "<LastModified>{}</LastModified><ETag>{}</ETag><Size>3</Size></Version>",
                     key, id, latest ? "true" : "false", time, etag);
}

// Carries neither ETag nor Size, as S3 reports none for a delete marker; the reader has to leave
// both unset.
std::string marker(std::string_view key, std::string_view id, bool latest, std::string_view time) {
  return fmt::format("<DeleteMarker><Key>{}</Key><VersionId>{}</VersionId><IsLatest>{}</IsLatest>"
                     "<LastModified>{}</LastModified></DeleteMarker>",
                     key, id, latest ? "true" : "false", time);
}

// `tail` replaces the default altogether, so a test that passes next markers must also write
// IsTruncated itself.
std::string page(std::string entries, std::string tail = "<IsTruncated>false</IsTruncated>") {
  return "<ListVersionsResult>" + tail + entries + "</ListVersionsResult>";
}

// A service that answers every ListObjectVersions with `body` and GetBucketVersioning with
// `versioning`; it counts the listings it was asked for.
struct History {
  // Read again for each request, so a test can assign another body between two calls and go on
  // with the same server.
  std::string body;
  std::string versioning = "<VersioningConfiguration><Status>Enabled</Status></VersioningConfiguration>";
  std::atomic<int> listings{0};
  // Written before the answer is sent, so a test may read it once its call has returned.
  std::string last_target;
  // Declared last, since the handler uses the members above and must not run before they exist or
  // after they are gone.
  FaultServer server{[this](FaultServer::Connection& c) {
    while (auto r = c.read_request()) {
      // A plain text search over the whole target: a listing has "versions" in it, which does not
      // match. A bucket name or key containing "versioning" would be sent to the wrong branch.
      if (r->target.find("versioning") != std::string::npos) {
        c.answer(200, versioning);
      } else {
        ++listings;
        last_target = r->target;
        c.answer(200, body);
      }
    }
  }};
};

TEST(VersionHistory, CursorAndMarkerChecks) {
  // The cursor a caller hands back from an earlier page: the key and the last version seen.
  const records::Cursor given{"a", "v5"};
  struct Case {
    const char* name;
    std::optional<records::Cursor> cursor;
    std::string tail;  // IsTruncated and the next markers the service answers
    std::string error;
    std::optional<records::Cursor> next;
  };
  // Keys are compared by byte. "ab" sorts after "a", so the service has already left the wanted
  // key and there is no next page, although the listing is truncated. "A" (0x41) sorts before "a"
  // (0x61), so with `given` it counts as moving backwards. The same key and version as `given`
  // would loop forever, hence the error for a repeated cursor.
  const Case cases[] = {
      {"last page", std::nullopt, "<IsTruncated>false</IsTruncated>", "", std::nullopt},
      {"next page of this key", std::nullopt,
       "<IsTruncated>true</IsTruncated><NextKeyMarker>a</NextKeyMarker><NextVersionIdMarker>v1</NextVersionIdMarker>",
       "", records::Cursor{"a", "v1"}},
      {"page ended inside a later key", std::nullopt,
       "<IsTruncated>true</IsTruncated><NextKeyMarker>ab</NextKeyMarker><NextVersionIdMarker>x</NextVersionIdMarker>",
       "", std::nullopt},
      {"missing key marker", std::nullopt, "<IsTruncated>true</IsTruncated>",
       "S3 error: Incomplete history: missing key marker.", std::nullopt},
      {"moved backwards", given,
       "<IsTruncated>true</IsTruncated><NextKeyMarker>A</NextKeyMarker><NextVersionIdMarker>v1</NextVersionIdMarker>",
       "S3 error: History cursor moved backwards.", std::nullopt},
      {"repeated", given,
       "<IsTruncated>true</IsTruncated><NextKeyMarker>a</NextKeyMarker><NextVersionIdMarker>v5</NextVersionIdMarker>",
       "S3 error: History cursor repeated. Refresh the history.", std::nullopt},
      {"next marker without a version", std::nullopt,
       "<IsTruncated>true</IsTruncated><NextKeyMarker>a</NextKeyMarker>",
       "S3 error: Provider returned a version without an ID.", std::nullopt},
  };
  for (const auto& c : cases) {
    // A new service for each case. The page itself holds the same valid entry every time, so only
    // the markers in `tail` and the cursor decide the outcome.
    History h;
    h.body = page(version("a", "v9", true, "2025-01-02T00:00:00.000Z"), c.tail);
    auto result = list_versions_page(*versions_client_for(h.server), "bucket", "a", c.cursor, 100);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().display();
      EXPECT_EQ(result->next, c.next) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().display(), c.error) << c.name;
    }
  }
}

TEST(VersionHistory, RefusalsBeforeAnythingIsSent) {
  History h;
  h.body = page("");
  const auto client = versions_client_for(h.server);
  const std::string longest(kMaxExactKeyBytes, 'k');
  struct Case {
    std::string key;
    std::optional<records::Cursor> cursor;
    std::string error;
  };
  // Two rules are tested: the key must have 1 to 1,024 bytes, and a cursor must belong to the key
  // asked for and name a version. The second key is exactly one byte too long.
  const Case cases[] = {
      {"", std::nullopt, "Configuration error: Enter an exact object key of 1 to 1,024 bytes."},
      {longest + "k", std::nullopt, "Configuration error: Enter an exact object key of 1 to 1,024 bytes."},
      {"a", records::Cursor{"b", "v1"}, "Configuration error: Invalid history cursor. Load the history again."},
      {"a", records::Cursor{"a", ""}, "Configuration error: Invalid history cursor. Load the history again."},
  };
  for (const auto& c : cases) {
    auto result = list_versions_page(*client, "bucket", c.key, c.cursor, 100);
    ASSERT_FALSE(result.has_value()) << c.key.size();
    EXPECT_EQ(result.error().display(), c.error);
  }
  // Shows that the refusals came from the local checks alone. It has to stand before the next
  // line, which does send a listing.
  EXPECT_EQ(h.listings.load(), 0);
  // The limit itself is allowed: a key of exactly kMaxExactKeyBytes goes through.
  EXPECT_TRUE(list_versions_page(*client, "bucket", longest, std::nullopt, 100).has_value());
}

TEST(VersionHistory, PageHoldsOnlyTheKeyInHistoryOrder) {
  History h;
  // Service order: versions first, then markers; "ab" matched by the prefix; v2 and v3 share a
  // time; the current entry is a delete marker; one entry carries no time.
  h.body = page(version("a", "v3", false, "2025-01-01T10:00:00.000Z") +
                version("a", "v2", false, "2025-01-01T10:00:00.000Z") + version("ab", "x1", true, "2025-02-01T00:00:00.000Z") +
                "<Version><Key>a</Key><VersionId>v0</VersionId><IsLatest>false</IsLatest><Size>-1</Size></Version>" +
                version("a", "v4", false, "2025-01-01T11:00:00.000Z") +
                marker("a", "m1", true, "2025-01-01T09:00:00.000Z"));
  auto result = list_versions_page(*versions_client_for(h.server), "bucket", "a", records::Cursor{"a", "v9"}, 100);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  std::vector<std::string> ids;
  for (const auto& v : result->versions) ids.push_back(v.version_id);
  // m1 leads because it is the current entry, although its 09:00 is the earliest time. Then come
  // v4 at 11:00 and the pair at 10:00, where v2 precedes v3 even though the service sent v3 first.
  // v0 has no time and goes last, and x1 is dropped because it belongs to "ab".
  EXPECT_EQ(ids, (std::vector<std::string>{"m1", "v4", "v2", "v3", "v0"}));
  EXPECT_TRUE(result->versions[0].is_delete_marker);
  EXPECT_EQ(result->versions[0].size, std::nullopt);
  EXPECT_EQ(result->versions[0].etag, std::nullopt);
  EXPECT_EQ(result->versions[1].etag, "\"e\"");
  EXPECT_EQ(result->versions[4].size, std::nullopt);  // negative
  EXPECT_EQ(result->versions[4].modified, std::nullopt);
  // The cursor must reach the service as both markers; a key marker alone would not say where
  // within the key's versions to go on.
  for (const char* part : {"prefix=a", "max-keys=100", "key-marker=a", "version-id-marker=v9"}) {
    EXPECT_NE(h.last_target.find(part), std::string::npos) << part << " in " << h.last_target;
  }
  // With a delimiter the service could fold keys into common prefixes instead of listing their
  // versions.
  EXPECT_EQ(h.last_target.find("delimiter"), std::string::npos);

  // One entry without a version ID fails the whole page, although v4 beside it is complete. The
  // history is not returned with a gap.
  h.body = page(version("a", "v4", false, "2025-01-01T11:00:00.000Z") +
                "<Version><Key>a</Key><IsLatest>true</IsLatest></Version>");
  auto missing = list_versions_page(*versions_client_for(h.server), "bucket", "a", std::nullopt, 100);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "S3 error: Provider returned a version without an ID.");
}

TEST(VersionHistory, RestoreCheck) {
  // The state most cases start from: v2 is current with ETag "e2". A case then changes either the
  // service's side or the guard.
  const std::string current = page(version("a", "v2", true, "2025-01-02T00:00:00.000Z", "\"e2\""));
  struct Case {
    const char* name;
    std::string versioning_status;
    std::string body;
    records::RestoreGuard guard;
    std::string error;  // empty: safe
  };
  // The guard holds the version ID, the ETag and whether the current entry was a delete marker, as
  // the caller last saw them. All three must still match: in "deleted meanwhile" the ID is v2 on
  // both sides and only the kind of entry differs. A missing ETag on both sides is refused and not
  // taken as a match, because it proves nothing about the content. There must also be exactly one
  // current entry.
  const Case cases[] = {
      {"unchanged", "Enabled", current, {"v2", "\"e2\"", false}, ""},
      {"suspended", "Suspended", current, {"v2", "\"e2\"", false},
       "Configuration error: Restore requires enabled bucket versioning. Nothing was restored."},
      {"never versioned", "", current, {"v2", "\"e2\"", false},
       "Configuration error: Restore requires enabled bucket versioning. Nothing was restored."},
      {"another version current", "Enabled", current, {"v1", "\"e2\"", false},
       "Configuration error: Current version changed. Refresh history and confirm the restore again."},
      {"same version, other ETag", "Enabled", current, {"v2", "\"e1\"", false},
       "Configuration error: Current version changed. Refresh history and confirm the restore again."},
      {"deleted meanwhile", "Enabled", page(marker("a", "v2", true, "2025-01-03T00:00:00.000Z")),
       {"v2", "\"e2\"", false},
       "Configuration error: Current version changed. Refresh history and confirm the restore again."},
      {"still deleted", "Enabled", page(marker("a", "m1", true, "2025-01-03T00:00:00.000Z")), {"m1", {}, true}, ""},
      {"no ETag on either side", "Enabled",
       page("<Version><Key>a</Key><VersionId>v2</VersionId><IsLatest>true</IsLatest></Version>"), {"v2", {}, false},
       "S3 error: Current object has no ETag; safe restore is unavailable."},
      {"no current entry", "Enabled", page(version("a", "v1", false, "2025-01-01T00:00:00.000Z")),
       {"v1", "\"e\"", false}, "S3 error: Current version is unavailable. Refresh history before restoring."},
      {"two current entries", "Enabled",
       page(version("a", "v1", true, "2025-01-01T00:00:00.000Z") + version("a", "v2", true, "2025-01-02T00:00:00.000Z")),
       {"v2", "\"e\"", false}, "S3 error: Provider returned multiple current versions."},
  };
  for (const auto& c : cases) {
    History h;
    h.body = c.body;
    // A bucket that never had versioning answers without any Status element, which is not the same
    // as sending an empty one.
    h.versioning = c.versioning_status.empty()
                       ? "<VersioningConfiguration/>"
                       : "<VersioningConfiguration><Status>" + c.versioning_status + "</Status></VersioningConfiguration>";
    // The check asks the service for both the versioning state and the listing, which is why the
    // test server has to tell the two requests apart.
    auto result = check_restore_safety(*versions_client_for(h.server), "bucket", "a", c.guard);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().display();
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().display(), c.error) << c.name;
    }
  }
}

TEST(VersionHistory, VersioningStateAndItsFailure) {
  History h;
  h.versioning = "<VersioningConfiguration><Status>Paused</Status></VersioningConfiguration>";
  // A status the reader does not know is passed on as it came, and only a missing one is reported
  // as "Disabled". Comparing the result with text is also false when the call failed, so no
  // separate check is needed.
  EXPECT_EQ(read_bucket_versioning(*versions_client_for(h.server), "bucket"), "Paused");
  h.versioning = "<VersioningConfiguration/>";
  EXPECT_EQ(read_bucket_versioning(*versions_client_for(h.server), "bucket"), "Disabled");

  FaultServer denied([](FaultServer::Connection& c) {
    while (c.read_request()) c.answer(403, "<Error><Code>AccessDenied</Code><Message></Message></Error>");
  });
  auto failed = read_bucket_versioning(*versions_client_for(denied), "bucket");
  ASSERT_FALSE(failed.has_value());
  // Only the start of the message is pinned, up to "service error"; the details that may follow
  // are left open.
  EXPECT_TRUE(failed.error().display().starts_with(
      "S3 error: Cannot read bucket versioning. Check GetBucketVersioning permission and provider support: service "
      "error"))
      << failed.error().display();
}

TEST(VersionHistory, RestoreCheckOutOfTimeHasItsOwnMessage) {
  FaultServer silent([](FaultServer::Connection& c) {
    // The first request is read and then left without an answer for 30 s, far longer than the 300
    // ms given to the check, so the time limit is what ends it.
    if (c.read_request()) c.stall(std::chrono::seconds(30));
  });
  auto result = check_restore_safety_timed(*versions_client_for(silent), "bucket", "a", {"v1", "\"e\"", false}, {}, {},
                                           std::chrono::milliseconds(300));
  ASSERT_FALSE(result.has_value());
  // Running out of time must not surface as the advice about GetBucketVersioning permission, which
  // would send the user looking in the wrong place.
  EXPECT_EQ(result.error().display(), "S3 error: Checking restore safety timed out.");
}

}  // namespace
}  // namespace quelt::s3

// The pure rules of copies between profiles: where each source key lands, which items make a
// request of several profiles, and what a source object must carry to be copied.

#include <gtest/gtest.h>

#include "commands/profile_copy.hpp"

namespace quelt::commands {
namespace {

// Both helpers fix the profile, bucket and region, so items built with them always belong together
// until a test changes a field.
records::CopyItem file(std::string key) { return {"src", "b", "r", std::move(key), false}; }
records::CopyItem folder(std::string key) { return {"src", "b", "r", std::move(key), true}; }

// A folder lands under its last name and a file under its file name: with prefix backup/, the key
// photos/2020/a/b.jpg of folder photos/2020/ becomes backup/2020/a/b.jpg, and the leading photos/
// is dropped.
TEST(ProfileCopy, DestinationKeys) {
  // Chosen to meet the limit exactly: 24 prefix bytes and 1,000 name bytes make 1,024 and pass,
  // while 25 make 1,025 and are refused.
  const std::string long_name(1'000, 'n');
  struct Case {
    records::CopyItem item;
    std::string source_key;
    std::string prefix;
    std::string expected;  // the key, or the error's display text
  };
  // The shape of the item must fit its kind: a folder needs a final slash and a file must not have
  // one. A folder named "/" is refused as well, because no name is left once the slash is gone.
  const Case cases[] = {
      {folder("photos/2020/"), "photos/2020/", "backup/", "backup/2020/"},
      {folder("photos/2020/"), "photos/2020/a/b.jpg", "backup/", "backup/2020/a/b.jpg"},
      {file("photos/x.jpg"), "photos/x.jpg", "backup/", "backup/x.jpg"},
      {file("x.jpg"), "x.jpg", "", "x.jpg"},
      {folder("top/"), "top/", "", "top/"},
      {folder("photos/2020/"), "photos/2021/a.jpg", "", "S3 error: Source listing returned an unrelated key."},
      {file("photos/x.jpg"), "photos/y.jpg", "", "Configuration error: Source key mismatch"},
      {file(""), "", "", "Configuration error: Select files or named folders, not a bucket root."},
      {folder("photos"), "photos/a", "", "Configuration error: Select files or named folders, not a bucket root."},
      {folder("/"), "/a", "", "Configuration error: Invalid source name"},
      {file("photos/"), "photos/", "", "Configuration error: Invalid source name"},
      {file(long_name), long_name, std::string(24, 'p'), std::string(24, 'p') + long_name},
      {file(long_name), long_name, std::string(25, 'p'), "Configuration error: Destination key exceeds 1,024 bytes."},
  };
  for (const auto& c : cases) {
    auto key = map_destination_key(c.item, c.source_key, c.prefix);
    // Key and error text share one string, so a single comparison also catches a success where a
    // refusal was expected.
    EXPECT_EQ(key ? *key : key.error().display(), c.expected) << c.item.key << " / " << c.source_key;
  }
}

// Items must agree with each other and also be complete. The last check passes a single item, so a
// missing region is reported even with nothing to compare it to.
TEST(ProfileCopy, MismatchedItems) {
  EXPECT_FALSE(find_mismatched_copy_item({file("a"), folder("b/")}));
  auto other = file("c");
  other.profile_id = "other";
  EXPECT_TRUE(find_mismatched_copy_item({file("a"), other}));
  auto no_bucket = file("c");
  no_bucket.bucket.clear();
  EXPECT_TRUE(find_mismatched_copy_item({file("a"), no_bucket}));
  auto no_region = file("c");
  no_region.region.clear();
  EXPECT_TRUE(find_mismatched_copy_item({no_region}));
}

// A copy needs an ETag and a known size. Zero is a valid size, but an absent or negative one is
// not, and an empty ETag counts as none.
TEST(ProfileCopy, SourceObjectChecks) {
  const auto head = [](std::optional<std::string> etag, std::optional<std::int64_t> length,
                       std::optional<std::string> sse_c = std::nullopt) {
    s3::ObjectHead h;
    h.etag = std::move(etag);
    h.content_length = length;
    h.sse_customer_algorithm = std::move(sse_c);
    return h;
  };
  struct Case {
    s3::ObjectHead head;
    std::string error;  // empty: planned
  };
  // The last case is one byte above the limit of 50,000,000,000,000 bytes.
  const Case cases[] = {
      {head("\"e\"", 5), ""},
      {head("\"e\"", 0), ""},
      {head("\"e\"", 5, "AES256"), "Configuration error: SSE-C objects cannot be copied or restored by this workflow."},
      {head(std::nullopt, 5), "S3 error: Source has no ETag; safe copy is unavailable."},
      {head("", 5), "S3 error: Source has no ETag; safe copy is unavailable."},
      {head("\"e\"", std::nullopt), "S3 error: Source has no valid content length."},
      {head("\"e\"", -1), "S3 error: Source has no valid content length."},
      {head("\"e\"", 50'000'000'000'001), "Configuration error: Object size 50000000000001 bytes exceeds the S3 "
                                          "multipart object limit of 50000000000000 bytes"},
  };
  for (const auto& c : cases) {
    auto plan = plan_remote_copy(c.head);
    if (c.error.empty()) {
      ASSERT_TRUE(plan.has_value()) << plan.error().display();
      // The ETag keeps its quotes, exactly as the head carried it.
      EXPECT_EQ(plan->etag, "\"e\"");
      EXPECT_EQ(static_cast<std::int64_t>(plan->size), *c.head.content_length);
    } else {
      ASSERT_FALSE(plan.has_value());
      EXPECT_EQ(plan.error().display(), c.error);
    }
  }
}

}  // namespace
}  // namespace quelt::commands

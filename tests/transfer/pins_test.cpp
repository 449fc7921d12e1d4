// Pinned destinations without storage: prefix normalisation, the list's order,
// limit and file.

#include "transfer/pins.hpp"

#include <gtest/gtest.h>

#include "base/app_error.hpp"
#include "support/temp_dir.hpp"

namespace quelt::transfer {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Turns the outcome into text, so a prefix that is wrongly accepted shows up as a mismatch with
// the expected message. Exceptions of other types pass through and fail the test.
std::string refusal(std::string_view prefix) {
  try {
    normalize_destination_prefix(prefix);
  } catch (const AppError &e) {
    return e.display();
  }
  return "accepted";
}

TEST(DestinationPrefix, Normalises) {
  // Backslashes count as slashes, outer blanks and slashes go, and one slash is appended unless
  // nothing is left. Inner spaces and UTF-8 bytes stay.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"/", ""},
      {"  \t ", ""},
      {"photos", "photos/"},
      {"\\photos\\2024/", "photos/2024/"},
      {" /photos/2024// ", "photos/2024/"},
      {"a b/c", "a b/c/"},
      {"fotos/\xC3\xA9t\xC3\xA9", "fotos/\xC3\xA9t\xC3\xA9/"},
  };
  for (const auto &[given, expected] : cases)
    EXPECT_EQ(normalize_destination_prefix(given), expected) << given;
}

TEST(DestinationPrefix, RefusesBadSegmentsQuotingThePrefixAsGiven) {
  // Empty, dot and dot-dot segments are refused, as are control characters, including U+009F in
  // its two-byte UTF-8 form. That literal is split because a hex escape would otherwise swallow
  // the following b as another digit.
  for (const std::string_view bad :
       {"a//b", "a/./b", "../a", "a/..", "a\tb/c", "a/b\x7F",
        "a/\xC2\x9F"
        "b"}) {
    EXPECT_EQ(refusal(bad), "Configuration error: \"" + std::string(bad) +
                                "\" is not a valid folder path")
        << bad;
  }
}

class PinListTest : public ::testing::Test {
protected:
  std::filesystem::path file() const {
    return dir / "pinned-destinations.json";
  }
  TempDir dir;
};

TEST_F(PinListTest, RepinningRefreshesTheSameEntry) {
  PinList pins(file());
  const auto first = pins.upsert("p1", "media", "photos/2024", 100);
  // Normalises to photos/2024/ like the first call, so profile, bucket and prefix match and the
  // entry keeps its id while its time moves to 200.
  const auto again = pins.upsert("p1", "media", " \\photos\\2024\\ ", 200);
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(again.last_used_at, 200);
  ASSERT_EQ(pins.entries().size(), 1u);
  EXPECT_EQ(first.id.size(), 12u);
  EXPECT_EQ(first.id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(pins.entries().front().prefix, "photos/2024/");
}

TEST_F(PinListTest, KeepsTheFiveNewestAndSavesPrettyOwnerOnly) {
  PinList pins(file());
  // Times run from 100 to 105, so b0 is the oldest and falls out when the sixth pin arrives.
  for (int i = 0; i < 6; ++i)
    pins.upsert("p", "b" + std::to_string(i), "", 100 + i);
  ASSERT_EQ(pins.entries().size(), 5u);
  EXPECT_EQ(pins.entries().front().bucket, "b5");
  EXPECT_EQ(pins.entries().back().bucket, "b1");
  const auto text = read_text(file());
  EXPECT_NE(text.find("[\n  {\n    \"id\""), std::string::npos) << text;
  // The mask drops special bits such as setuid, leaving the owner, group and other bits to compare
  // with 0600.
  EXPECT_EQ(std::filesystem::status(file()).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read |
                std::filesystem::perms::owner_write);

  // A second list built from the same file shows that the order survives saving as well as the
  // values.
  PinList reread(file());
  EXPECT_EQ(reread.entries(), pins.entries());
}

// Pins made or used within one millisecond: the latest stands first, and the cap
// drops the oldest.
TEST_F(PinListTest, WithinOneMillisecondTheLatestPinOrUseComesFirst) {
  PinList pins(file());
  // With equal times a sort on the time alone can't decide, so the order of the calls has to.
  for (int i = 0; i < 6; ++i)
    pins.upsert("p", "b" + std::to_string(i), "", 100);
  const auto buckets = [&] {
    std::vector<std::string> out;
    for (const auto &pin : pins.entries())
      out.push_back(pin.bucket);
    return out;
  };
  EXPECT_EQ(buckets(), (std::vector<std::string>{"b5", "b4", "b3", "b2", "b1"}));
  pins.upsert("p", "b2", "", 100);
  EXPECT_EQ(buckets().front(), "b2");
  // After b2 moved up, the list is b2, b5, b4, b3, b1. Touching the last one puts b1 first and
  // leaves the others in their order.
  pins.touch(pins.entries().back().id, 100);
  EXPECT_EQ(buckets(), (std::vector<std::string>{"b1", "b2", "b5", "b4", "b3"}));
}

TEST_F(PinListTest, RefusesBlankOrControlBucketsAndChangesNothing) {
  PinList pins(file());
  EXPECT_THROW(pins.upsert("p", "   ", "", 1), AppError);
  EXPECT_THROW(pins.upsert("p", "bad\nbucket", "", 1), AppError);
  EXPECT_THROW(pins.upsert("p", "b", "a//b", 1), AppError);
  // A refused pin must leave both the list in memory and the disk as they were; here the file has
  // not even been created.
  EXPECT_TRUE(pins.entries().empty());
  EXPECT_FALSE(std::filesystem::exists(file()));
  // Spaces around a name are kept.
  EXPECT_EQ(pins.upsert("p", " b ", "", 1).bucket, " b ");
}

TEST_F(PinListTest, AFileIsTakenAsItStandsUntilTheNextChange) {
  std::string seven = "[";
  // Seven entries exceed the limit of five, run from oldest to newest and share one destination,
  // so trimming, sorting or merging on load would each show.
  for (int i = 0; i < 7; ++i) {
    seven += (i ? "," : "") + std::string(R"({"id":"00000000000)") +
             std::to_string(i) +
             R"(","profile_id":"p","bucket":"b","prefix":"","last_used_at":)" +
             std::to_string(i) + "}";
  }
  write_text(file(), seven + "]");
  PinList pins(file());
  ASSERT_EQ(pins.entries().size(), 7u);
  EXPECT_EQ(pins.entries().front().last_used_at, 0);
  // The first change applies order and limit: 50 leads, followed by 6, 5, 4 and 3, while 2, 1 and
  // 0 are dropped.
  pins.upsert("p", "other", "", 50);
  ASSERT_EQ(pins.entries().size(), 5u);
  EXPECT_EQ(pins.entries().front().bucket, "other");
  EXPECT_EQ(pins.entries()[1].last_used_at, 6);
}

TEST_F(PinListTest, TouchReordersAndRemoveSavesOnlyWhenItRemoved) {
  // Unreadable content gives an empty list instead of an exception, and loading leaves the file
  // untouched. The first upsert then replaces it.
  write_text(file(), "not json");
  PinList pins(file());
  EXPECT_TRUE(pins.entries().empty());
  EXPECT_EQ(read_text(file()), "not json");
  const auto a = pins.upsert("p", "a", "", 10);
  pins.upsert("p", "b", "", 20);
  pins.touch(a.id, 30);
  EXPECT_EQ(pins.entries().front().id, a.id);
  EXPECT_TRUE(pins.remove(a.id));
  EXPECT_FALSE(pins.remove(a.id));
  EXPECT_FALSE(pins.find(a.id));
  // Read back from disk, only b remains, so the removal was saved and not just made in memory.
  EXPECT_EQ(PinList(file()).entries().size(), 1u);
}

} // namespace
} // namespace quelt::transfer

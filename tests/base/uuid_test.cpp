/*
 * Draws a thousand random UUIDs and holds each against a regular expression of its own and against
 * the recogniser, so that the two cannot drift apart unnoticed, then gives the recogniser a table
 * of right and nearly right texts.
 */
#include "base/uuid.hpp"

#include <regex>
#include <set>

#include <gtest/gtest.h>

namespace quelt {
namespace {

TEST(RandomUuid, IsAVersionFourUuidInLowerCaseAndNeverRepeats) {
  // The digit after the second dash is the version; the one after the third carries the variant,
  // whose top two bits are 10, which leaves 8, 9, a or b.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1'000; ++i) {
    const std::string uuid = random_uuid_v4();
    ASSERT_TRUE(std::regex_match(uuid, form)) << uuid;
    EXPECT_TRUE(is_uuid_v4_text(uuid)) << uuid;
    EXPECT_TRUE(seen.insert(uuid).second) << uuid;
  }
}

TEST(UuidText, AcceptsOnlyTheLowerCaseVersionFourForm) {
  struct Case {
    const char* text;
    bool accepted;
  };
  const Case cases[] = {
      {"3f2b8c1e-9d4a-4b7e-a1c2-0d9e8f7a6b5c", true},
      {"00000000-0000-4000-8000-000000000000", true},
      {"3F2B8C1E-9D4A-4B7E-A1C2-0D9E8F7A6B5C", false},  // upper case is not how they are made
      {"3f2b8c1e-9d4a-1b7e-a1c2-0d9e8f7a6b5c", false},  // version 1
      {"3f2b8c1e-9d4a-4b7e-c1c2-0d9e8f7a6b5c", false},  // another variant
      {"3f2b8c1e9d4a4b7ea1c20d9e8f7a6b5c", false},
      {"3f2b8c1e-9d4a-4b7e-a1c2-0d9e8f7a6b5", false},
      {"3f2b8c1e-9d4a-4b7e-a1c2-0d9e8f7a6b5c0", false},
      {"{3f2b8c1e-9d4a-4b7e-a1c2-0d9e8f7a6b5c", false},
      {"backup-key-3f2b8c1e-9d4a-4b7e-a1c2-0d9e8f7a6b5c", false},
      {"sync-source-3f2b8c1e-9d4a-4b7e-a", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_uuid_v4_text(c.text), c.accepted) << c.text;
}

}  // namespace
}  // namespace quelt

// The text helpers of base/text.hpp that no other test covers.

#include <string>

#include <gtest/gtest.h>

#include "base/text.hpp"

namespace quelt {
namespace {

TEST(AppendHex, AppendsTwoLowercaseDigitsPerByte) {
  std::string text;
  append_hex(std::string_view("\x00\x0a\xff", 3), text);
  EXPECT_EQ(text, "000aff");
  append_hex("\x7f\xA0", text);
  EXPECT_EQ(text, "000aff7fa0");  // appended, never replaced
  append_hex("", text);
  EXPECT_EQ(text, "000aff7fa0");
}

}  // namespace
}  // namespace quelt

/*
 * Feeds literal and generated texts to parse_bounded_json and checks either the value it returns
 * or the JsonRefusal it gives: Invalid, TooDeep or Cancelled. The two nesting helpers build texts
 * of an exact depth, so a table can sit just on either side of a limit. The wide texts show that
 * many elements alone are no ground for refusal. The tests share no state and can run in any
 * order.
 */
#include "shell/bounded_json.hpp"

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quelt::shell {
namespace {

using nlohmann::json;

std::string nested(std::size_t depth, char open = '[', char close = ']') {
  // The innermost pair is empty, so the depth equals the number of containers: nested(2) gives
  // "[[]]".
  return std::string(depth, open) + std::string(depth, close);
}

// `depth` objects, each holding the next under "a".
std::string nested_objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
  // The innermost value is a scalar and adds no level: a depth of 2 gives {"a":{"a":1}}.
  text += "1";
  text += std::string(depth, '}');
  return text;
}

TEST(BoundedJson, ReadsValuesAndRefusesWhatIsNotOneJsonText) {
  struct Case {
    std::string text;
    std::optional<json> value;  // none: refused as invalid
  };
  // Among the accepted rows, the last of two equal keys wins, 18446744073709551615 is the largest
  // unsigned 64-bit value, and the surrogate pair must join into one code point. Among the refused
  // ones, 1e999 is well-formed but too large for a double.
  const std::vector<Case> cases = {
      {R"({"s":"x","n":1,"neg":-2,"f":2.5,"b":true,"z":null,"a":[1,[2,{}]]})",
       json{{"s", "x"}, {"n", 1u}, {"neg", -2}, {"f", 2.5}, {"b", true}, {"z", nullptr},
            {"a", json::array({1u, json::array({2u, json::object()})})}}},
      {R"({"k":1,"k":2})", json{{"k", 2u}}},
      {" [] ", json::array()},
      {"\"text\"", json("text")},
      {"18446744073709551615", json(18446744073709551615ULL)},
      {"\"\\u00e9\\ud83d\\ude00\"", json("\u00e9\U0001F600")},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"{\"a\":", std::nullopt},
      {"[1,]", std::nullopt},
      {"{} {}", std::nullopt},
      {"{\"a\":1}x", std::nullopt},
      {"\"\xff\"", std::nullopt},
      {"[1e999]", std::nullopt},
      {"// note\n{}", std::nullopt},
      {"{'a':1}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto read = parse_bounded_json(c.text, 128);
    if (c.value) {
      ASSERT_TRUE(read.has_value());
      // Equality converts between number kinds, so 1 and 1u pass here; only the type check below
      // tells them apart, and only for top-level members.
      EXPECT_EQ(*read, *c.value);
      // Numbers keep their kind, as the argument readers tell them apart.
      if (c.value->is_object()) {
        for (const auto& [key, v] : c.value->items()) EXPECT_EQ(read->at(key).type(), v.type()) << key;
      }
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), JsonRefusal::Invalid);
    }
  }
}

TEST(BoundedJson, RefusesNestingBeyondTheLimitWithoutBuildingIt) {
  struct Case {
    std::string name;
    std::string text;
    std::size_t limit;
    bool read;
  };
  // In the mixed rows the object takes one level, so 127 arrays inside it reach 128. The unclosed
  // row is malformed too, yet must give TooDeep: the limit has to act while reading, before the
  // missing brackets are noticed.
  const std::vector<Case> cases = {
      {"arrays at the limit", nested(128), 128, true},
      {"arrays one beyond", nested(129), 128, false},
      {"objects at the limit", nested_objects(128), 128, true},
      {"objects one beyond", nested_objects(129), 128, false},
      {"mixed at the limit", "{\"a\":" + nested(127) + "}", 128, true},
      {"mixed one beyond", "{\"a\":" + nested(128) + "}", 128, false},
      // What crashed the program: far deeper than any stack holds, refused at once.
      {"a hundred thousand", nested(100'000), 128, false},
      {"unclosed and deep", std::string(1'000'000, '['), 128, false},
      {"a limit of one", "[[]]", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = parse_bounded_json(c.text, c.limit);
    EXPECT_EQ(read.has_value(), c.read);
    if (!c.read) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), JsonRefusal::TooDeep);
    }
  }
  // The depth counts open containers only: a wide value at the limit is read.
  const auto wide = parse_bounded_json("[" + nested(127) + "," + nested(127) + "]", 128);
  // The outer array and 127 inner ones make 128 open at the deepest point, although the text holds
  // 255 containers.
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(wide->size(), 2u);
}

TEST(BoundedJson, ReadsWideValuesWhole) {
  std::string text = R"({"a":[)";
  constexpr std::size_t kObjects = 200'000;
  for (std::size_t i = 0; i < kObjects; ++i) text += i == 0 ? "{}" : ",{}";
  text += "]}";
  const auto read = parse_bounded_json(text, 128);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->at("a").size(), kObjects);
  // The last element is looked at as well, so a damaged tail would show even if the count were
  // right.
  EXPECT_TRUE(read->at("a").back().is_object());
}

TEST(BoundedJson, StopsWhenCancelled) {
  std::string text = "[";
  for (int i = 0; i < 300'000; ++i) text += i == 0 ? "1" : ",1";
  text += "]";
  // The flag is set before the call, so the result does not depend on timing. The text is valid
  // and shallow, which leaves the flag as the only ground for refusal.
  const std::atomic<bool> cancelled{true};
  const auto read = parse_bounded_json(text, 128, &cancelled);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), JsonRefusal::Cancelled);

  // The same text with the flag clear must parse, which proves that passing a flag does not itself
  // stop the parse.
  const std::atomic<bool> running{false};
  EXPECT_TRUE(parse_bounded_json(text, 128, &running).has_value());
}

}  // namespace
}  // namespace quelt::shell

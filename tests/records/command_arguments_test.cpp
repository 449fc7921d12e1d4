#include "records/command_arguments.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quelt::records {
namespace {

// Arguments reach their readers as parsed values: errors carry no position.
template <class T>
std::expected<T, std::string> argument(std::string_view json) {
  return read_value<T>(Json::parse(json));
}

template <class T>
std::string error_of(std::string_view json) {
  const auto read = argument<T>(json);
  return read ? std::string("<read>") : read.error();
}

struct Refusal {
  std::string_view json;
  std::string error;
  std::string expected;
};

void expect_refusals(std::span<const Refusal> cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(c.error, c.expected) << c.json;
  }
}

TEST(CommandArguments, CursorReadsAndRoundTrips) {
  constexpr std::string_view kCursor = R"({"key_marker":"photos/a.jpg","version_id_marker":"v-9"})";
  const auto cursor = argument<Cursor>(kCursor);
  ASSERT_TRUE(cursor) << cursor.error();
  EXPECT_EQ(write_compact(*cursor).value(), kCursor);
  EXPECT_EQ(argument<Cursor>(R"({"version_id_marker":"v-9","extra":{"a":[1]},"key_marker":"photos/a.jpg"})"), *cursor);
  EXPECT_EQ(argument<Cursor>(R"(["photos/a.jpg","v-9"])"), *cursor);
  EXPECT_EQ(argument<std::optional<Cursor>>("null").value(), std::nullopt);  // first page

  const Refusal cases[] = {
      {"key_marker only", error_of<Cursor>(R"({"key_marker":"a"})"), "missing field `version_id_marker`"},
      {"empty", error_of<Cursor>("{}"), "missing field `key_marker`"},
      {"null marker", error_of<Cursor>(R"({"key_marker":null,"version_id_marker":"v"})"),
       "invalid type: null, expected a string"},
      {"short array", error_of<Cursor>(R"(["a"])"), "invalid length 1, expected struct Cursor with 2 elements"},
      {"long array", error_of<Cursor>(R"(["a","v","x"])"), "invalid length 3, expected fewer elements in array"},
      {"string", error_of<std::optional<Cursor>>(R"("a")"), R"(invalid type: string "a", expected struct Cursor)"},
  };
  expect_refusals(cases);
}

TEST(CommandArguments, CopyItemsUseCamelCaseKeys) {
  constexpr std::string_view kItem =
      R"({"profileId":"p-2","bucket":"src","region":"eu-west-1","key":"docs/","isFolder":true})";
  const auto item = argument<CopyItem>(kItem);
  ASSERT_TRUE(item) << item.error();
  EXPECT_EQ(*item, (CopyItem{"p-2", "src", "eu-west-1", "docs/", true}));
  EXPECT_EQ(write_compact(*item).value(), kItem);

  const auto items = argument<std::vector<CopyItem>>(
      R"([["p-2","src","r","a.txt",false],{"isFolder":false,"key":"b","region":"r","bucket":"src","profileId":"p-2","note":1}])");
  ASSERT_TRUE(items) << items.error();
  EXPECT_EQ(*items, (std::vector<CopyItem>{{"p-2", "src", "r", "a.txt", false}, {"p-2", "src", "r", "b", false}}));

  const Refusal cases[] = {
      {"no isFolder", error_of<CopyItem>(R"({"profileId":"p","bucket":"b","region":"r","key":"k"})"),
       "missing field `isFolder`"},
      {"snake_case keys", error_of<CopyItem>(R"({"profile_id":"p","bucket":"b","region":"r","key":"k","is_folder":true})"),
       "missing field `profileId`"},
      {"isFolder text", error_of<CopyItem>(R"({"profileId":"p","bucket":"b","region":"r","key":"k","isFolder":"true"})"),
       R"(invalid type: string "true", expected a boolean)"},
      {"short array", error_of<CopyItem>(R"(["p","b","r","k"])"), "invalid length 4, expected struct CopyItem with 5 elements"},
      {"long array", error_of<CopyItem>(R"(["p","b","r","k",true,1])"), "invalid length 6, expected fewer elements in array"},
      {"items not a list", error_of<std::vector<CopyItem>>(kItem), "invalid type: map, expected a sequence"},
  };
  expect_refusals(cases);
}

TEST(CommandArguments, SyncOptionsAreStrictAndDefaultToNoFilter) {
  const auto full = argument<SyncOptions>(R"({"include":["*.txt","docs/**"],"exclude":["*.tmp"],"skip_existing":true})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(*full, (SyncOptions{{"*.txt", "docs/**"}, {"*.tmp"}, true}));
  EXPECT_EQ(write_compact(*full).value(), R"({"include":["*.txt","docs/**"],"exclude":["*.tmp"],"skip_existing":true})");

  // Empty lists and false are the same as no options at all.
  for (const std::string_view none : {"{}", R"({"include":[],"exclude":[],"skip_existing":false})", "[]", "[[],[]]"}) {
    EXPECT_EQ(argument<SyncOptions>(none), SyncOptions{}) << none;
  }
  EXPECT_EQ(argument<std::optional<SyncOptions>>("null").value(), std::nullopt);
  EXPECT_EQ(argument<SyncOptions>(R"([["*.md"]])"), (SyncOptions{{"*.md"}, {}, false}));

  const Refusal cases[] = {
      {"fourth key", error_of<SyncOptions>(R"({"include":[],"exclude":[],"skip_existing":false,"dry_run":true})"),
       "unknown field `dry_run`, expected one of `include`, `exclude`, `skip_existing`"},
      {"camelCase key", error_of<SyncOptions>(R"({"skipExisting":true})"),
       "unknown field `skipExisting`, expected one of `include`, `exclude`, `skip_existing`"},
      {"null list", error_of<SyncOptions>(R"({"include":null})"), "invalid type: null, expected a sequence"},
      {"pattern not text", error_of<SyncOptions>(R"({"exclude":[1]})"), "invalid type: integer `1`, expected a string"},
      {"long array", error_of<SyncOptions>(R"([[],[],false,1])"), "invalid length 4, expected fewer elements in array"},
  };
  expect_refusals(cases);
}

TEST(CommandArguments, ImportEntriesAreStrictWithDefaults) {
  const auto full = argument<ImportEntry>(
      R"({"max_attempts":5,"url":"https://files.example.test/a.iso","path":"isos/a.iso",)"
      R"("headers":{"Authorization":"Bearer t0ken"},"replace":true,"sha256":"ab12","max_bytes":1048576})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(*full, (ImportEntry{5, "https://files.example.test/a.iso", "isos/a.iso", {{"Authorization", "Bearer t0ken"}},
                                true, "ab12", 1048576}));
  // Written without the address and the headers, which may carry access tokens.
  EXPECT_EQ(write_compact(*full).value(), R"({"max_attempts":5,"path":"isos/a.iso","replace":true,"sha256":"ab12","max_bytes":1048576})");

  const ImportEntry minimal{3, "https://e.test/f", "f", {}, false, {}, 10};
  struct Accepted {
    std::string_view json;
    ImportEntry entry;
  };
  const Accepted accepted[] = {
      {R"({"url":"https://e.test/f","path":"f","max_bytes":10})", minimal},
      {R"({"url":"https://e.test/f","path":"f","max_bytes":10,"sha256":null})", minimal},
      {R"({"max_bytes":10,"path":"f","url":"https://e.test/f","headers":{},"replace":false,"max_attempts":3})", minimal},
      {R"([3,"https://e.test/f","f",{},false,null,10])", minimal},
      {R"({"url":"https://e.test/f","path":"f","max_bytes":10,"max_attempts":0})",
       ImportEntry{0, "https://e.test/f", "f", {}, false, {}, 10}},
      {R"({"url":"u","path":"p","max_bytes":18446744073709551615,"max_attempts":255})",
       ImportEntry{255, "u", "p", {}, false, {}, 18446744073709551615u}},
  };
  for (const auto& a : accepted) {
    const auto read = argument<ImportEntry>(a.json);
    ASSERT_TRUE(read) << a.json << ": " << read.error();
    EXPECT_EQ(*read, a.entry) << a.json;
  }

  constexpr std::string_view kKeys =
      "expected one of `max_attempts`, `url`, `path`, `headers`, `replace`, `sha256`, `max_bytes`";
  const Refusal cases[] = {
      {"no max_bytes", error_of<ImportEntry>(R"({"url":"u","path":"p"})"), "missing field `max_bytes`"},
      {"no url", error_of<ImportEntry>(R"({"path":"p","max_bytes":1})"), "missing field `url`"},
      {"300 attempts", error_of<ImportEntry>(R"({"url":"u","path":"p","max_bytes":1,"max_attempts":300})"),
       "invalid value: integer `300`, expected u8"},
      {"negative attempts", error_of<ImportEntry>(R"({"url":"u","path":"p","max_bytes":1,"max_attempts":-1})"),
       "invalid value: integer `-1`, expected u8"},
      {"fractional attempts", error_of<ImportEntry>(R"({"url":"u","path":"p","max_bytes":1,"max_attempts":2.5})"),
       "invalid type: floating point `2.5`, expected u8"},
      {"null attempts", error_of<ImportEntry>(R"({"url":"u","path":"p","max_bytes":1,"max_attempts":null})"),
       "invalid type: null, expected u8"},
      {"negative size", error_of<ImportEntry>(R"({"url":"u","path":"p","max_bytes":-5})"),
       "invalid value: integer `-5`, expected u64"},
      {"header not text", error_of<ImportEntry>(R"({"url":"u","path":"p","max_bytes":1,"headers":{"X":1}})"),
       "invalid type: integer `1`, expected a string"},
      {"unknown key", error_of<ImportEntry>(R"({"url":"u","path":"p","max_bytes":1,"maxBytes":1})"),
       std::string("unknown field `maxBytes`, ").append(kKeys)},
      {"short array", error_of<ImportEntry>(R"([3,"u","p",{},false,null])"),
       "invalid length 6, expected struct ImportEntry with 7 elements"},
      {"long array", error_of<ImportEntry>(R"([3,"u","p",{},false,null,1,2])"),
       "invalid length 8, expected fewer elements in array"},
  };
  expect_refusals(cases);
}

TEST(CommandArguments, PublicUrlOverridesAreAPlainMap) {
  EXPECT_EQ(argument<std::optional<PublicUrlOverrides>>("null").value(), std::nullopt);
  EXPECT_EQ(argument<std::optional<PublicUrlOverrides>>(R"({"a b.txt":"https://cdn.example.test/x","c":""})").value(),
            (PublicUrlOverrides{{"a b.txt", "https://cdn.example.test/x"}, {"c", ""}}));
  const Refusal cases[] = {
      {"value not text", error_of<PublicUrlOverrides>(R"({"a":5})"), "invalid type: integer `5`, expected a string"},
      {"list", error_of<PublicUrlOverrides>(R"(["a"])"), "invalid type: sequence, expected a map"},
  };
  expect_refusals(cases);
}

}  // namespace
}  // namespace quelt::records

/*
 * Covers the record layer that reads and writes C++ structs as JSON, using small records made for
 * the purpose. A record's layout function takes its std::type_identity and stands in the same
 * namespace, where argument-dependent lookup finds it. Many reading cases go through check_cases,
 * which feeds one input to both read_text and read_value and writes the result back, so a case
 * fixes the accepted form, the defaults and the output at once. Writing is checked against
 * literals and against Python's json module, and the last test covers RFC 3339 times.
 */
#include "records/record.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

#include <gtest/gtest.h>

#include "base/app_error.hpp"
#include "records/time_text.hpp"
#include "support/temp_dir.hpp"

namespace quelt::records {
namespace {

// ---- records of the tests -----------------------------------------------------------------

namespace demo {

struct Local {
  std::string path;
};
struct Connection {
  std::string connection_id;
  std::string path;
};
struct Storage {
  std::string bucket;
  std::string prefix;
};
// The first argument is the name used in error texts, as in struct variant Place::Local with 1
// element; it does not appear in the JSON.
constexpr auto record_layout(std::type_identity<Local>) {
  return variant_record<Local>("Place::Local", field<&Local::path>("path"));
}
constexpr auto record_layout(std::type_identity<Connection>) {
  return variant_record<Connection>("Place::Connection", field<&Connection::connection_id>("connection_id"),
                                    field<&Connection::path>("path"));
}
// prefix may be missing and is then empty. That covers absence only: an explicit null is still
// refused, as the cases for Place show.
constexpr auto record_layout(std::type_identity<Storage>) {
  return variant_record<Storage>("Place::Storage", field<&Storage::bucket>("bucket"),
                                 field<&Storage::prefix>("prefix").defaulted());
}
using Place = std::variant<Local, Connection, Storage>;
// Tags match the variant's alternatives by position: local is index 0, storage index 2. Reordering
// one list without the other would write a Storage under the wrong tag.
constexpr auto tagged_layout(std::type_identity<Place>) {
  return tagged<Place>("Place", "kind", {"local", "connection", "storage"});
}

struct Manual {};
struct Daily {
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
};
constexpr auto record_layout(std::type_identity<Daily>) {
  return variant_record<Daily>("Schedule::Daily", field<&Daily::hour>("hour"), field<&Daily::minute>("minute"));
}
using Schedule = std::variant<Manual, Daily>;
constexpr auto tagged_layout(std::type_identity<Schedule>) {
  return tagged<Schedule>("Schedule", "kind", {"manual", "daily"});
}

enum class Mode { Copy, Mirror };
// Indexed by the enumerator's value, Copy 0 and Mirror 1, so the order has to follow the enum.
constexpr auto enum_names(std::type_identity<Mode>) { return std::to_array<std::string_view>({"copy", "mirror"}); }

// Every read and write rule in one record.
struct Plan {
  std::string name;
  // When its key is missing in an object it reads as no value, and it is written as null. In the
  // array form it has no default, so an array must reach it.
  std::optional<std::string> note;
  std::uint32_t retries = 3;
  Schedule schedule;
  Mode mode = Mode::Copy;
  std::vector<std::string> tags;
  // Unlike note, its key disappears from the output when there is no value.
  std::optional<bool> flag;
  std::string secret;
};
// The order of the fields is the order of the written keys and of the elements in the array form:
// name is element 0 and secret element 7. The last three have defaults, so an array may stop after
// mode with five elements.
constexpr auto record_layout(std::type_identity<Plan>) {
  return record<Plan>("Plan", field<&Plan::name>("name"), field<&Plan::note>("note"),
                      field<&Plan::retries>("retries").defaulted(), field<&Plan::schedule>("schedule"),
                      field<&Plan::mode>("mode"), field<&Plan::tags>("tags").defaulted(),
                      field<&Plan::flag>("flag").defaulted().omit_when_none(),
                      field<&Plan::secret>("secret").defaulted().read_only());
}

struct Options {
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  bool skip_existing = false;
};
// strict makes a key outside these three an error, where a Plan would skip it.
constexpr auto record_layout(std::type_identity<Options>) {
  return record<Options>("Options", field<&Options::include>("include").defaulted(),
                         field<&Options::exclude>("exclude").defaulted(),
                         field<&Options::skip_existing>("skip_existing").defaulted())
      .strict();
}

template <class T>
struct One {
  T v{};
};
template <class T>
constexpr auto record_layout(std::type_identity<One<T>>) {
  return record<One<T>>("One", field<&One<T>::v>("v"));
}

struct Inner {
  std::string label;
};
constexpr auto record_layout(std::type_identity<Inner>) { return record<Inner>("Inner", field<&Inner::label>("label")); }
struct Outer {
  std::vector<Inner> items;
  Inner flat;
  std::map<std::string, Inner> named;
};
// flatten writes Inner's label among Outer's own keys, at the place where flat is listed, and not
// as an object under a key named flat.
constexpr auto record_layout(std::type_identity<Outer>) {
  return record<Outer>("Outer", field<&Outer::items>("items"), flatten<&Outer::flat>(), field<&Outer::named>("named"));
}

}  // namespace demo

// ---- helpers ----------------------------------------------------------------------------------

// The compact text of what was read, or the error.
template <class T>
std::string through_text(std::string_view input) {
  auto value = read_text<T>(input);
  if (!value) return "error: " + value.error();
  auto text = write_compact(*value);
  return text ? *text : "write error: " + text.error();
}

template <class T>
std::string through_value(std::string_view input) {
  auto value = read_value<T>(Json::parse(input));
  if (!value) return "error: " + value.error();
  auto text = write_compact(*value);
  return text ? *text : "write error: " + text.error();
}

std::string without_position(std::string text) {
  const auto at = text.rfind(" at line ");
  if (text.starts_with("error: ") && at != std::string::npos) text.erase(at);
  return text;
}

// One input read both as text and as a parsed value. The parsed form gives the same answer
// without the position suffix unless `from_value` says otherwise ("" when it cannot be parsed
// alike, e.g. a key given twice).
struct RecordCase {
  const char* input;
  const char* from_text;
  const char* from_value = nullptr;
};

template <class T>
void check_cases(std::initializer_list<RecordCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(through_text<T>(c.input), c.from_text);
    // Has to come before through_value: a trailing comma would make the parser throw, and a
    // repeated key would be merged without an error.
    if (c.from_value != nullptr && *c.from_value == '\0') continue;
    const std::string want = c.from_value != nullptr ? c.from_value : without_position(c.from_text);
    EXPECT_EQ(through_value<T>(c.input), want);
  }
}

// ---- reading ----------------------------------------------------------------------------------

TEST(RecordReading, TaggedEnumerationsFindTheirTagAnywhere) {
  // The column shows when bad input is noticed. An unknown or repeated kind is reported where it
  // stands, for example at column 15, the end of Daily. Errors in the other fields carry the end
  // of the object: the 256 ends at column 26, but the error names column 38, the closing brace. In
  // arrays the length counts the elements after the tag, so daily with one number is length 1 of
  // 2.
  check_cases<demo::Schedule>({
      {R"({"kind":"daily","minute":30,"hour":2,"note":"x"})", R"({"kind":"daily","hour":2,"minute":30})"},
      {R"({"minute":30,"hour":2,"kind":"daily"})", R"({"kind":"daily","hour":2,"minute":30})"},
      {R"(["daily",2,30])", R"({"kind":"daily","hour":2,"minute":30})"},
      {R"({"kind":"manual","hour":"x","more":[1,{"a":null}]})", R"({"kind":"manual"})"},
      {R"(["manual"])", R"({"kind":"manual"})"},
      {R"({"kind":"daily","hour":2})", "error: missing field `minute` at line 1 column 25"},
      {R"({"hour":2,"minute":30})", "error: missing field `kind` at line 1 column 22"},
      {R"({"kind":"daily","hour":2,"hour":3,"minute":0})", "error: duplicate field `hour` at line 1 column 45", ""},
      {R"({"kind":"daily","kind":"daily","hour":2,"minute":0})", "error: duplicate field `kind` at line 1 column 22",
       ""},
      {R"({"kind":"Daily","hour":2})", "error: unknown variant `Daily`, expected `manual` or `daily` at line 1 column 15"},
      {R"({"kind":5})", "error: invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"kind":"daily","hour":256,"minute":0})",
       "error: invalid value: integer `256`, expected u8 at line 1 column 38"},
      {R"({"kind":"daily","hour":-1,"minute":0})", "error: invalid value: integer `-1`, expected u8 at line 1 column 37"},
      {R"({"kind":"daily","hour":2.0,"minute":0})",
       "error: invalid type: floating point `2.0`, expected u8 at line 1 column 38"},
      {R"({"kind":"daily","hour":"2","minute":0})",
       "error: invalid type: string \"2\", expected u8 at line 1 column 38"},
      {R"(["daily",2])", "error: invalid length 1, expected struct variant Schedule::Daily with 2 elements at line 1 column 11"},
      {R"(["daily",2,30,4])", "error: invalid length 3, expected 2 elements in sequence at line 1 column 16"},
      {R"(["manual",1])", "error: invalid length 1, expected 0 elements in sequence at line 1 column 12"},
      {R"([])", "error: missing field `kind` at line 1 column 2"},
      {R"("daily")", "error: invalid type: string \"daily\", expected internally tagged enum Schedule at line 1 column 7"},
  });
  check_cases<demo::Place>({
      {R"({"path":"x","kind":"local"})", R"({"kind":"local","path":"x"})"},
      {R"({"kind":"storage","bucket":"b"})", R"({"kind":"storage","bucket":"b","prefix":""})"},
      {R"({"kind":"Local","path":"x"})",
       "error: unknown variant `Local`, expected one of `local`, `connection`, `storage` at line 1 column 15"},
      {R"({"kind":"storage","bucket":"b","prefix":null})",
       "error: invalid type: null, expected a string at line 1 column 45"},
      {R"(["local"])", "error: invalid length 0, expected struct variant Place::Local with 1 element at line 1 column 9"},
      {R"(["storage","b"])", R"({"kind":"storage","bucket":"b","prefix":""})"},
  });
}

TEST(RecordReading, KeysValuesAndTheArrayForm) {
  // What a plan looks like with only its required keys given: note is null, flag has no value and
  // so no key, and secret has no key even when the input sets it.
  constexpr const char* kDefaults = R"({"name":"a","note":null,"retries":3,"schedule":{"kind":"manual"},"mode":"copy","tags":[]})";
  // An array of one element fails with length 1, because note at index 1 has no default in that
  // form, although an object may leave it out. An enum is also accepted as an object with its name
  // as the only key and null as the value. An integer or a two-key object for mode gives a
  // different error on each route, so both texts are spelled out.
  check_cases<demo::Plan>({
      {R"({"name":"a","schedule":{"kind":"manual"},"mode":"copy"})", kDefaults},
      {R"( { "mode" : {"copy":null} , "schedule":["manual"], "name":"a", "zz":{"deep":[1,2,{"x":"y"}]} } )", kDefaults},
      {R"({"name":"a","schedule":{"kind":"manual"},"mode":"mirror","note":"n","retries":0,"tags":["t"],"flag":false})",
       R"({"name":"a","note":"n","retries":0,"schedule":{"kind":"manual"},"mode":"mirror","tags":["t"],"flag":false})"},
      {R"(["a",null,5,{"kind":"manual"},"mirror"])",
       R"({"name":"a","note":null,"retries":5,"schedule":{"kind":"manual"},"mode":"mirror","tags":[]})"},
      {R"({"name":"a","schedule":{"kind":"manual"},"mode":"copy","secret":"s"})", kDefaults},
      {R"({"schedule":{"kind":"manual"},"mode":"copy"})", "error: missing field `name` at line 1 column 44"},
      {R"({"name":"a","name":"b"})", "error: duplicate field `name` at line 1 column 18", ""},
      {R"({"name":null})", "error: invalid type: null, expected a string at line 1 column 12"},
      {R"({"name":"a","retries":null})", "error: invalid type: null, expected u32 at line 1 column 26"},
      {R"({"name":"a","schedule":{"kind":"manual"},"mode":"Copy"})",
       "error: unknown variant `Copy`, expected `copy` or `mirror` at line 1 column 54"},
      {R"({"name":"a","mode":{"copy":1}})", "error: invalid type: integer `1`, expected unit at line 1 column 28"},
      {R"({"name":"a","mode":5})", "error: expected value at line 1 column 20",
       "error: invalid type: integer `5`, expected string or map"},
      {R"({"name":"a","mode":{"copy":null,"mirror":null}})", "error: expected value at line 1 column 31",
       "error: invalid value: map, expected map with a single key"},
      {R"(["a"])", "error: invalid length 1, expected struct Plan with 8 elements at line 1 column 5"},
      {R"(["a",null,5,{"kind":"manual"},"copy",[],null,"s",9])",
       "error: invalid length 9, expected fewer elements in array at line 1 column 51"},
      {R"(["a",null,5,{"kind":"manual"},"copy",[],null,"s",])", "error: trailing comma at line 1 column 50", ""},
      {R"(5)", "error: invalid type: integer `5`, expected struct Plan at line 1 column 1"},
      {R"("plan")", "error: invalid type: string \"plan\", expected struct Plan at line 1 column 6"},
  });
  // A read-only key is read although it is never written.
  EXPECT_EQ(read_text<demo::Plan>(R"(["a",null,5,["manual"],"copy",[],true,"s"])")->secret, "s");
}

TEST(RecordReading, StrictRecordsRefuseUnknownKeys) {
  // In the second case the outer array is the record and the inner one its include list. The
  // unknown key x is refused at column 52, its own closing quote, before its value is read.
  check_cases<demo::Options>({
      {R"({})", R"({"include":[],"exclude":[],"skip_existing":false})"},
      {R"([["*.txt"]])", R"({"include":["*.txt"],"exclude":[],"skip_existing":false})"},
      {R"({"include":[],"exclude":[],"skip_existing":false,"x":1})",
       "error: unknown field `x`, expected one of `include`, `exclude`, `skip_existing` at line 1 column 52"},
      {R"({"include":"a"})", "error: invalid type: string \"a\", expected a sequence at line 1 column 14"},
      {R"({"include":[1]})", "error: invalid type: integer `1`, expected a string at line 1 column 13"},
  });
}

TEST(RecordReading, IntegersKeepTheirWidthAndSign) {
  check_cases<demo::One<std::uint8_t>>({
      {R"({"v":255})", R"({"v":255})"},
      {R"({"v":256})", "error: invalid value: integer `256`, expected u8 at line 1 column 8"},
      // nlohmann reads -0 as the integer 0; as text it is a float, as in any JSON reader that keeps -0.0.
      {R"({"v":-0})", "error: invalid type: floating point `-0.0`, expected u8 at line 1 column 7", R"({"v":0})"},
  });
  check_cases<demo::One<std::uint16_t>>({{R"({"v":65536})", "error: invalid value: integer `65536`, expected u16 at line 1 column 10"}});
  // 1e2 is a whole number, but the exponent makes it a float, and floats are refused for integer
  // fields.
  check_cases<demo::One<std::uint32_t>>({
      {R"({"v":4294967295})", R"({"v":4294967295})"},
      {R"({"v":4294967296})", "error: invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
      {R"({"v":1e2})", "error: invalid type: floating point `100.0`, expected u32 at line 1 column 8"},
  });
  // One past the largest u64 is read as a float, so the error speaks of a type and not of a value,
  // and shows the number rounded to a double's precision.
  check_cases<demo::One<std::uint64_t>>({
      {R"({"v":18446744073709551615})", R"({"v":18446744073709551615})"},
      {R"({"v":18446744073709551616})",
       "error: invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 25"},
      {R"({"v":-1})", "error: invalid value: integer `-1`, expected u64 at line 1 column 7"},
  });
  check_cases<demo::One<std::int32_t>>({
      {R"({"v":-2147483648})", R"({"v":-2147483648})"},
      {R"({"v":-2147483649})", "error: invalid value: integer `-2147483649`, expected i32 at line 1 column 16"},
      {R"({"v":2147483648})", "error: invalid value: integer `2147483648`, expected i32 at line 1 column 15"},
  });
  // 2 to the 63rd fits a u64, so unlike the u64 overflow above it is still an integer and gets an
  // invalid value error.
  check_cases<demo::One<std::int64_t>>({
      {R"({"v":-9223372036854775808})", R"({"v":-9223372036854775808})"},
      {R"({"v":9223372036854775808})",
       "error: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 24"},
      {R"({"v":true})", "error: invalid type: boolean `true`, expected i64 at line 1 column 9"},
  });
  check_cases<demo::One<double>>({
      {R"({"v":5})", R"({"v":5.0})"},
      {R"({"v":-2.5e-3})", R"({"v":-0.0025})"},
      {R"({"v":"1"})", "error: invalid type: string \"1\", expected f64 at line 1 column 8"},
  });
}

TEST(RecordReading, SyntaxErrorsNameWhereReadingStopped) {
  struct Syntax {
    std::string input;
    std::string error;
  };
  const std::vector<Syntax> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[1,2,]", "trailing comma at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"a":1} x)", "trailing characters at line 1 column 9"},
      {R"({"a":01})", "invalid number at line 1 column 7"},
      {R"({"a":1.})", "invalid number at line 1 column 8"},
      {R"({"a":1e})", "invalid number at line 1 column 8"},
      {R"({"a":-})", "invalid number at line 1 column 7"},
      {R"({"a":1e400})", "number out of range at line 1 column 10"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {R"("\q")", "invalid escape at line 1 column 3"},
      {R"("\u12G4")", "invalid escape at line 1 column 7"},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trUe", "expected ident at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\xc3\xa9", "expected value at line 1 column 1"},
      {"{\n  \"a\": [1,\n   x]\n}", "expected value at line 3 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto value = read_text<Json>(c.input);
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error(), c.error);
  }
  // The same rules hold for a value that is skipped because the record does not name it.
  EXPECT_EQ(read_text<demo::Plan>(R"({"zz":[1,]})").error(), "expected value at line 1 column 10");
  // A text that is thrown away is still examined closely enough to refuse a bad escape; the q is
  // column 9.
  EXPECT_EQ(read_text<demo::Plan>(R"({"zz":"\q"})").error(), "invalid escape at line 1 column 9");
  EXPECT_EQ(read_text<demo::Plan>("{\n  \"name\": 5\n}").error(),
            "invalid type: integer `5`, expected a string at line 2 column 11");
}

TEST(RecordReading, EscapesDecodeToUtf8) {
  // The surrogate pair d83d de00 joins to one code point: 0x10000 + (0x3d << 10) + 0x200 =
  // 0x1f600, four bytes in UTF-8. The escaped and the literal é both give c3 a9.
  const auto text = read_text<std::string>(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00é")");
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text, "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80\xc3\xa9");
}

TEST(RecordReading, NestingIsLimited) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // kMaxNesting levels pass and one more fails at bracket 129, which puts the limit at 128.
  EXPECT_TRUE(read_text<Json>(nested(kMaxNesting)).has_value());
  EXPECT_EQ(read_text<Json>(nested(kMaxNesting + 1)).error(), "recursion limit exceeded at line 1 column 129");
  // Skipped values are held to the same limit.
  const std::string skipped = R"({"zz":)" + nested(kMaxNesting + 1) + "}";
  // The object around it uses up one level, so bracket 128 of the array already fails; with the
  // six bytes before the array that is column 134.
  EXPECT_EQ(read_text<demo::Plan>(skipped).error(), "recursion limit exceeded at line 1 column 134");
}

TEST(RecordReading, ErrorTextsNameFoundTextsReadably) {
  // Found text is quoted back with escapes: a newline in its short form, other control characters
  // as a hex code in braces. The bytes c2 85 are U+0085, one control character, and are shown as
  // 85.
  EXPECT_EQ(read_value<std::uint8_t>(Json("a\"b\n\x1b\xc2\x85z")).error(),
            "invalid type: string \"a\\\"b\\n\\u{1b}\\u{85}z\", expected u8");
  EXPECT_EQ(read_value<bool>(Json::array()).error(), "invalid type: sequence, expected a boolean");
  EXPECT_EQ(read_value<bool>(Json::object()).error(), "invalid type: map, expected a boolean");
  EXPECT_EQ(read_value<std::string>(Json(2.5)).error(), "invalid type: floating point `2.5`, expected a string");
}

// ---- writing ----------------------------------------------------------------------------------

TEST(RecordWriting, TextsAreEscapedMinimally) {
  // Only quotes, backslashes and control characters below 0x20 are escaped, the last by a short
  // form where JSON has one. DEL, the slash and é pass as they are.
  EXPECT_EQ(*write_compact(std::string("q\" b\\ \b\t\n\f\r \x01\x1f\x7f /é")),
            "\"q\\\" b\\\\ \\b\\t\\n\\f\\r \\u0001\\u001f\x7f /é\"");
  demo::Plan bad;
  bad.note = "\xff";
  EXPECT_EQ(write_compact(bad).error(), "string contains invalid UTF-8 characters at `note`");
  // c3 announces a second byte that does not follow. The path counts from zero, so [1].label is in
  // the second item.
  const std::vector<demo::Inner> items = {{"a"}, {"b\xc3"}};
  EXPECT_EQ(write_compact(items).error(), "string contains invalid UTF-8 characters at `[1].label`");
}

TEST(RecordWriting, FloatsAreShortestAndAlwaysLookLikeFloats) {
  // The rows sit around the switches of notation: 1e15 is spelled out and 1e16 is not, 1e-5 is and
  // 1e-7 is not. JSON has no NaN or infinity, so these become null.
  const std::vector<std::pair<double, const char*>> cases = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {2.5, "2.5"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {0.1, "0.1"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1e21, "1e21"},
      {1.5e300, "1.5e300"},
      {123456.789, "123456.789"},
      {1e-5, "0.00001"},
      {1.25e-5, "0.0000125"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(*write_compact(value), text);
    // NaN and the infinities are written as null and cannot come back, so they stop at the text.
    // As -0.0 equals 0.0 in C++, the sign is held by the text comparison above and not by this
    // one.
    if (std::isfinite(value)) {
      EXPECT_EQ(*read_text<double>(text), value);  // reads back as the same double
    }
  }
}

TEST(RecordWriting, PrettyFormIndentsTwoSpacesPerLevel) {
  // The tag belongs to the variant, so Daily is wrapped in Schedule; its own layout has no kind to
  // write.
  EXPECT_EQ(*write_pretty(demo::Schedule{demo::Daily{2, 30}}),
            "{\n  \"kind\": \"daily\",\n  \"hour\": 2,\n  \"minute\": 30\n}");
  EXPECT_EQ(*write_compact(demo::Schedule{demo::Daily{2, 30}}), R"({"kind":"daily","hour":2,"minute":30})");
  const demo::Outer outer{{{"x"}, {"y"}}, {"flat"}, {}};
  EXPECT_EQ(*write_pretty(outer),
            "{\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"label\": \"x\"\n"
            "    },\n"
            "    {\n"
            "      \"label\": \"y\"\n"
            "    }\n"
            "  ],\n"
            "  \"label\": \"flat\",\n"
            "  \"named\": {}\n"
            "}");
  EXPECT_EQ(*write_compact(outer), R"({"items":[{"label":"x"},{"label":"y"}],"label":"flat","named":{}})");
  EXPECT_EQ(*write_pretty(std::vector<int>{}), "[]");
  EXPECT_EQ(*write_pretty(Json::parse(R"({"a":[1,[]],"b":{}})")), "{\n  \"a\": [\n    1,\n    []\n  ],\n  \"b\": {}\n}");
}

// Our output must read alike with an independent parser: python's json module reads it and
// writes it again in the same style, which must give back our exact bytes.
std::string python_rewrite(const std::string& text, bool pretty) {
  testing::TempDir dir;
  testing::write_text(dir / "in.json", text);
  // Python's defaults would change the bytes: ensure_ascii would escape é, and the usual
  // separators carry spaces. Writing encoded bytes to stdout.buffer avoids the locale's encoding.
  // The script uses single quotes only, because the shell command wraps it in double quotes.
  const std::string script =
      pretty ? "import json,sys;v=json.load(open(sys.argv[1],encoding='utf-8'));"
               "sys.stdout.buffer.write(json.dumps(v,ensure_ascii=False,indent=2).encode())"
             : "import json,sys;v=json.load(open(sys.argv[1],encoding='utf-8'));"
               "sys.stdout.buffer.write(json.dumps(v,ensure_ascii=False,separators=(',',':')).encode())";
  const std::string command = "/usr/bin/python3 -c \"" + script + "\" " + (dir / "in.json").string();
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  char buf[4096];
  std::size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  // pclose waits for Python and gives its exit status, so output cut short by an exception does
  // not pass for a result.
  return pclose(pipe) == 0 ? out : "python failed: " + out;
}

TEST(RecordWriting, IndependentParserReadsOurOutputAlike) {
  // The name gathers characters where escaping styles differ, and the bytes e2 80 a8 are the line
  // separator U+2028, which has to stay unescaped to match Python's text.
  const demo::Plan plan{.name = "tab\t nl\n quote\" back\\ ctl\x01\x1f del\x7f slash/ é ✓ 😀",
                        .note = std::nullopt,
                        .retries = 4294967295u,
                        .schedule = demo::Daily{23, 59},
                        .mode = demo::Mode::Mirror,
                        .tags = {"", "b", "\xe2\x80\xa8"},
                        .flag = true,
                        .secret = "never"};
  const demo::Outer outer{{{"x"}, {"2.5"}}, {"f"}, {{"k\"", {"v"}}, {"", {""}}}};
  for (const auto& compact : {*write_compact(plan), *write_compact(outer)}) {
    EXPECT_EQ(python_rewrite(compact, false), compact);
  }
  for (const auto& pretty : {*write_pretty(plan), *write_pretty(outer)}) {
    EXPECT_EQ(python_rewrite(pretty, true), pretty);
  }
  // These doubles avoid exponents, where the styles part: Python writes 1e+16 for what this writer
  // gives as 1e16.
  EXPECT_EQ(python_rewrite(*write_compact(std::vector<double>{0.0, 2.5, -0.125, 1234.5}), false),
            "[0.0,2.5,-0.125,1234.5]");
}

TEST(RecordWriting, RecordsConvertToOrderedJsonForTheCommandLayer) {
  demo::Plan plan;
  plan.name = "a";
  plan.schedule = demo::Daily{1, 2};
  const nlohmann::ordered_json answer = plan;
  EXPECT_EQ(answer.dump(), *write_compact(plan));
  const nlohmann::ordered_json list = std::vector<demo::Plan>{plan};
  EXPECT_EQ(list.dump(), "[" + *write_compact(plan) + "]");
  demo::Plan bad;
  bad.name = "\xff";
  // A conversion has no result that could carry an error, so a text that cannot be written ends in
  // an exception here.
  EXPECT_THROW(nlohmann::ordered_json{bad}, AppError);
}

// ---- times ------------------------------------------------------------------------------------

TEST(RecordTimes, Rfc3339WritesTheShortestFractionAndReadsAnyOffset) {
  using namespace std::chrono;
  const UtcTime base = sys_days{2025y / March / 1} + 8h + 15min + 30s;
  // The fraction has 0, 3, 6 or 9 digits, the fewest of these that lose nothing: 250 ms gives .250
  // and 120 ns gives .000000120. The last row lies before 1970, where the count is negative.
  const std::vector<std::pair<UtcTime, const char*>> written = {
      {base, "2025-03-01T08:15:30Z"},
      {base + 250ms, "2025-03-01T08:15:30.250Z"},
      {base + 1us, "2025-03-01T08:15:30.000001Z"},
      {base + 120ns, "2025-03-01T08:15:30.000000120Z"},
      {UtcTime{} - 1s, "1969-12-31T23:59:59Z"},
  };
  for (const auto& [time, text] : written) {
    EXPECT_EQ(format_rfc3339(time), text);
    EXPECT_EQ(parse_rfc3339(text), time);
  }
  // 15:15:30 less seven hours is 08:15:30, and the two digits .25 count as 250 ms.
  EXPECT_EQ(parse_rfc3339("2025-03-01T15:15:30.25+07:00"), base + 250ms);
  EXPECT_EQ(parse_rfc3339("2025-03-01t08:15:30z"), base);
  // The tenth digit is below a nanosecond and is dropped rather than refused.
  EXPECT_EQ(parse_rfc3339("2025-03-01T08:15:30.1234567891Z"), base + 123456789ns);

  // A field that is well formed but impossible, such as 30 February or hour 24, is out of range; a
  // wrong separator is an invalid character.
  const std::vector<std::pair<const char*, const char*>> refused = {
      {"2025-03-01T08:15", "premature end of input"},
      {"2025-03-01T08:15:30", "premature end of input"},
      {"2025-03-01X08:15:30Z", "input contains invalid characters"},
      {"2025-02-30T08:15:30Z", "input is out of range"},
      {"2025-03-01T24:00:00Z", "input is out of range"},
      {"2025-03-01T08:15:30Zjunk", "trailing input"},
  };
  for (const auto& [text, error] : refused) EXPECT_EQ(parse_rfc3339(text).error(), error) << text;

  // Inside JSON the position is added, here that of the closing quote: 20 characters and two
  // quotes make column 22.
  EXPECT_EQ(read_text<UtcTime>(R"("2025-13-01T00:00:00Z")").error(), "input is out of range at line 1 column 22");
  EXPECT_EQ(read_value<UtcTime>(Json(5)).error(),
            "invalid type: integer `5`, expected a formatted date and time string or a unix timestamp");
  EXPECT_EQ(*write_compact(base + 250ms), R"("2025-03-01T08:15:30.250Z")");
}

}  // namespace
}  // namespace quelt::records

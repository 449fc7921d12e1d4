#pragma once
// The JSON text layer under the records: a pull reader over JSON text that knows where it stands
// (for the " at line L column C" suffix of every error and for refusing a key given twice), a
// writer of compact and pretty text, and the texts that name found values in errors. Records use
// these through `Codec` (record.hpp); only codecs written by hand touch them directly.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quelt::records {

using Json = nlohmann::json;

/// Objects and arrays may nest this deep; one more level fails with "recursion limit exceeded".
inline constexpr std::size_t kMaxNesting = 128;
/// A writer's buffer starts at this size and grows as needed.
inline constexpr std::size_t kInitialWriteBuffer = 128;

/// A reading failure: the full text of the error, position suffix included where there is one.
/// Thrown inside the readers, caught and returned by `read_text` / `read_value`.
struct ReadError {
  std::string message;
};

/// A writing failure (a text that is not UTF-8). `path` names where it happened, outermost key
/// first ("sync_source.root", "[3].key"); it is filled in while the error leaves the records.
struct WriteError {
  std::string message;
  std::string path;
  /// The message with the path appended as " at `path`" when there is one.
  std::string text() const;
};

[[noreturn]] void throw_read_error(std::string message);
[[noreturn]] void throw_write_error(std::string message);

// ---- texts of the reader's errors -----------------------------------------------------------

/// The shortest text that reads back as `value`, with a fraction or an exponent (0.0, 2.5, 1e21,
/// 1.5e-7); "NaN", "inf" and "-inf" for the values that JSON cannot hold.
std::string float_text(double value);
/// A text as it is named in errors: in quotation marks, with backslash escapes for quotes,
/// backslashes and invisible characters (`"a\nb"`).
std::string quoted_for_error(std::string_view text);

/// How found values are named in errors: "null", "boolean `true`", "integer `5`",
/// "floating point `2.5`", "string \"x\"", "sequence", "map".
std::string found_null();
std::string found_bool(bool value);
std::string found_unsigned(std::uint64_t value);
std::string found_signed(std::int64_t value);
std::string found_float(double value);
std::string found_string(std::string_view value);
std::string found_sequence();
std::string found_map();
/// What a parsed value is, named as above.
std::string describe_unexpected(const Json& value);

/// "invalid type: {found}, expected {expected}".
std::string invalid_type_text(std::string_view found, std::string_view expected);
/// "invalid value: {found}, expected {expected}".
std::string invalid_value_text(std::string_view found, std::string_view expected);
/// "invalid type: ..." / "invalid value: ..." for a parsed value.
std::string invalid_type(const Json& found, std::string_view expected);
std::string invalid_value(const Json& found, std::string_view expected);
/// "invalid length {count}, expected {expected}".
std::string invalid_length_text(std::size_t count, std::string_view expected);
/// "missing field `key`", "duplicate field `key`".
std::string missing_field_text(std::string_view key);
std::string duplicate_field_text(std::string_view key);
/// "unknown variant `x`, expected `a`" / "`a` or `b`" / "one of `a`, `b`, `c`".
std::string unknown_variant_text(std::string_view found, std::span<const std::string_view> variants);
/// The same for a key that a strict record does not name.
std::string unknown_field_text(std::string_view found, std::span<const std::string_view> fields);

// ---- reading --------------------------------------------------------------------------------

/// A JSON number as it was read: an unsigned or negative integer, or a float (any number with a
/// fraction or exponent, or an integer beyond 64 bits).
struct Number {
  enum class Kind : std::uint8_t { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;

  /// The number as errors name it ("integer `5`", "floating point `2.5`").
  std::string found() const;
};

/// Reads one JSON text from memory, token by token. Every failure throws `ReadError` whose text
/// ends with " at line L column C" (lines from 1, columns counted in bytes from 0 before the
/// first character of a line), of where reading stopped. The text must outlive the reader.
class TextReader {
 public:
  explicit TextReader(std::string_view text) noexcept : text_(text) {}

  /// Skips whitespace and answers the next byte without taking it, or -1 at the end.
  int peek();
  /// Takes the byte that `peek` answered.
  void eat() noexcept { ++pos_; }
  /// Offset of the next byte.
  std::size_t offset() const noexcept { return pos_; }
  /// The bytes of the text from `start` up to the current offset (a value just read whole).
  std::string_view text_since(std::size_t start) const noexcept { return text_.substr(start, pos_ - start); }

  /// Fails at the current place / at the next byte.
  [[noreturn]] void fail(std::string_view message) const;
  [[noreturn]] void fail_at_next(std::string_view message) const;
  /// Fails because the next value is of the wrong kind: reads that value where it is a scalar,
  /// so that the error names it, then fails with "invalid type: {found}, expected {expected}".
  [[noreturn]] void fail_invalid_type(std::string_view expected);

  /// The next value must start here; fails with "EOF while parsing a value" at the end.
  int peek_value();

  // Scalars. Each fails with the invalid-type error naming `expected` on another kind of value.
  bool read_bool(std::string_view expected);
  /// The text of a string; the view lives until the next call on this reader.
  std::string_view read_string(std::string_view expected);
  Number read_number(std::string_view expected);
  /// Reads a null when one comes next and answers whether it did.
  bool read_null_if_next();
  /// A null, or the invalid-type error naming `expected`.
  void read_unit(std::string_view expected);

  // Objects: `begin_object` takes "{", `next_key` answers false before "}" and otherwise reads
  // the key (the view lives until the next call), `colon` takes ":" before the value,
  // `end_object` takes "}". `first` belongs to the caller's loop: true until the first entry.
  void begin_object(std::string_view expected);
  bool next_key(bool& first, std::string_view& key);
  void colon();
  void end_object();

  // Arrays: `next_element` answers false before "]" and otherwise stands before the element;
  // `end_array` takes "]" and refuses further elements ("trailing characters").
  void begin_array(std::string_view expected);
  bool next_element(bool& first);
  void end_array();

  /// Skips one value of any kind, checking its syntax.
  void skip_value();
  /// Reads one value of any kind as a generic value (a key given twice keeps its last value).
  Json read_json();
  /// After the top-level value: only whitespace may follow ("trailing characters").
  void finish();

  /// Where a two-pass reader came from and goes back to: the offset and the nesting depth.
  struct Mark {
    std::size_t pos;
    std::size_t depth;
  };
  Mark mark() const noexcept { return {pos_, depth_}; }
  void rewind(const Mark& m) noexcept {
    pos_ = m.pos;
    depth_ = m.depth;
  }
  /// While set, every error is reported at this offset instead of the current one: the second
  /// pass over a value already read reports where the first pass stopped.
  std::optional<std::size_t> pin_errors_at(std::optional<std::size_t> offset) noexcept {
    auto previous = pinned_;
    pinned_ = offset;
    return previous;
  }

 private:
  [[noreturn]] void fail_at(std::size_t index, std::string_view message) const;
  void enter();
  void leave() noexcept { --depth_; }
  void parse_ident(std::string_view rest);
  Number parse_number(bool positive);
  double parse_float(std::size_t start, bool positive);
  std::string_view parse_string();
  void parse_escape();
  std::uint16_t decode_hex_escape();
  void push_code_point(std::uint32_t cp);
  Json read_json_value();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::optional<std::size_t> pinned_;
  std::string scratch_;
};

// ---- writing --------------------------------------------------------------------------------

/// Writes JSON text. Compact: no whitespace at all. Pretty: two spaces per level, each entry on
/// its own line, ": " after a key, empty containers as {} and []. Texts are escaped (quote,
/// backslash, the short escapes for 8, 9, 10, 12, 13, "\u00xx" for other control characters)
/// and otherwise written as they are; a text that is not UTF-8 throws `WriteError`. Floats are
/// written by `float_text`, non-finite ones as null.
class JsonWriter {
 public:
  enum class Style : std::uint8_t { Compact, Pretty };

  explicit JsonWriter(Style style = Style::Compact);

  void begin_object();
  /// The next member's key; the value follows with one of the value calls.
  void key(std::string_view name);
  void end_object();
  void begin_array();
  void end_array();

  void null();
  void boolean(bool value);
  void unsigned_integer(std::uint64_t value);
  void signed_integer(std::int64_t value);
  void floating(double value);
  void string(std::string_view text);
  /// A generic value, members in the value's own order.
  void json(const Json& value);
  void json(const nlohmann::ordered_json& value);
  /// One value given as JSON text that is already checked, written as it stands.
  void raw(std::string_view json_text);
  /// Makes room for `bytes` more of text at once (a large answer of kept texts is not grown by
  /// doubling, copied each time).
  void reserve(std::size_t bytes) { out_.reserve(out_.size() + bytes); }

  Style style() const noexcept { return style_; }
  const std::string& text() const noexcept { return out_; }
  std::string take() noexcept { return std::move(out_); }

 private:
  void before_value();
  void newline_indent();
  template <class J>
  void generic(const J& value);

  std::string out_;
  Style style_;
  std::size_t indent_ = 0;
  bool has_value_ = false;    // pretty: the open container holds an entry
  bool after_key_ = false;    // the next value belongs to a key just written
  std::string first_stack_;   // per open container: '1' while no entry was written
};

/// Appends `text` as a JSON string literal; throws `WriteError` when it is not UTF-8.
void append_quoted(std::string& out, std::string_view text);

}  // namespace quelt::records

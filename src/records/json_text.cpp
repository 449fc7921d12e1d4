/*
 * Reads JSON text by pulling one expected value at a time, writes JSON either compactly or
 * indented, and words the error messages both directions use. The reader moves one shared position
 * through the text and throws `ReadError` with line and column at the first mismatch. A container
 * is read with its begin call, then a loop of `next_key` and `colon`, or of `next_element`, with
 * one value read per turn, then its end call; `finish` comes last. String reads may return a view
 * of a shared buffer that the next string overwrites. The writer places commas and indentation
 * itself from one flag per open container.
 */
#include "records/json_text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/text.hpp"

namespace quelt::records {
namespace {

// Takes an `int` so that the result of `peek` can be passed directly: its -1 for the end of the
// text is simply not a digit.
constexpr bool is_digit(int c) noexcept { return c >= '0' && c <= '9'; }

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Code points that an error text shows as an escape because they would be invisible.
bool invisible(std::uint32_t cp) noexcept {
  return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0xad || (cp >= 0x200b && cp <= 0x200f) ||
         (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xfeff;
}

// Decodes the UTF-8 sequence at `i` of a valid text; advances `i`.
std::uint32_t decode_utf8(std::string_view s, std::size_t& i) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // The lead byte gives the length and the top bits, and each continuation byte adds six more. E2
  // 82 AC has length 3: 0xE2 & 0x0f is 0x2, then (0x2 << 6) | 0x02 is 0x82, and (0x82 << 6) | 0x2c
  // is U+20AC. Nothing is checked here, so a truncated sequence would be read past its end.
  const int len = b0 >= 0xf0 ? 4 : b0 >= 0xe0 ? 3 : 2;
  std::uint32_t cp = b0 & (len == 4 ? 0x07 : len == 3 ? 0x0f : 0x1f);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  i += len;
  return cp;
}

void append_escape_sequence(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u00";
  out += kHex[c >> 4];
  out += kHex[c & 0xf];
}

// One name gives "`a`", two give "`a` or `b`", and three or more give "one of `a`, `b`, `c`". The
// callers handle an empty list themselves, because here it would leave "one of " with nothing
// after it.
std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

}  // namespace

// `throw_write_error` leaves `path` empty, so the text names a place only if the path was filled
// in after the throw.
std::string WriteError::text() const {
  if (path.empty()) return message;
  return fmt::format("{} at `{}`", message, path);
}

void throw_read_error(std::string message) { throw ReadError{std::move(message)}; }
void throw_write_error(std::string message) { throw WriteError{std::move(message), {}}; }

// ---- texts ------------------------------------------------------------------------------------

std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";

  // The shortest round-trip digits and the decimal exponent of the first one, laid out as
  // plain decimals while that stays within 16 digits before or 5 zeros after the point.
  char buf[64];
  // Only the digits and the exponent of this form are used. With 12.5 it is "1.25e+01", which
  // gives the digits "125" and exponent 1, hence `kk` = 2 and `k` = -1.
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  std::size_t i = 0;
  if (sci[i] == '-') {
    out += '-';
    ++i;
  }
  std::string digits;
  for (; i < sci.size() && sci[i] != 'e'; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  int exp = 0;
  // `std::from_chars` does not accept a leading plus sign, so it has to be stepped over; a minus
  // sign is left for it to read.
  std::from_chars(sci.data() + i + 1 + (sci[i + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  const int length = static_cast<int>(digits.size());
  const int kk = exp + 1;  // position of the decimal point relative to the first digit
  const int k = kk - length;
  // All digits lie before the point: 1500 has digits "15", `kk` = 4 and `k` = 2, which gives
  // "1500.0". The added ".0" keeps the value a float when `parse_number` reads it again, since
  // that looks for a point or an exponent.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls among the digits: "125" with `kk` = 2 becomes "12.5".
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // The value is below 1 and `-kk` zeros follow the point: 0.00012 has exponent -4, so `kk` = -3
    // and the result is "0.00012". The smallest `kk` taken here is -4, as for 0.00001.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // Everything else gets an exponent without a plus sign or padding: 1e16 has `kk` = 17 and
    // becomes "1e16", and 0.0000015 becomes "1.5e-6". A single digit gets no point.
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string quoted_for_error(std::string_view raw) {
  const std::string lossy = is_valid_utf8(raw) ? std::string(raw) : to_utf8_lossy(raw);
  const std::string_view text = lossy;
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const std::uint32_t cp = decode_utf8(text, i);
    // `continue` inside this switch goes on with the enclosing loop, so a character that has its
    // short escape skips the invisible check and the copy below.
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (invisible(cp)) {
      out += fmt::format("\\u{{{:x}}}", cp);
    } else {
      out.append(text, start, i - start);
    }
  }
  out += '"';
  return out;
}

std::string found_null() { return "null"; }
std::string found_bool(bool value) { return fmt::format("boolean `{}`", value); }
std::string found_unsigned(std::uint64_t value) { return fmt::format("integer `{}`", value); }
std::string found_signed(std::int64_t value) { return fmt::format("integer `{}`", value); }
std::string found_float(double value) { return fmt::format("floating point `{}`", float_text(value)); }
std::string found_string(std::string_view value) { return "string " + quoted_for_error(value); }
std::string found_sequence() { return "sequence"; }
std::string found_map() { return "map"; }

// Words a parsed value exactly as `TextReader::fail_invalid_type` words one still in the text, as
// both use the `found_` functions. Containers are named without their content.
std::string describe_unexpected(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return found_null();
    case Json::value_t::boolean: return found_bool(value.get<bool>());
    case Json::value_t::number_unsigned: return found_unsigned(value.get<std::uint64_t>());
    case Json::value_t::number_integer: return found_signed(value.get<std::int64_t>());
    case Json::value_t::number_float: return found_float(value.get<double>());
    case Json::value_t::string: return found_string(value.get_ref<const std::string&>());
    case Json::value_t::array: return found_sequence();
    case Json::value_t::object: return found_map();
    case Json::value_t::binary: return "byte array";
    default: return "unexpected value";
  }
}

std::string invalid_type_text(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}
std::string invalid_value_text(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}
std::string invalid_type(const Json& found, std::string_view expected) {
  return invalid_type_text(describe_unexpected(found), expected);
}
std::string invalid_value(const Json& found, std::string_view expected) {
  return invalid_value_text(describe_unexpected(found), expected);
}
std::string invalid_length_text(std::size_t count, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", count, expected);
}
std::string missing_field_text(std::string_view key) { return fmt::format("missing field `{}`", key); }
std::string duplicate_field_text(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

std::string unknown_variant_text(std::string_view found, std::span<const std::string_view> variants) {
  if (variants.empty()) return fmt::format("unknown variant `{}`, there are no variants", found);
  return fmt::format("unknown variant `{}`, expected {}", found, one_of(variants));
}

std::string unknown_field_text(std::string_view found, std::span<const std::string_view> fields) {
  if (fields.empty()) return fmt::format("unknown field `{}`, there are no fields", found);
  return fmt::format("unknown field `{}`, expected {}", found, one_of(fields));
}

std::string Number::found() const {
  switch (kind) {
    case Kind::Unsigned: return found_unsigned(u);
    case Kind::Signed: return found_signed(i);
    case Kind::Float: break;
  }
  return found_float(f);
}

// ---- reader -----------------------------------------------------------------------------------

void TextReader::fail_at(std::size_t index, std::string_view message) const {
  // A pinned position replaces whichever one the caller passed, so every error raised while it is
  // set points to the same place.
  if (pinned_) index = *pinned_;
  // `fail_at_next` passes one position beyond the current one, which at the end of the text would
  // lie outside it.
  index = std::min(index, text_.size());
  const std::string_view before = text_.substr(0, index);
  const std::size_t newline = before.rfind('\n');
  const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
  const auto line = 1 + std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(line_start), '\n');
  throw ReadError{fmt::format("{} at line {} column {}", message, line, index - line_start)};
}

void TextReader::fail(std::string_view message) const { fail_at(pos_, message); }
void TextReader::fail_at_next(std::string_view message) const { fail_at(pos_ + 1, message); }

// Skips whitespace and returns the next byte without consuming it, or -1 at the end. The cast to
// `unsigned char` keeps bytes from 0x80 up positive, so none of them can be mistaken for the end.
int TextReader::peek() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++pos_;
  }
  return -1;
}

int TextReader::peek_value() {
  const int c = peek();
  if (c < 0) fail_at_next("EOF while parsing a value");
  return c;
}

// Reads the scalar that is in the way, so that the message can quote it and the position lies
// behind it. A malformed scalar therefore raises its own syntax error instead. Arrays and objects
// are not read, and their error position stays in front of the bracket.
void TextReader::fail_invalid_type(std::string_view expected) {
  const int c = peek();
  std::string found;
  switch (c) {
    case 'n':
      eat();
      parse_ident("ull");
      found = found_null();
      break;
    case 't':
      eat();
      parse_ident("rue");
      found = found_bool(true);
      break;
    case 'f':
      eat();
      parse_ident("alse");
      found = found_bool(false);
      break;
    case '-':
      eat();
      found = parse_number(false).found();
      break;
    case '"':
      eat();
      found = found_string(parse_string());
      break;
    case '[': found = found_sequence(); break;
    case '{': found = found_map(); break;
    default:
      if (!is_digit(c)) fail_at_next("expected value");
      found = parse_number(true).found();
      break;
  }
  fail(invalid_type_text(found, expected));
}

// Expects the first letter to be consumed already. What follows the word is not looked at: in
// `nullx` the word passes, and the `x` is refused by the next call that expects a comma, a closing
// bracket or the end.
void TextReader::parse_ident(std::string_view rest) {
  for (const char expected : rest) {
    if (pos_ >= text_.size()) fail("EOF while parsing a value");
    if (text_[pos_++] != expected) fail("expected ident");
  }
}

bool TextReader::read_bool(std::string_view expected) {
  const int c = peek_value();
  if (c == 't') {
    eat();
    parse_ident("rue");
    return true;
  }
  if (c == 'f') {
    eat();
    parse_ident("alse");
    return false;
  }
  fail_invalid_type(expected);
}

std::string_view TextReader::read_string(std::string_view expected) {
  if (peek_value() != '"') fail_invalid_type(expected);
  eat();
  return parse_string();
}

Number TextReader::read_number(std::string_view expected) {
  const int c = peek_value();
  if (c == '-') {
    eat();
    return parse_number(false);
  }
  if (!is_digit(c)) fail_invalid_type(expected);
  return parse_number(true);
}

// Consumes nothing unless the next byte is `n`, so the caller can go on to read the real value.
// The end of the text also gives false, which leaves the error to that read. A word that begins
// with `n` but is not `null` fails here.
bool TextReader::read_null_if_next() {
  if (peek() != 'n') return false;
  eat();
  parse_ident("ull");
  return true;
}

void TextReader::read_unit(std::string_view expected) {
  if (peek_value() != 'n') fail_invalid_type(expected);
  eat();
  parse_ident("ull");
}

void TextReader::enter() {
  // Callers enter before they consume the bracket, so the reported column is that of the bracket
  // that went too deep. Each successful entry is balanced by `leave` in `end_object` or
  // `end_array`.
  if (depth_ + 1 > kMaxNesting) fail_at_next("recursion limit exceeded");
  ++depth_;
}

void TextReader::begin_object(std::string_view expected) {
  if (peek_value() != '{') fail_invalid_type(expected);
  enter();
  eat();
}

// `first` must be true before the first call and is then kept by this method; it decides whether a
// comma is required. At the closing brace the result is false and the brace stays for
// `end_object`. After true, `colon` and one value read must follow. `key` may point into the
// string buffer, so copy it before the next string is read if it is still needed.
bool TextReader::next_key(bool& first, std::string_view& key) {
  int c = peek();
  if (c == '}') return false;
  if (c == ',' && !first) {
    eat();
    c = peek();
  } else if (c >= 0) {
    if (!first) fail_at_next("expected `,` or `}`");
    first = false;
  } else {
    fail_at_next("EOF while parsing an object");
  }
  if (c == '"') {
    eat();
    key = parse_string();
    return true;
  }
  // A brace can be seen here only after a comma was consumed, since a brace met at once has
  // already returned false.
  if (c == '}') fail_at_next("trailing comma");
  if (c < 0) fail_at_next("EOF while parsing a value");
  fail_at_next("key must be a string");
}

void TextReader::colon() {
  const int c = peek();
  if (c == ':') {
    eat();
    return;
  }
  fail_at_next(c >= 0 ? "expected `:`" : "EOF while parsing an object");
}

// After `next_key` returned false the closing brace is next. The other branches serve a caller
// that stops while members remain.
void TextReader::end_object() {
  const int c = peek();
  if (c == '}') {
    eat();
    leave();
    return;
  }
  if (c == ',') fail_at_next("trailing comma");
  fail_at_next(c >= 0 ? "trailing characters" : "EOF while parsing an object");
}

void TextReader::begin_array(std::string_view expected) {
  if (peek_value() != '[') fail_invalid_type(expected);
  enter();
  eat();
}

// Works like `next_key` for arrays: the closing bracket is left for `end_array`, and true means
// that one element must be read now. That element is not examined here, so `[,` passes this check
// and fails in the read that follows.
bool TextReader::next_element(bool& first) {
  int c = peek();
  if (c == ']') return false;
  if (c == ',' && !first) {
    eat();
    c = peek();
  } else if (c >= 0) {
    if (!first) fail_at_next("expected `,` or `]`");
    first = false;
  } else {
    fail_at_next("EOF while parsing a list");
  }
  if (c == ']') fail_at_next("trailing comma");
  if (c < 0) fail_at_next("EOF while parsing a value");
  return true;
}

void TextReader::end_array() {
  const int c = peek();
  if (c == ']') {
    eat();
    leave();
    return;
  }
  if (c == ',') {
    eat();
    // A comma is consumed first to tell two cases apart: `,]` is a trailing comma, while a comma
    // with more behind it means the array holds more elements than the caller took.
    fail_at_next(peek() == ']' ? "trailing comma" : "trailing characters");
  }
  fail_at_next(c >= 0 ? "trailing characters" : "EOF while parsing a list");
}

void TextReader::finish() {
  if (peek() >= 0) fail_at_next("trailing characters");
}

// Starts at the first digit; with `positive` false the minus sign must be consumed already.
// Integers keep their exact value as Unsigned, or as Signed when negative. A fraction, an exponent
// or a magnitude beyond 64 bits gives a Float.
Number TextReader::parse_number(bool positive) {
  const std::size_t start = pos_;
  if (pos_ >= text_.size()) fail("EOF while parsing a value");
  const char c = text_[pos_++];
  std::uint64_t significand = 0;
  if (c == '0') {
    if (pos_ < text_.size() && is_digit(text_[pos_])) fail_at_next("invalid number");
  } else if (c >= '1' && c <= '9') {
    significand = static_cast<std::uint64_t>(c - '0');
    while (pos_ < text_.size() && is_digit(text_[pos_])) {
      const auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      // Tests before multiplying, as unsigned overflow would wrap silently. After
      // 1844674407370955161 a digit 5 still fits and gives the 64-bit maximum, while a digit 6
      // makes the limit 1844674407370955160 and sends the number to `parse_float`.
      if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        // Wider than 64 bits: the rest is read as a float.
        return Number{Number::Kind::Float, 0, 0, parse_float(start, positive)};
      }
      significand = significand * 10 + digit;
      ++pos_;
    }
  } else {
    fail("invalid number");
  }
  if (pos_ < text_.size() && (text_[pos_] == '.' || text_[pos_] == 'e' || text_[pos_] == 'E')) {
    return Number{Number::Kind::Float, 0, 0, parse_float(start, positive)};
  }
  if (positive) return Number{Number::Kind::Unsigned, significand, 0, 0.0};
  constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
  if (significand == 0 || significand > kMinMagnitude) {
    // -0 and negatives below the 64-bit range are floats.
    return Number{Number::Kind::Float, 0, 0, -static_cast<double>(significand)};
  }
  // The lowest 64-bit value has no positive counterpart, so 2^63 cannot be converted and then
  // negated like the other magnitudes.
  const auto value = significand == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                  : -static_cast<std::int64_t>(significand);
  return Number{Number::Kind::Signed, 0, value, 0.0};
}

// `start` is the first digit of the number, while `pos_` may stand anywhere in the integer digits
// or on the point or exponent. The grammar is checked here first, then the whole span is converted
// at once and the sign applied last, which keeps -0.0.
double TextReader::parse_float(std::size_t start, bool positive) {
  const std::size_t n = text_.size();
  while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  if (pos_ < n && text_[pos_] == '.') {
    ++pos_;
    const std::size_t digits_start = pos_;
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
    if (pos_ == digits_start) fail_at_next(pos_ < n ? "invalid number" : "EOF while parsing a value");
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= n) fail("EOF while parsing a value");
    if (!is_digit(text_[pos_++])) fail("invalid number");
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  }
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  double value = 0.0;
  // Reports out of range both for overflow and for underflow and leaves `value` unchanged, so the
  // digits have to tell which of the two it was.
  const auto res = std::from_chars(first, last, value);
  if (res.ec == std::errc::result_out_of_range) {
    // Too large fails; too small is zero. The magnitude is the position of the first nonzero
    // digit relative to the decimal point, plus the exponent.
    long long magnitude = 0;
    bool seen_point = false;
    bool nonzero = false;
    const char* p = first;
    for (; p < last && *p != 'e' && *p != 'E'; ++p) {
      if (*p == '.') {
        seen_point = true;
      } else if (!nonzero && *p != '0') {
        nonzero = true;
        if (!seen_point) ++magnitude;
      } else if (nonzero && !seen_point) {
        ++magnitude;
      } else if (!nonzero && seen_point) {
        --magnitude;
      }
    }
    long long exponent = 0;
    if (p < last) {
      ++p;
      const bool negative = *p == '-';
      if (*p == '+' || *p == '-') ++p;
      // The cap keeps a very long exponent from overflowing the accumulator, and it does not
      // change which side of zero the sum falls on for ordinary digit counts.
      for (; p < last; ++p) exponent = std::min<long long>(exponent * 10 + (*p - '0'), 1'000'000'000);
      if (negative) exponent = -exponent;
    }
    // `1e400` has magnitude 1 and exponent 400, so it fails; `1e-400` sums to -399 and becomes
    // zero. In `0.001e-400` the two zeros after the point make the magnitude -2.
    if (nonzero && magnitude + exponent > 0) fail("number out of range");
    value = 0.0;
  }
  return positive ? value : -value;
}

// Expects the opening quote to be consumed. Without escapes the result is a view of the input;
// with escapes it is a view of `scratch_`, valid until the next call clears it. Unescaped
// stretches are copied in one piece from `start`, which moves behind each escape.
std::string_view TextReader::parse_string() {
  const std::size_t n = text_.size();
  std::size_t start = pos_;
  bool escaped = false;
  bool non_ascii = false;
  scratch_.clear();
  for (;;) {
    while (pos_ < n) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      non_ascii |= c >= 0x80;
      ++pos_;
    }
    if (pos_ == n) fail("EOF while parsing a string");
    const char c = text_[pos_];
    if (c == '"') {
      std::string_view result;
      if (escaped) {
        scratch_.append(text_, start, pos_ - start);
        result = scratch_;
      } else {
        result = text_.substr(start, pos_ - start);
      }
      ++pos_;
      // Checked on the finished string, and only if a raw byte from 0x80 up occurred: pure ASCII
      // needs no check, and escapes add only encoded code points.
      if (non_ascii && !is_valid_utf8(result)) fail("invalid unicode code point");
      return result;
    }
    if (c == '\\') {
      scratch_.append(text_, start, pos_ - start);
      ++pos_;
      parse_escape();
      start = pos_;
      escaped = true;
      continue;
    }
    ++pos_;
    fail("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

void TextReader::parse_escape() {
  if (pos_ >= text_.size()) fail("EOF while parsing a string");
  switch (text_[pos_++]) {
    case '"': scratch_ += '"'; return;
    case '\\': scratch_ += '\\'; return;
    case '/': scratch_ += '/'; return;
    case 'b': scratch_ += '\b'; return;
    case 'f': scratch_ += '\f'; return;
    case 'n': scratch_ += '\n'; return;
    case 'r': scratch_ += '\r'; return;
    case 't': scratch_ += '\t'; return;
    case 'u': break;
    default: fail("invalid escape");
  }
  const std::uint16_t lead = decode_hex_escape();
  if (lead >= 0xDC00 && lead <= 0xDFFF) fail("lone leading surrogate in hex escape");
  if (lead < 0xD800 || lead > 0xDBFF) {
    push_code_point(lead);
    return;
  }
  for (const char expected : {'\\', 'u'}) {
    if (pos_ >= text_.size()) fail("EOF while parsing a string");
    if (text_[pos_++] != expected) fail("unexpected end of hex escape");
  }
  const std::uint16_t trail = decode_hex_escape();
  if (trail < 0xDC00 || trail > 0xDFFF) fail("lone leading surrogate in hex escape");
  // Each surrogate carries ten bits. For D83D DE00 the parts are 0x3D << 10 = 0xF400 and 0x200,
  // together 0xF600, and adding 0x10000 gives U+1F600.
  push_code_point(((static_cast<std::uint32_t>(lead - 0xD800) << 10) | static_cast<std::uint32_t>(trail - 0xDC00)) +
                  0x10000);
}

std::uint16_t TextReader::decode_hex_escape() {
  if (text_.size() - pos_ < 4) {
    // Moves to the end so that the error reports where the text stops, not where the escape began.
    pos_ = text_.size();
    fail("EOF while parsing a string");
  }
  std::uint16_t value = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(text_[pos_ + static_cast<std::size_t>(k)]);
    // A bad digit is only noted, and all four are consumed before failing, so the error column is
    // the same whichever digit was wrong.
    ok &= h >= 0;
    value = static_cast<std::uint16_t>((value << 4) | (h & 0xf));
  }
  pos_ += 4;
  if (!ok) fail("invalid escape");
  return value;
}

void TextReader::push_code_point(std::uint32_t cp) { append_utf8(scratch_, static_cast<char32_t>(cp)); }

// Checks the skipped value as it goes: strings, numbers and brackets must be well formed, and
// nesting counts towards the same limit as `enter`. It reads strings through `parse_string`, so a
// key view obtained earlier may be overwritten. A comma before a closing bracket is refused too,
// but as "expected value" or "key must be a string".
void TextReader::skip_value() {
  // Iterative, so that skipped values cost no stack; `stack` holds the open containers below
  // the innermost one, which is kept in `enclosing`.
  std::string stack;
  char enclosing = 0;
  for (;;) {
    const int c = peek();
    if (c < 0) fail_at_next("EOF while parsing a value");
    char frame = 0;
    switch (c) {
      case 'n': eat(); parse_ident("ull"); break;
      case 't': eat(); parse_ident("rue"); break;
      case 'f': eat(); parse_ident("alse"); break;
      case '-': eat(); parse_number(false); break;
      case '"': eat(); parse_string(); break;
      case '[':
      case '{':
        // The container around this one moves to the stack before the depth test, so `stack.size()
        // + 1` counts all open containers including the new one.
        if (enclosing != 0) stack.push_back(std::exchange(enclosing, 0));
        if (depth_ + stack.size() + 1 > kMaxNesting) fail_at_next("recursion limit exceeded");
        eat();
        frame = static_cast<char>(c);
        break;
      default:
        if (!is_digit(c)) fail_at_next("expected value");
        parse_number(true);
        break;
    }
    bool accept_comma = false;
    // A zero `frame` means a scalar was just read. It is complete if nothing encloses it;
    // otherwise its container is resumed, where a comma may now follow. A bracket just opened must
    // not be followed by a comma.
    if (frame == 0) {
      if (enclosing != 0) {
        frame = std::exchange(enclosing, 0);
      } else if (!stack.empty()) {
        frame = stack.back();
        stack.pop_back();
      } else {
        return;
      }
      accept_comma = true;
    }
    for (;;) {
      const int d = peek();
      if (d == ',' && accept_comma) {
        eat();
        break;
      }
      // Closing a container finishes a value of its parent, so the loop repeats for the parent. In
      // `[{"a":[]}]` the three closing brackets are consumed here in one run, and the empty stack
      // after the last one ends the skip.
      if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
        eat();
        if (stack.empty()) return;
        frame = stack.back();
        stack.pop_back();
        accept_comma = true;
        continue;
      }
      if (d >= 0) {
        if (accept_comma) fail_at_next(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
        break;
      }
      fail_at_next(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
    }
    // Another member follows, so its key and colon are consumed here and the outer loop starts at
    // the value, just as it does for an array element.
    if (frame == '{') {
      int d = peek();
      if (d != '"') fail_at_next(d >= 0 ? "key must be a string" : "EOF while parsing an object");
      eat();
      parse_string();
      d = peek();
      if (d != ':') fail_at_next(d >= 0 ? "expected `:`" : "EOF while parsing an object");
      eat();
    }
    enclosing = frame;
  }
}

Json TextReader::read_json() { return read_json_value(); }

// Recursive, with the depth bounded by `enter`. Text behind the value is left alone, so a caller
// that expects nothing more must call `finish`.
Json TextReader::read_json_value() {
  const int c = peek_value();
  switch (c) {
    case 'n': eat(); parse_ident("ull"); return Json(nullptr);
    case 't': eat(); parse_ident("rue"); return Json(true);
    case 'f': eat(); parse_ident("alse"); return Json(false);
    case '"': eat(); return Json(std::string(parse_string()));
    case '[': {
      enter();
      eat();
      Json array = Json::array();
      bool first = true;
      while (next_element(first)) array.push_back(read_json_value());
      end_array();
      return array;
    }
    case '{': {
      enter();
      eat();
      Json object = Json::object();
      bool first = true;
      std::string_view key;
      while (next_key(first, key)) {
        // The key has to be copied before the value is read, because strings inside the value
        // reuse the buffer it may point into.
        std::string name(key);
        colon();
        // A repeated key replaces the earlier value, so the last one wins.
        object[std::move(name)] = read_json_value();
      }
      end_object();
      return object;
    }
    default: break;
  }
  if (c != '-' && !is_digit(c)) fail_at_next("expected value");
  const bool positive = c != '-';
  if (!positive) eat();
  const Number number = parse_number(positive);
  switch (number.kind) {
    case Number::Kind::Unsigned: return Json(number.u);
    case Number::Kind::Signed: return Json(number.i);
    case Number::Kind::Float: break;
  }
  return Json(number.f);
}

// ---- writer -----------------------------------------------------------------------------------

void append_quoted(std::string& out, std::string_view text) {
  // Plain ASCII without anything to escape (every key, most values) needs neither the UTF-8 check
  // nor the escaping loop: the journal is written after every finished part.
  static constexpr auto kPlain = [] {
    std::array<bool, 256> table{};
    for (int c = 0x20; c < 0x80; ++c) table[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return table;
  }();
  bool plain = true;
  for (const char ch : text) plain &= kPlain[static_cast<unsigned char>(ch)];
  if (plain) {
    out += '"';
    out.append(text);
    out += '"';
    return;
  }
  // Tested before the opening quote is added, so a refused string leaves `out` as it was. Valid
  // non-ASCII text is then written as it is, without escapes.
  if (!is_valid_utf8(text)) throw_write_error("string contains invalid UTF-8 characters");
  out += '"';
  // Start of the stretch not yet copied. Each escaped byte flushes the stretch before it and
  // restarts behind it; the remainder is appended after the loop.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: append_escape_sequence(out, c); break;
    }
  }
  out.append(text, run);
  out += '"';
}

JsonWriter::JsonWriter(Style style) : style_(style) { out_.reserve(kInitialWriteBuffer); }

void JsonWriter::newline_indent() {
  out_ += '\n';
  out_.append(indent_ * 2, ' ');
}

// Every value writer calls this first. A value after a key needs no separator, since `key` has
// written it, and neither does one at the top level. Otherwise the value is an array element:
// `first_stack_` holds '1' for a container that is still empty, and changing it to '0' makes the
// next element start with a comma.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_stack_.empty()) return;
  const bool first = first_stack_.back() == '1';
  first_stack_.back() = '0';
  if (!first) out_ += ',';
  if (style_ == Style::Pretty) newline_indent();
}

// Needs an open object, as it reads the last entry of `first_stack_`, and exactly one value must
// follow. For `{"a":[1,2]}` the flag set here keeps `begin_array` from writing a separator, and
// the array's own entry puts the comma before 2.
void JsonWriter::key(std::string_view name) {
  const bool first = first_stack_.back() == '1';
  first_stack_.back() = '0';
  if (!first) out_ += ',';
  if (style_ == Style::Pretty) newline_indent();
  append_quoted(out_, name);
  out_ += style_ == Style::Pretty ? ": " : ":";
  after_key_ = true;
}

void JsonWriter::begin_object() {
  // Must come before the new entry is pushed, because the separator belongs to the surrounding
  // container.
  before_value();
  out_ += '{';
  first_stack_ += '1';
  ++indent_;
}

void JsonWriter::end_object() {
  // Reduced before the line break so that the closing brace lines up with the line that opened the
  // object. An empty object stays `{}` in the indented style as well.
  --indent_;
  const bool empty = first_stack_.back() == '1';
  first_stack_.pop_back();
  if (style_ == Style::Pretty && !empty) newline_indent();
  out_ += '}';
}

void JsonWriter::begin_array() {
  before_value();
  out_ += '[';
  first_stack_ += '1';
  ++indent_;
}

void JsonWriter::end_array() {
  --indent_;
  const bool empty = first_stack_.back() == '1';
  first_stack_.pop_back();
  if (style_ == Style::Pretty && !empty) newline_indent();
  out_ += ']';
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}

// Inserts the text unchecked and without adjusting its indentation, so it must be exactly one
// complete JSON value.
void JsonWriter::raw(std::string_view json_text) {
  before_value();
  out_ += json_text;
}

void JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void JsonWriter::unsigned_integer(std::uint64_t value) {
  before_value();
  // Enough for the longest results, 20 characters for both the largest unsigned and the lowest
  // signed value. `to_chars` adds no terminator, so its end pointer marks the length.
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

void JsonWriter::signed_integer(std::int64_t value) {
  before_value();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

void JsonWriter::floating(double value) {
  before_value();
  // JSON has no form for NaN or the infinities, so they become null and cannot be told from an
  // absent value when read back.
  out_ += std::isfinite(value) ? float_text(value) : "null";
}

void JsonWriter::string(std::string_view text) {
  before_value();
  append_quoted(out_, text);
}

// One body for both library types, which differ in member order: `items` follows insertion order
// for `ordered_json`. The two `json` overloads below instantiate it.
template <class J>
void JsonWriter::generic(const J& value) {
  switch (value.type()) {
    case J::value_t::null: null(); return;
    case J::value_t::boolean: boolean(value.template get<bool>()); return;
    case J::value_t::number_integer: signed_integer(value.template get<std::int64_t>()); return;
    case J::value_t::number_unsigned: unsigned_integer(value.template get<std::uint64_t>()); return;
    case J::value_t::number_float: floating(value.template get<double>()); return;
    case J::value_t::string: string(value.template get_ref<const std::string&>()); return;
    case J::value_t::array:
      begin_array();
      for (const auto& element : value) generic(element);
      end_array();
      return;
    case J::value_t::object:
      begin_object();
      for (const auto& [name, member] : value.items()) {
        key(name);
        generic(member);
      }
      end_object();
      return;
    // Reached by binary and discarded values. Text already written for the surrounding containers
    // stays in the buffer, so the output is incomplete after this throw.
    default: throw_write_error("value has no JSON form");
  }
}

void JsonWriter::json(const Json& value) { generic(value); }
void JsonWriter::json(const nlohmann::ordered_json& value) { generic(value); }

}  // namespace quelt::records

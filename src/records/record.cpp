/*
 * Reads and writes records by walking a table of keys whose entries hold plain function pointers
 * to each member's reader and writer, so these bodies need not be templates. Input is taken either
 * from JSON text, where errors are raised through the reader, or from a parsed value, where they
 * are thrown without a position. A record may stand as an object or as an array of its values in
 * table order. A tagged enumeration first settles its variant from the tag, creates that
 * alternative in the caller's variant, and then uses the same object and array routines on the
 * alternative's own table.
 */
#include "records/record.hpp"

#include <fmt/format.h>

#include "base/app_error.hpp"
#include "base/text.hpp"

namespace quelt::records {
namespace {

// The largest `std::size_t`, returned by both lookups below when nothing matches. Compare with it
// before using the result as an index.
constexpr std::size_t kNoField = static_cast<std::size_t>(-1);

std::string expecting(const RecordView& r) {
  return fmt::format("{} {}", r.kind == RecordKind::Struct ? "struct" : "struct variant", r.name);
}

// Keys that are written only, flattened ones among them, take no place in the array form, so they
// do not count in its length.
std::size_t readable_count(const RecordView& r) {
  std::size_t n = 0;
  for (const auto& f : r.fields) n += f.readable ? 1 : 0;
  return n;
}

std::string elements(std::size_t n) { return fmt::format("{} element{}", n, n == 1 ? "" : "s"); }

// For `Profile` this gives "struct Profile with 10 elements"; defaulted keys are counted although
// an array may leave them off at its end.
std::string expecting_length(const RecordView& r) {
  return fmt::format("{} with {}", expecting(r), elements(readable_count(r)));
}

std::string in_sequence(std::size_t n) { return elements(n) + " in sequence"; }

// The index counts every table entry, unreadable ones too, because callers use it both for
// `fields` and as the bit number in `seen`. A write-only key is not found and so is treated as
// unknown.
std::size_t find_field(const RecordView& r, std::string_view key) {
  for (std::size_t i = 0; i < r.fields.size(); ++i) {
    const auto& f = r.fields[i];
    if (f.readable && f.key.size() == key.size() && f.key == key) return i;
  }
  return kNoField;
}

std::string unknown_field(const RecordView& r, std::string_view key) {
  std::vector<std::string_view> keys;
  for (const auto& f : r.fields) {
    if (f.readable) keys.push_back(f.key);
  }
  return unknown_field_text(key, keys);
}

// The first required key that was not seen, in table order.
const FieldSpec* first_missing(const RecordView& r, std::uint64_t seen) {
  // Bit i of `seen` stands for table position i. The limit of 64 keys in `record` keeps the shift
  // within the width of the mask.
  for (std::size_t i = 0; i < r.fields.size(); ++i) {
    const auto& f = r.fields[i];
    // Optional and defaulted members need no action when absent: they keep the value that `out`
    // was constructed with.
    if (f.readable && f.absent == Absent::Fails && (seen & (std::uint64_t{1} << i)) == 0) return &f;
  }
  return nullptr;
}

// The position is also the enumerator's value or the variant's alternative index, so names must be
// listed in declaration order.
std::size_t find_name(std::span<const std::string_view> names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return kNoField;
}

// ---- records from text ----------------------------------------------------------------------

// The object form; `skip_key` is the tag of an enclosing tagged enumeration, not a key of the
// record itself.
void read_object_text(TextReader& in, const RecordView& r, void* out, std::string_view skip_key) {
  in.begin_object({});
  std::uint64_t seen = 0;
  bool first = true;
  std::string_view key;
  while (in.next_key(first, key)) {
    // The tag was already read and checked in the first pass of `read_tagged`. Without this skip a
    // strict variant would refuse it as an unknown key.
    if (!skip_key.empty() && key == skip_key) {
      in.colon();
      in.skip_value();
      continue;
    }
    const std::size_t i = find_field(r, key);
    if (i == kNoField) {
      if (r.strict) in.fail(unknown_field(r, key));
      in.colon();
      in.skip_value();
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << i;
    // Only keys of the table are checked for repetition; an unknown key may come twice when the
    // record is not strict.
    if ((seen & bit) != 0) in.fail(duplicate_field_text(key));
    seen |= bit;
    in.colon();
    r.fields[i].read_text(in, out);
  }
  in.end_object();
  // Keys may come in any order, so a missing one is certain only once the object is closed.
  if (const auto* missing = first_missing(r, seen)) in.fail(missing_field_text(missing->key));
}

// The values of the array form, in an array that is already open and of which `count` elements
// remain. Used where the whole array was read once already; errors name `expected_in_seq`
// style lengths as for a buffered sequence.
void read_rest_text(TextReader& in, const RecordView& r, void* out, bool first, std::size_t count) {
  std::size_t index = 0;
  for (const auto& f : r.fields) {
    if (!f.readable) continue;
    // `index` counts readable keys only, so it matches positions in the input rather than in the
    // table.
    if (index < count) {
      in.next_element(first);
      f.read_text(in, out);
    } else if (f.absent != Absent::IsDefault) {
      in.fail(invalid_length_text(index, expecting_length(r)));
    }
    ++index;
  }
  if (count > index) in.fail(invalid_length_text(count, in_sequence(index)));
}

void read_array_text(TextReader& in, const RecordView& r, void* out) {
  in.begin_array({});
  bool first = true;
  std::size_t index = 0;
  std::size_t given = 0;
  for (const auto& f : r.fields) {
    if (!f.readable) continue;
    // `next_element` is asked again after it has answered false, for each further defaulted key
    // and once more in the loop below, so it must go on answering false at the closing bracket.
    if (in.next_element(first)) {
      f.read_text(in, out);
      ++given;
    } else if (f.absent != Absent::IsDefault) {
      in.end_array();
      in.fail(invalid_length_text(index, expecting_length(r)));
    }
    ++index;
  }
  // More values than keys: the whole array is counted, as for a parsed value.
  bool extra = false;
  // With three readable keys and five values, `given` is 3 after the keys and 5 after this loop,
  // and 5 is the length reported.
  while (in.next_element(first)) {
    in.skip_value();
    ++given;
    extra = true;
  }
  in.end_array();
  if (extra) in.fail(invalid_length_text(given, "fewer elements in array"));
}

// ---- records from parsed values -------------------------------------------------------------

void read_object_value(const Json& in, const RecordView& r, void* out, std::string_view skip_key) {
  // There is no duplicate check as in the text form, since a parsed object holds each key once;
  // `seen` serves only to find missing keys.
  std::uint64_t seen = 0;
  for (const auto& [key, value] : in.items()) {
    if (!skip_key.empty() && key == skip_key) continue;
    const std::size_t i = find_field(r, key);
    if (i == kNoField) {
      if (r.strict) throw_read_error(unknown_field(r, key));
      continue;
    }
    seen |= std::uint64_t{1} << i;
    r.fields[i].read_value(value, out);
  }
  if (const auto* missing = first_missing(r, seen)) throw_read_error(missing_field_text(missing->key));
}

// The array form from `first` on; `buffered` names a too long array as a buffered sequence
// does (inside a tagged enumeration) rather than as a parsed array.
void read_array_value(const Json& in, std::size_t first, const RecordView& r, void* out, bool buffered) {
  // `first` must not exceed the array's size, or the subtraction wraps. It is 0 for a plain record
  // and 1 after a tag, where `read_tagged` has already refused an empty array.
  const std::size_t count = in.size() - first;
  std::size_t index = 0;
  for (const auto& f : r.fields) {
    if (!f.readable) continue;
    if (index < count) {
      f.read_value(in[first + index], out);
    } else if (f.absent != Absent::IsDefault) {
      throw_read_error(invalid_length_text(index, expecting_length(r)));
    }
    ++index;
  }
  // Given a tag and three values for a variant of two keys, the buffered form reports 3 against "2
  // elements in sequence". A plain record reports the size of the whole array.
  if (count > index) {
    throw_read_error(buffered ? invalid_length_text(count, in_sequence(index))
                              : invalid_length_text(in.size(), "fewer elements in array"));
  }
}

}  // namespace

// The path grows from the innermost place outwards while the error passes up through the writers.
// Starting from "[2]", the segment "items" gives "items[2]" and then "data" gives "data.items[2]";
// no dot goes before a bracket.
void prefix_write_path(WriteError& error, std::string_view segment) {
  if (error.path.empty()) {
    error.path = std::string(segment);
  } else if (error.path.front() == '[') {
    error.path.insert(0, segment);
  } else {
    error.path.insert(0, std::string(segment) + ".");
  }
}

std::optional<Number> number_of(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_unsigned: return Number{Number::Kind::Unsigned, value.get<std::uint64_t>(), 0, 0.0};
    case Json::value_t::number_integer: {
      const auto i = value.get<std::int64_t>();
      // A non-negative value gets the unsigned kind however the parser stored it, so 5 looks the
      // same from either integer type and only negative numbers are `Signed`.
      if (i >= 0) return Number{Number::Kind::Unsigned, static_cast<std::uint64_t>(i), 0, 0.0};
      return Number{Number::Kind::Signed, 0, i, 0.0};
    }
    case Json::value_t::number_float: return Number{Number::Kind::Float, 0, 0, value.get<double>()};
    default: return std::nullopt;
  }
}

// Integers are accepted as well; those beyond 2^53 in magnitude may be rounded by the conversion.
void Codec<double>::read(TextReader& in, double& out) {
  const Number n = in.read_number(expected);
  switch (n.kind) {
    case Number::Kind::Unsigned: out = static_cast<double>(n.u); return;
    case Number::Kind::Signed: out = static_cast<double>(n.i); return;
    case Number::Kind::Float: out = n.f; return;
  }
}

void Codec<double>::read(const Json& in, double& out) {
  if (!in.is_number()) throw_read_error(invalid_type(in, expected));
  out = in.get<double>();
}

namespace {
std::filesystem::path path_from_utf8(std::string_view text) {
  // A `char8_t` string is taken as UTF-8 on every platform, whereas plain `char` would be read in
  // the native narrow encoding, which on Windows need not be UTF-8.
  return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}
}  // namespace

void Codec<std::filesystem::path>::read(TextReader& in, std::filesystem::path& out) {
  out = path_from_utf8(in.read_string(expected));
}

void Codec<std::filesystem::path>::read(const Json& in, std::filesystem::path& out) {
  if (!in.is_string()) throw_read_error(invalid_type(in, expected));
  out = path_from_utf8(in.get_ref<const std::string&>());
}

void Codec<std::filesystem::path>::write(JsonWriter& w, const std::filesystem::path& value) {
  std::string text;
  // Where native paths are made of `char`, the bytes are copied unchanged and may be anything, so
  // the check after this block decides. Wide native paths must be converted, and a failed
  // conversion is turned into the same write error.
  if constexpr (std::is_same_v<std::filesystem::path::value_type, char>) {
    text = value.native();
  } else {
    try {
      const auto u8 = value.u8string();
      text.assign(reinterpret_cast<const char*>(u8.data()), u8.size());
    } catch (const std::exception&) {
      throw_write_error("path contains invalid UTF-8 characters");
    }
  }
  if (!is_valid_utf8(text)) throw_write_error("path contains invalid UTF-8 characters");
  w.string(text);
}

namespace detail {

// `out` must point to a freshly constructed object of the very type the table was made for: the
// field functions cast it unchecked, and absent keys leave their members untouched.
void read_record(TextReader& in, const RecordView& r, void* out) {
  const int c = in.peek_value();
  if (c == '{') {
    read_object_text(in, r, out, {});
  } else if (c == '[') {
    read_array_text(in, r, out);
  } else {
    in.fail_invalid_type(expecting(r));
  }
}

void read_record(const Json& in, const RecordView& r, void* out) {
  if (in.is_object()) {
    read_object_value(in, r, out, {});
  } else if (in.is_array()) {
    read_array_value(in, 0, r, out, false);
  } else {
    throw_read_error(invalid_type(in, expecting(r)));
  }
}

// Writes no braces, so that a flattened record or a tagged variant can add its keys to an object
// that is already open.
void write_record_fields(JsonWriter& w, const RecordView& r, const void* value) {
  for (const auto& f : r.fields) {
    switch (f.output) {
      // `continue` moves on to the next key and leaves this one out, while `break` only leaves the
      // switch and lets the key be written.
      case Output::Never: continue;
      case Output::OmitWhenNone:
        if (f.is_none(value)) continue;
        break;
      case Output::OmitWhenEmpty:
        if (f.is_empty(value)) continue;
        break;
      case Output::Always: break;
    }
    // The nested record writes its own keys into this object, so no key is written for it and no
    // segment is added to an error's path.
    if (f.flattened) {
      f.write(w, value);
      continue;
    }
    w.key(f.key);
    try {
      f.write(w, value);
    } catch (WriteError& e) {
      // The error is caught by reference, so the bare `throw` passes on the same object with its
      // longer path.
      prefix_write_path(e, f.key);
      throw;
    }
  }
}

void write_record(JsonWriter& w, const RecordView& r, const void* value) {
  w.begin_object();
  write_record_fields(w, r, value);
  w.end_object();
}

// ---- externally tagged enumerations ---------------------------------------------------------

EnumPick begin_enum(TextReader& in, std::span<const std::string_view> names, std::span<const bool> newtype) {
  const int c = in.peek();
  if (c == '{') {
    in.begin_object({});
    const std::string_view name = in.read_string("variant identifier");
    const std::size_t index = find_name(names, name);
    if (index == kNoField) in.fail(unknown_variant_text(name, names));
    in.colon();
    EnumPick pick{index, true};
    // A variant without data is finished here, closing brace included, although `in_object` stays
    // true. The caller therefore calls `end_enum` only for variants that carry data.
    if (!newtype[index]) {
      in.read_unit("unit");
      end_enum(in, pick);
    }
    return pick;
  }
  if (c == '"') {
    const std::string_view name = in.read_string("variant identifier");
    const std::size_t index = find_name(names, name);
    if (index == kNoField) in.fail(unknown_variant_text(name, names));
    // A bare string has no room for data, so a variant that needs some is refused in this form.
    if (newtype[index]) in.fail(invalid_type_text("unit variant", "newtype variant"));
    return EnumPick{index, false};
  }
  in.fail_at_next(c < 0 ? "EOF while parsing a value" : "expected value");
}

void end_enum(TextReader& in, const EnumPick& pick) {
  // The string form opened no object, so there is nothing to close.
  if (!pick.in_object) return;
  const int c = in.peek();
  // Anything but the closing brace fails, which also refuses a second key after the variant's
  // data.
  if (c != '}') in.fail(c < 0 ? "EOF while parsing an object" : "expected value");
  in.end_object();
}

std::pair<std::size_t, const Json*> read_enum(const Json& in, std::span<const std::string_view> names,
                                              std::span<const bool> newtype) {
  if (in.is_string()) {
    const auto& name = in.get_ref<const std::string&>();
    const std::size_t index = find_name(names, name);
    if (index == kNoField) throw_read_error(unknown_variant_text(name, names));
    if (newtype[index]) throw_read_error(invalid_type_text("unit variant", "newtype variant"));
    return {index, nullptr};
  }
  if (in.is_object()) {
    if (in.size() != 1) throw_read_error(invalid_value_text("map", "map with a single key"));
    const auto it = in.begin();
    const std::size_t index = find_name(names, it.key());
    if (index == kNoField) throw_read_error(unknown_variant_text(it.key(), names));
    if (!newtype[index] && !it->is_null()) throw_read_error(invalid_type(*it, "unit"));
    // The pointer refers into `in` and lives no longer than it. A variant without data given as
    // {"Name": null} yields a pointer to that null; only the string form yields `nullptr`.
    return {index, &*it};
  }
  throw_read_error(invalid_type(in, "string or map"));
}

// ---- internally tagged enumerations ---------------------------------------------------------

namespace {

std::string tagged_expecting(const TaggedView& t) { return fmt::format("internally tagged enum {}", t.name); }

std::size_t read_tag_text(TextReader& in, const TaggedView& t) {
  const std::string_view name = in.read_string("variant identifier");
  const std::size_t index = find_name(t.tags, name);
  if (index == kNoField) in.fail(unknown_variant_text(name, t.tags));
  return index;
}

std::size_t read_tag_value(const Json& tag, const TaggedView& t) {
  if (!tag.is_string()) throw_read_error(invalid_type(tag, "variant identifier"));
  const std::size_t index = find_name(t.tags, tag.get_ref<const std::string&>());
  if (index == kNoField) throw_read_error(unknown_variant_text(tag.get_ref<const std::string&>(), t.tags));
  return index;
}

}  // namespace

void read_tagged(TextReader& in, const TaggedView& t, void* out) {
  // Two passes: the first reads the whole value and finds the tag wherever it stands; the second
  // reads the variant's keys. Errors of the second pass are placed where the first one stopped.
  const int c = in.peek_value();
  if (c == '{') {
    // Marked before the opening brace, because the second pass opens the object again from here.
    const auto start = in.mark();
    in.begin_object({});
    std::optional<std::size_t> index;
    bool first = true;
    std::string_view key;
    while (in.next_key(first, key)) {
      if (key == t.tag) {
        // A repeated tag must be caught in this pass, since the second one skips every key equal
        // to the tag.
        if (index) in.fail(duplicate_field_text(t.tag));
        in.colon();
        index = read_tag_text(in, t);
      } else {
        in.colon();
        in.skip_value();
      }
    }
    in.end_object();
    if (!index) in.fail(missing_field_text(t.tag));
    const VariantArm& arm = t.arms[*index];
    // Replaces whatever the variant held by a new alternative, whose defaults then stand for
    // absent keys. The pointer has the type that this arm's table expects.
    void* alternative = arm.emplace(out);
    if (arm.record.fields.empty()) return;  // a variant without keys ignores the others
    const auto end = in.mark();
    const auto previous = in.pin_errors_at(end.pos);
    // Inside another tagged value that has already pinned its errors, the outer place is put back,
    // so nested errors are placed where the outermost first pass stopped.
    if (previous) in.pin_errors_at(previous);
    in.rewind(start);
    read_object_text(in, arm.record, alternative, t.tag);
    in.rewind(end);
    // Gives back the pin of the enclosing read, or none, so that later errors are not placed at
    // this value.
    in.pin_errors_at(previous);
    return;
  }
  if (c == '[') {
    in.begin_array({});
    bool first = true;
    if (!in.next_element(first)) {
      in.end_array();
      in.fail(missing_field_text(t.tag));
    }
    const std::size_t index = read_tag_text(in, t);
    const auto rest = in.mark();
    std::size_t count = 0;
    // Counting advances its own copy, because `read_rest_text` starts again at `rest` and needs
    // `first` as it was there.
    bool rest_first = first;
    while (in.next_element(rest_first)) {
      in.skip_value();
      ++count;
    }
    in.end_array();
    const auto end = in.mark();
    const VariantArm& arm = t.arms[index];
    void* alternative = arm.emplace(out);
    const auto previous = in.pin_errors_at(end.pos);
    if (previous) in.pin_errors_at(previous);
    if (arm.record.fields.empty()) {
      // Unlike the object form, which ignores extra keys, the array form refuses extra values:
      // ["Environment", 1] fails with a count of 1 against "0 elements in sequence".
      if (count > 0) in.fail(invalid_length_text(count, in_sequence(0)));
    } else {
      in.rewind(rest);
      read_rest_text(in, arm.record, alternative, first, count);
      in.rewind(end);
    }
    in.pin_errors_at(previous);
    return;
  }
  in.fail_invalid_type(tagged_expecting(t));
}

void read_tagged(const Json& in, const TaggedView& t, void* out) {
  if (in.is_object()) {
    const auto tag = in.find(t.tag);
    if (tag == in.end()) throw_read_error(missing_field_text(t.tag));
    const VariantArm& arm = t.arms[read_tag_value(*tag, t)];
    void* alternative = arm.emplace(out);
    if (!arm.record.fields.empty()) read_object_value(in, arm.record, alternative, t.tag);
    return;
  }
  if (in.is_array()) {
    if (in.empty()) throw_read_error(missing_field_text(t.tag));
    const VariantArm& arm = t.arms[read_tag_value(in[0], t)];
    void* alternative = arm.emplace(out);
    if (arm.record.fields.empty()) {
      // The tag itself is not counted in the reported length.
      if (in.size() > 1) throw_read_error(invalid_length_text(in.size() - 1, in_sequence(0)));
    } else {
      // Reading starts at 1 to pass over the tag, and too long an array is reported in the same
      // way as from text.
      read_array_value(in, 1, arm.record, alternative, true);
    }
    return;
  }
  throw_read_error(invalid_type(in, tagged_expecting(t)));
}

void write_tagged(JsonWriter& w, const TaggedView& t, const void* value) {
  const std::size_t index = t.index(value);
  // A variant left without a value by an exception reports `std::variant_npos`, the largest
  // `std::size_t`, which this comparison catches before the tables are indexed.
  if (index >= t.arms.size()) throw_write_error("variant holds no value");
  w.begin_object();
  w.key(t.tag);
  w.string(t.tags[index]);
  // The variant's keys follow the tag in the same object; a `SharedConfig` without a name becomes
  // {"type":"SharedConfig","profile_name":null} in compact form.
  write_record_fields(w, t.arms[index].record, t.arms[index].get(value));
  w.end_object();
}

}  // namespace detail

// Defined here so that the serializer template in the header can raise an `AppError` without the
// header including its declaration.
void throw_unwritable(const std::string& error) { throw AppError::serialization(error); }

}  // namespace quelt::records

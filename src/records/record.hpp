#pragma once
// The record toolkit: a record is a plain struct plus one table of its keys; that one table
// drives its reader (from JSON text or from a parsed value) and its writers (compact, pretty).
//
// Declaring a record, next to the struct, in the struct's namespace (found by argument lookup):
//
//   struct UrlSource {
//     std::uint8_t max_attempts = 3;              // a default is the member's initializer
//     std::uint64_t max_bytes = 0;
//     std::optional<std::string> sha256;
//     friend bool operator==(const UrlSource&, const UrlSource&) = default;
//   };
//   constexpr auto record_layout(std::type_identity<UrlSource>) {
//     return record<UrlSource>("UrlSource",                      // "struct UrlSource" in errors
//         field<&UrlSource::max_attempts>("max_attempts").defaulted(),
//         field<&UrlSource::max_bytes>("max_bytes"),
//         field<&UrlSource::sha256>("sha256"));
//   }
//
// Keys are read and written in table order. On read a key is required unless its member is a
// `std::optional` (absent or null: none; in the array form it must be present) or it is marked
// `.defaulted()` (absent: the member's initializer, in both forms). On write every key is
// written, none as null, unless marked `.omit_when_none()`, `.omit_when_empty()` or
// `.read_only()`; `.write_only()` keys are never read; `flatten<&T::m>()` writes a nested
// record's keys into this object. `record<T>(...).strict()` refuses unknown keys.
//
// Plain enumerations (string of the variant name; enumerators numbered 0, 1, ... in order):
//   constexpr auto enum_names(std::type_identity<TransferType>) {
//     return std::to_array<std::string_view>({"Upload", "Download"});
//   }
// Internally tagged enumerations are a `std::variant` of records (or of empty structs for
// variants without keys), declared with their type name, tag key and tag names in order:
//   constexpr auto tagged_layout(std::type_identity<UpdatePhase>) {
//     return tagged<UpdatePhase>("UpdatePhase", "state", {"idle", "checking", ...});
//   }
// and each alternative with keys as `variant_record<Downloading>("UpdatePhase::Downloading", ...)`.
//
// Using records:
//   read_text<T>(text)      std::expected<T, std::string>; errors end " at line L column C"
//   read_value<T>(json)     the same from a parsed value (a command argument), no position
//   write_compact(value)    std::expected<std::string, std::string>
//   write_pretty(value)     two-space indentation, no line feed at the end
//   nlohmann::ordered_json(record)  also works (keys in table order); exact float bytes only
//                           come from write_compact
// Any other type with a `Codec<T>` specialisation (read from TextReader and from Json, write to
// JsonWriter) takes part the same way: a hand-written codec reads with the TextReader calls of
// json_text.hpp (peek_value, read_string, begin_object/next_key/colon/end_object, mark/rewind
// for trying alternatives), fails with `in.fail(text)` (text input) or `throw_read_error(text)`
// (parsed input), and uses the error texts of json_text.hpp. RFC 3339 times: time_text.hpp.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/json_text.hpp"

namespace quelt::records {

/// Reads and writes one type. Specialisations give
///   static void read(TextReader&, T& out);   // `out` is default-constructed; throws ReadError
///   static void read(const Json&, T& out);   // the same rules; errors without position
///   static void write(JsonWriter&, const T&);  // throws WriteError
template <class T>
struct Codec;

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
inline constexpr bool is_optional_v = is_optional<T>::value;

/// Adds `segment` (a key, or "[i]") in front of the place a write error names.
void prefix_write_path(WriteError& error, std::string_view segment);

// ---- scalars --------------------------------------------------------------------------------

/// The name of an integer type in errors: "u8" ... "i64".
template <class I>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

/// Checks a read number against an integer type; answers the error text, or nothing with `out` set.
template <class I>
std::optional<std::string> number_to_integer(const Number& n, I& out) {
  constexpr auto name = integer_name<I>();
  switch (n.kind) {
    case Number::Kind::Unsigned:
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
        return invalid_value_text(found_unsigned(n.u), name);
      }
      out = static_cast<I>(n.u);
      return std::nullopt;
    case Number::Kind::Signed:
      if constexpr (std::is_unsigned_v<I>) {
        if (n.i < 0) return invalid_value_text(found_signed(n.i), name);
        if (static_cast<std::uint64_t>(n.i) > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
          return invalid_value_text(found_signed(n.i), name);
        }
      } else {
        if (n.i < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
            n.i > static_cast<std::int64_t>(std::numeric_limits<I>::max())) {
          return invalid_value_text(found_signed(n.i), name);
        }
      }
      out = static_cast<I>(n.i);
      return std::nullopt;
    case Number::Kind::Float: break;
  }
  return invalid_type_text(found_float(n.f), name);
}

/// A parsed value as a read number, or nothing when it is no number.
std::optional<Number> number_of(const Json& value);

template <>
struct Codec<bool> {
  static constexpr std::string_view expected = "a boolean";
  static void read(TextReader& in, bool& out) { out = in.read_bool(expected); }
  static void read(const Json& in, bool& out) {
    if (!in.is_boolean()) throw_read_error(invalid_type(in, expected));
    out = in.get<bool>();
  }
  static void write(JsonWriter& w, bool value) { w.boolean(value); }
};

template <>
struct Codec<std::string> {
  static constexpr std::string_view expected = "a string";
  static void read(TextReader& in, std::string& out) { out = in.read_string(expected); }
  static void read(const Json& in, std::string& out) {
    if (!in.is_string()) throw_read_error(invalid_type(in, expected));
    out = in.get_ref<const std::string&>();
  }
  static void write(JsonWriter& w, const std::string& value) { w.string(value); }
};

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
struct Codec<I> {
  static constexpr std::string_view expected = integer_name<I>();
  static void read(TextReader& in, I& out) {
    if (auto error = number_to_integer(in.read_number(expected), out)) in.fail(*error);
  }
  static void read(const Json& in, I& out) {
    const auto n = number_of(in);
    if (!n) throw_read_error(invalid_type(in, expected));
    if (auto error = number_to_integer(*n, out)) throw_read_error(std::move(*error));
  }
  static void write(JsonWriter& w, I value) {
    if constexpr (std::is_signed_v<I>) {
      w.signed_integer(value);
    } else {
      w.unsigned_integer(value);
    }
  }
};

/// Any JSON number, integer or not.
template <>
struct Codec<double> {
  static constexpr std::string_view expected = "f64";
  static void read(TextReader& in, double& out);
  static void read(const Json& in, double& out);
  static void write(JsonWriter& w, double value) { w.floating(value); }
};

/// Any JSON value, kept as it is.
template <>
struct Codec<Json> {
  static constexpr std::string_view expected = "any valid JSON value";
  static void read(TextReader& in, Json& out) { out = in.read_json(); }
  static void read(const Json& in, Json& out) { out = in; }
  static void write(JsonWriter& w, const Json& value) { w.json(value); }
};

/// A path as UTF-8 text; writing a path that is not UTF-8 fails.
template <>
struct Codec<std::filesystem::path> {
  static constexpr std::string_view expected = "path string";
  static void read(TextReader& in, std::filesystem::path& out);
  static void read(const Json& in, std::filesystem::path& out);
  static void write(JsonWriter& w, const std::filesystem::path& value);
};

/// Null is none; any other value is read as the inner type.
template <class T>
struct Codec<std::optional<T>> {
  static void read(TextReader& in, std::optional<T>& out) {
    if (in.read_null_if_next()) {
      out.reset();
      return;
    }
    Codec<T>::read(in, out.emplace());
  }
  static void read(const Json& in, std::optional<T>& out) {
    if (in.is_null()) {
      out.reset();
      return;
    }
    Codec<T>::read(in, out.emplace());
  }
  static void write(JsonWriter& w, const std::optional<T>& value) {
    if (value) {
      Codec<T>::write(w, *value);
    } else {
      w.null();
    }
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static constexpr std::string_view expected = "a sequence";
  static void read(TextReader& in, std::vector<T>& out) {
    in.begin_array(expected);
    bool first = true;
    while (in.next_element(first)) {
      if constexpr (std::is_same_v<T, bool>) {
        bool item = false;
        Codec<bool>::read(in, item);
        out.push_back(item);
      } else {
        Codec<T>::read(in, out.emplace_back());
      }
    }
    in.end_array();
  }
  static void read(const Json& in, std::vector<T>& out) {
    if (!in.is_array()) throw_read_error(invalid_type(in, expected));
    out.reserve(in.size());
    for (const auto& element : in) {
      T item{};
      Codec<T>::read(element, item);
      out.push_back(std::move(item));
    }
  }
  static void write(JsonWriter& w, const std::vector<T>& value) {
    w.begin_array();
    for (std::size_t i = 0; i < value.size(); ++i) {
      try {
        Codec<T>::write(w, value[i]);
      } catch (WriteError& e) {
        prefix_write_path(e, "[" + std::to_string(i) + "]");
        throw;
      }
    }
    w.end_array();
  }
};

/// A JSON object of text keys; a key given twice keeps its last value. Written in key order.
template <class T>
struct Codec<std::map<std::string, T>> {
  static constexpr std::string_view expected = "a map";
  static void read(TextReader& in, std::map<std::string, T>& out) {
    in.begin_object(expected);
    bool first = true;
    std::string_view key;
    while (in.next_key(first, key)) {
      std::string name(key);
      in.colon();
      T item{};
      Codec<T>::read(in, item);
      out.insert_or_assign(std::move(name), std::move(item));
    }
    in.end_object();
  }
  static void read(const Json& in, std::map<std::string, T>& out) {
    if (!in.is_object()) throw_read_error(invalid_type(in, expected));
    for (const auto& [name, element] : in.items()) {
      T item{};
      Codec<T>::read(element, item);
      out.insert_or_assign(name, std::move(item));
    }
  }
  static void write(JsonWriter& w, const std::map<std::string, T>& value) {
    w.begin_object();
    for (const auto& [name, item] : value) {
      w.key(name);
      try {
        Codec<T>::write(w, item);
      } catch (WriteError& e) {
        prefix_write_path(e, name);
        throw;
      }
    }
    w.end_object();
  }
};

// ---- record tables --------------------------------------------------------------------------

/// What a key that is not in the input reads as.
enum class Absent : std::uint8_t { Fails, IsNone, IsDefault };
/// When a key is written.
enum class Output : std::uint8_t { Always, OmitWhenNone, OmitWhenEmpty, Never };
/// How a record is named in errors: "struct X" or "struct variant E::V".
enum class RecordKind : std::uint8_t { Struct, StructVariant };

/// One key of a record, with the member's reader and writer erased behind plain functions.
struct FieldSpec {
  std::string_view key;
  Absent absent = Absent::Fails;
  Output output = Output::Always;
  bool readable = true;
  bool flattened = false;
  bool optional = false;   // the member is a std::optional
  bool has_empty = false;  // the member has empty()
  void (*read_text)(TextReader&, void*) = nullptr;
  void (*read_value)(const Json&, void*) = nullptr;
  void (*write)(JsonWriter&, const void*) = nullptr;
  bool (*is_none)(const void*) = nullptr;   // set for optional members
  bool (*is_empty)(const void*) = nullptr;  // set for members with `empty()`
};

/// A field of record type C, as made by `field` and refined by the modifiers.
template <class C>
struct Field {
  FieldSpec spec;

  /// Absent (in the object or beyond the end of the array form) reads as the member's initial value.
  constexpr Field defaulted() const {
    Field f = *this;
    f.spec.absent = Absent::IsDefault;
    return f;
  }
  /// Left out of the output when the optional member holds none.
  constexpr Field omit_when_none() const {
    if (!spec.optional) throw "omit_when_none() needs a std::optional member";
    Field f = *this;
    f.spec.output = Output::OmitWhenNone;
    return f;
  }
  /// Left out of the output when the member is empty.
  constexpr Field omit_when_empty() const {
    if (!spec.has_empty) throw "omit_when_empty() needs a member with empty()";
    Field f = *this;
    f.spec.output = Output::OmitWhenEmpty;
    return f;
  }
  /// Read but never written.
  constexpr Field read_only() const {
    Field f = *this;
    f.spec.output = Output::Never;
    return f;
  }
  /// Written but never read (and not part of the array form).
  constexpr Field write_only() const {
    Field f = *this;
    f.spec.readable = false;
    return f;
  }
};

template <class M>
struct member_traits;
template <class C, class V>
struct member_traits<V C::*> {
  using Class = C;
  using Value = V;
};

/// The key `key` held by the member `Member` (`&Record::member`).
template <auto Member>
constexpr auto field(std::string_view key) {
  using C = typename member_traits<decltype(Member)>::Class;
  using V = typename member_traits<decltype(Member)>::Value;
  FieldSpec s;
  s.key = key;
  s.absent = is_optional_v<V> ? Absent::IsNone : Absent::Fails;
  s.read_text = [](TextReader& in, void* obj) { Codec<V>::read(in, static_cast<C*>(obj)->*Member); };
  s.read_value = [](const Json& in, void* obj) { Codec<V>::read(in, static_cast<C*>(obj)->*Member); };
  s.write = [](JsonWriter& w, const void* obj) { Codec<V>::write(w, static_cast<const C*>(obj)->*Member); };
  if constexpr (is_optional_v<V>) {
    s.optional = true;
    s.is_none = [](const void* obj) { return !(static_cast<const C*>(obj)->*Member).has_value(); };
  }
  if constexpr (requires(const V& v) { v.empty(); }) {
    s.has_empty = true;
    s.is_empty = [](const void* obj) { return (static_cast<const C*>(obj)->*Member).empty(); };
  }
  return Field<C>{s};
}

/// A record's read-time view: name, kind, strictness and its keys in order.
struct RecordView {
  std::string_view name;
  RecordKind kind = RecordKind::Struct;
  bool strict = false;
  std::span<const FieldSpec> fields;
};

template <std::size_t N>
struct RecordLayout {
  std::string_view name;
  RecordKind kind = RecordKind::Struct;
  bool strict_keys = false;
  std::array<FieldSpec, N> fields{};

  /// Keys that the record does not name are refused ("unknown field").
  constexpr RecordLayout strict() const {
    RecordLayout r = *this;
    r.strict_keys = true;
    return r;
  }
  /// Whether every member can be read back (no flattened keys).
  constexpr bool readable() const {
    for (const auto& f : fields) {
      if (f.flattened) return false;
    }
    return true;
  }
  constexpr RecordView view() const { return RecordView{name, kind, strict_keys, fields}; }
};

/// The key table of record T, named `name` in errors ("struct {name}").
template <class T, class... C>
constexpr auto record(std::string_view name, Field<C>... fields) {
  static_assert((std::is_same_v<C, T> && ...), "every field must be a member of the record");
  static_assert(sizeof...(C) <= 64, "a record has at most 64 keys");
  return RecordLayout<sizeof...(C)>{name, RecordKind::Struct, false, {fields.spec...}};
}

/// The key table of a variant of an internally tagged enumeration ("struct variant {name}").
template <class T, class... C>
constexpr auto variant_record(std::string_view name, Field<C>... fields) {
  auto r = record<T>(name, fields...);
  r.kind = RecordKind::StructVariant;
  return r;
}

/// Declared by argument lookup; no type is a record without its own `record_layout`.
void record_layout() = delete;
void enum_names() = delete;
void tagged_layout() = delete;

template <class T>
concept Record = requires { record_layout(std::type_identity<T>{}); };

template <Record T>
inline constexpr auto layout_v = record_layout(std::type_identity<T>{});

namespace detail {

void read_record(TextReader& in, const RecordView& r, void* out);
void read_record(const Json& in, const RecordView& r, void* out);
void write_record(JsonWriter& w, const RecordView& r, const void* value);
void write_record_fields(JsonWriter& w, const RecordView& r, const void* value);

}  // namespace detail

/// Writes the nested record's keys into the object being written (write-only).
template <auto Member>
constexpr auto flatten() {
  using C = typename member_traits<decltype(Member)>::Class;
  using V = typename member_traits<decltype(Member)>::Value;
  static_assert(Record<V>, "only a record can be flattened");
  FieldSpec s;
  s.key = layout_v<V>.name;
  s.readable = false;
  s.flattened = true;
  s.write = [](JsonWriter& w, const void* obj) {
    detail::write_record_fields(w, layout_v<V>.view(), &(static_cast<const C*>(obj)->*Member));
  };
  return Field<C>{s};
}

// A nested record is read into a fresh value: a member whose own default differs from the
// nested record's (a retention defaulted as a whole to other counts) must not leak into the
// keys that the input leaves out.
template <Record T>
struct Codec<T> {
  static void read(TextReader& in, T& out) {
    static_assert(layout_v<T>.readable(), "a record with flattened keys cannot be read");
    out = T{};
    detail::read_record(in, layout_v<T>.view(), &out);
  }
  static void read(const Json& in, T& out) {
    static_assert(layout_v<T>.readable(), "a record with flattened keys cannot be read");
    out = T{};
    detail::read_record(in, layout_v<T>.view(), &out);
  }
  static void write(JsonWriter& w, const T& value) { detail::write_record(w, layout_v<T>.view(), &value); }
};

// ---- enumerations -----------------------------------------------------------------------------

namespace detail {

/// Reads an externally tagged enumeration value: the variant name as a string, or an object
/// with the name as its only key (and null as its value for a variant without data). Answers
/// the variant's index; for a variant that carries data (`newtype[i]`) the reader stands before
/// that data and `end_enum` must follow it.
struct EnumPick {
  std::size_t index;
  bool in_object;
};
EnumPick begin_enum(TextReader& in, std::span<const std::string_view> names, std::span<const bool> newtype);
void end_enum(TextReader& in, const EnumPick& pick);
/// The same from a parsed value: the index, and the data of a variant that carries some.
std::pair<std::size_t, const Json*> read_enum(const Json& in, std::span<const std::string_view> names,
                                              std::span<const bool> newtype);

}  // namespace detail

template <class E>
concept PlainEnum = std::is_enum_v<E> && requires { enum_names(std::type_identity<E>{}); };

template <PlainEnum E>
inline constexpr auto enum_names_v = enum_names(std::type_identity<E>{});

/// A plain enumeration: the variant's name as a string (or {"Name": null} on read).
template <PlainEnum E>
struct Codec<E> {
  static constexpr std::array<bool, enum_names_v<E>.size()> kNoData{};
  static void read(TextReader& in, E& out) {
    const auto pick = detail::begin_enum(in, enum_names_v<E>, kNoData);
    out = static_cast<E>(pick.index);
  }
  static void read(const Json& in, E& out) {
    out = static_cast<E>(detail::read_enum(in, enum_names_v<E>, kNoData).first);
  }
  static void write(JsonWriter& w, E value) {
    const auto index = static_cast<std::size_t>(value);
    if (index >= enum_names_v<E>.size()) throw_write_error("enumeration value out of range");
    w.string(enum_names_v<E>[index]);
  }
};

/// The name of a plain enumeration value.
template <PlainEnum E>
constexpr std::string_view enum_name(E value) {
  const auto index = static_cast<std::size_t>(value);
  return index < enum_names_v<E>.size() ? enum_names_v<E>[index] : std::string_view{};
}

/// One alternative of an internally tagged enumeration.
struct VariantArm {
  RecordView record;  // no keys for a variant without data
  void* (*emplace)(void* variant) = nullptr;
  const void* (*get)(const void* variant) = nullptr;
};

struct TaggedView {
  std::string_view name;
  std::string_view tag;
  std::span<const std::string_view> tags;
  std::span<const VariantArm> arms;
  std::size_t (*index)(const void* variant) = nullptr;
};

template <class V>
struct TaggedLayout {
  static constexpr std::size_t N = std::variant_size_v<V>;
  std::string_view name;
  std::string_view tag;
  std::array<std::string_view, N> tags{};
  std::array<VariantArm, N> arms{};

  constexpr TaggedView view() const {
    return TaggedView{name, tag, tags, arms, [](const void* v) { return static_cast<const V*>(v)->index(); }};
  }
};

namespace detail {

template <class V, std::size_t I>
constexpr VariantArm make_arm() {
  using A = std::variant_alternative_t<I, V>;
  VariantArm arm;
  if constexpr (Record<A>) {
    arm.record = layout_v<A>.view();
  } else {
    static_assert(std::is_empty_v<A>, "a variant with keys needs a record_layout");
  }
  arm.emplace = [](void* v) -> void* { return &static_cast<V*>(v)->template emplace<I>(); };
  arm.get = [](const void* v) -> const void* { return &std::get<I>(*static_cast<const V*>(v)); };
  return arm;
}

template <class V, std::size_t... I>
constexpr std::array<VariantArm, sizeof...(I)> make_arms(std::index_sequence<I...>) {
  return {make_arm<V, I>()...};
}

void read_tagged(TextReader& in, const TaggedView& t, void* out);
void read_tagged(const Json& in, const TaggedView& t, void* out);
void write_tagged(JsonWriter& w, const TaggedView& t, const void* value);

}  // namespace detail

/// The table of an internally tagged enumeration `V` (a std::variant): its type name, the tag
/// key and the tag of each alternative in the variant's order.
template <class V>
constexpr TaggedLayout<V> tagged(std::string_view name, std::string_view tag,
                                 std::array<std::string_view, std::variant_size_v<V>> tags) {
  return TaggedLayout<V>{name, tag, tags, detail::make_arms<V>(std::make_index_sequence<std::variant_size_v<V>>{})};
}

template <class V>
concept TaggedEnum = requires { tagged_layout(std::type_identity<V>{}); };

template <TaggedEnum V>
inline constexpr auto tagged_v = tagged_layout(std::type_identity<V>{});

template <TaggedEnum V>
struct Codec<V> {
  static void read(TextReader& in, V& out) { detail::read_tagged(in, tagged_v<V>.view(), &out); }
  static void read(const Json& in, V& out) { detail::read_tagged(in, tagged_v<V>.view(), &out); }
  static void write(JsonWriter& w, const V& value) { detail::write_tagged(w, tagged_v<V>.view(), &value); }
};

// ---- reading and writing whole values -------------------------------------------------------

/// Reads one T from JSON text holding exactly one value (whitespace around it allowed).
template <class T>
std::expected<T, std::string> read_text(std::string_view text) {
  TextReader in(text);
  T out{};
  try {
    Codec<T>::read(in, out);
    in.finish();
  } catch (ReadError& e) {
    return std::unexpected(std::move(e.message));
  }
  return out;
}

/// Reads one T from a parsed value (a command argument); errors carry no position.
template <class T>
std::expected<T, std::string> read_value(const Json& value) {
  T out{};
  try {
    Codec<T>::read(value, out);
  } catch (ReadError& e) {
    return std::unexpected(std::move(e.message));
  }
  return out;
}

/// Writes `value` into a writer that may already hold the start of an enclosing value.
template <class T>
void write_value(JsonWriter& w, const T& value) {
  Codec<T>::write(w, value);
}

/// The JSON text of `value` in the given style, or the writer's error.
template <class T>
std::expected<std::string, std::string> write_text(const T& value, JsonWriter::Style style) {
  JsonWriter w(style);
  try {
    Codec<T>::write(w, value);
  } catch (WriteError& e) {
    return std::unexpected(e.text());
  }
  return w.take();
}

/// Compact text: no whitespace anywhere.
template <class T>
std::expected<std::string, std::string> write_compact(const T& value) {
  return write_text(value, JsonWriter::Style::Compact);
}

/// Pretty text: two spaces per level, no line feed after the last character.
template <class T>
std::expected<std::string, std::string> write_pretty(const T& value) {
  return write_text(value, JsonWriter::Style::Pretty);
}

/// Whether T has a JSON form through the toolkit.
template <class T>
concept Writable = requires(JsonWriter& w, const T& v) { Codec<T>::write(w, v); };

/// Throws `AppError` (serialization) for a value that cannot be written.
[[noreturn]] void throw_unwritable(const std::string& error);

}  // namespace quelt::records

/// Lets nlohmann::json and ordered_json hold records and tagged enumerations, keys in table
/// order in an ordered_json. Throws `AppError` (serialization) when the value cannot be written.
/// The exact bytes of the writers (float forms) come only from `write_compact`.
template <class T>
  requires(quelt::records::Record<T> || quelt::records::TaggedEnum<T>)
struct nlohmann::adl_serializer<T, void> {
  template <class BasicJson>
  static void to_json(BasicJson& j, const T& value) {
    auto text = quelt::records::write_compact(value);
    if (!text) quelt::records::throw_unwritable(text.error());
    j = BasicJson::parse(*text);
  }
};

#pragma once
// The protobuf wire format (proto3 rules) of the collector's messages: a message is a plain
// struct plus one `message_layout` table of its fields (number, name, kind), found by
// argument-dependent lookup, from which `encode` and `decode` are made. Only the kinds the
// collector's messages use exist: strings, bytes, uint64, uint32, bool, repeated strings, and
// nested messages (optional or repeated).
//
// Encoding writes a field only when it differs from its default (an optional message whenever it
// is present), in ascending field number, each element of a repeated field as its own entry.
// Decoding is strict where a reader must be: a known field with another wire type, a string
// that is not UTF-8, a key or varint out of range, a length past the end and nesting deeper than
// `kMaxDepth` (messages and groups alike) fail, with the message and field names of the path in
// the error. Unknown fields are skipped by their wire type. A scalar that occurs again takes the
// last value, a repeated field appends, an optional message merges.
//
// A codec of our own rather than libprotobuf, whose parser keeps a known field of another wire
// type as an unknown one and reports no path of message and field names.
//
// No state, no locks, no threads: every function works on the caller's buffers.
//
//   struct Limits { std::uint32_t cpu_percent = 0; ... };
//   constexpr auto message_layout(std::type_identity<Limits>) {
//     return message<Limits>("Limits", uint32_field<&Limits::cpu_percent>(1, "cpu_percent"), ...);
//   }

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace quelt::collector::wire {

/// The wire types of the protobuf format; 6 and 7 do not exist.
enum class WireType : std::uint8_t {
  Varint = 0,
  Fixed64 = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  Fixed32 = 5,
};

/// How deep messages and groups may nest below the message being decoded.
inline constexpr std::size_t kMaxDepth = 100;
/// The largest key (field number and wire type together) a field may have: keys are 32 bits.
inline constexpr std::uint64_t kMaxKey = 0xFFFF'FFFF;
/// What every decode failure's text begins with.
inline constexpr std::string_view kDecodeFailurePrefix = "failed to decode Protobuf message: ";

/// A failed decode: what went wrong, and where (message and field names, innermost first).
class DecodeError {
 public:
  explicit DecodeError(std::string description) : description_(std::move(description)) {}

  /// Adds the field through which the failing part was reached (called from the inside out).
  void push(std::string_view message, std::string_view field) { path_.emplace_back(message, field); }

  [[nodiscard]] const std::string& description() const noexcept { return description_; }
  /// Each step as (message, field), innermost first.
  [[nodiscard]] const std::vector<std::pair<std::string_view, std::string_view>>& path() const noexcept {
    return path_;
  }
  /// "failed to decode Protobuf message: Disk.partitions: HostInfo.disks: {description}".
  [[nodiscard]] std::string display() const;

  friend bool operator==(const DecodeError&, const DecodeError&) = default;

 private:
  std::string description_;
  std::vector<std::pair<std::string_view, std::string_view>> path_;
};

/// The name of a wire type as decode errors show it ("Varint", "LengthDelimited", ...).
std::string_view wire_type_name(WireType type) noexcept;

// ---- low-level writing and reading -----------------------------------------------------------

/// Appends `value` as a base-128 varint.
void put_varint(std::string& out, std::uint64_t value);
/// Appends the key of field `number` with `type`.
void put_key(std::string& out, std::uint32_t number, WireType type);

/// A field's key as read.
struct Key {
  std::uint32_t number = 0;
  WireType type = WireType::Varint;
};

/// Reads one message's bytes from the front.
class Reader {
 public:
  explicit Reader(std::string_view bytes) noexcept : rest_(bytes) {}

  [[nodiscard]] bool at_end() const noexcept { return rest_.empty(); }
  /// A varint of at most 10 bytes whose value fits 64 bits.
  std::expected<std::uint64_t, DecodeError> varint();
  /// A key: at most 32 bits, a wire type from 0 to 5, a field number above 0.
  std::expected<Key, DecodeError> key();
  /// The content of a length-delimited field (a view into the message's bytes).
  std::expected<std::string_view, DecodeError> length_delimited();
  /// Passes over the value of an unknown field of `type`; `depth` is the depth of the message
  /// or group that holds it (a group nested in it counts one more).
  std::expected<void, DecodeError> skip(Key key, std::size_t depth);

 private:
  std::expected<void, DecodeError> skip_bytes(std::size_t count);
  std::string_view rest_;
};

// ---- the layout of a message -----------------------------------------------------------------

enum class FieldKind : std::uint8_t {
  String,
  Bytes,
  Uint64,
  Uint32,
  Bool,
  RepeatedString,
  OptionalMessage,
  RepeatedMessage,
};

/// The wire type a field kind is written with.
constexpr WireType wire_type_of(FieldKind kind) noexcept {
  switch (kind) {
    case FieldKind::Uint64:
    case FieldKind::Uint32:
    case FieldKind::Bool:
      return WireType::Varint;
    default:
      return WireType::LengthDelimited;
  }
}

/// One field of a layout: its member, kind, number and name.
template <FieldKind K, auto Member>
struct Field {
  static constexpr FieldKind kind = K;
  static constexpr auto member = Member;
  std::uint32_t number;
  std::string_view name;
};

template <auto M>
constexpr Field<FieldKind::String, M> string_field(std::uint32_t number, std::string_view name) {
  return {number, name};
}
template <auto M>
constexpr Field<FieldKind::Bytes, M> bytes_field(std::uint32_t number, std::string_view name) {
  return {number, name};
}
template <auto M>
constexpr Field<FieldKind::Uint64, M> uint64_field(std::uint32_t number, std::string_view name) {
  return {number, name};
}
template <auto M>
constexpr Field<FieldKind::Uint32, M> uint32_field(std::uint32_t number, std::string_view name) {
  return {number, name};
}
template <auto M>
constexpr Field<FieldKind::Bool, M> bool_field(std::uint32_t number, std::string_view name) {
  return {number, name};
}
template <auto M>
constexpr Field<FieldKind::RepeatedString, M> repeated_string_field(std::uint32_t number, std::string_view name) {
  return {number, name};
}
template <auto M>
constexpr Field<FieldKind::OptionalMessage, M> message_field(std::uint32_t number, std::string_view name) {
  return {number, name};
}
template <auto M>
constexpr Field<FieldKind::RepeatedMessage, M> repeated_message_field(std::uint32_t number, std::string_view name) {
  return {number, name};
}

/// The layout of message `T`: its name and its fields in ascending number.
template <class T, class... Fields>
struct MessageLayout {
  std::string_view name;
  std::tuple<Fields...> fields;
};

template <class T, class... Fields>
consteval MessageLayout<T, Fields...> message(std::string_view name, Fields... fields) {
  // Encoding walks the table in order, and the wire format wants ascending numbers.
  std::uint32_t previous = 0;
  for (const std::uint32_t number : {0u, fields.number...}) {
    if (number != 0 && number <= previous) throw "field numbers must ascend";
    if (number != 0) previous = number;
  }
  return {name, std::tuple<Fields...>(fields...)};
}

template <class T>
constexpr auto layout_of() {
  return message_layout(std::type_identity<T>{});
}

/// A type that has a message layout.
template <class T>
concept WireMessage = requires {
  message_layout(std::type_identity<T>{});
};

// ---- encoding --------------------------------------------------------------------------------

namespace detail {

template <class M>
void write_message(std::string& out, const M& value);

inline void put_delimited(std::string& out, std::uint32_t number, std::string_view bytes) {
  put_key(out, number, WireType::LengthDelimited);
  put_varint(out, bytes.size());
  out.append(bytes);
}

// Nested messages are small (disk data travels in `DiskChunk`, which nests nothing), so each is
// written apart and then copied in behind its length.
template <class M>
void put_nested(std::string& out, std::uint32_t number, const M& value) {
  std::string nested;
  write_message(nested, value);
  put_delimited(out, number, nested);
}

template <class F, class T>
void write_field(std::string& out, const F& field, const T& value) {
  const auto& member = value.*F::member;
  if constexpr (F::kind == FieldKind::String || F::kind == FieldKind::Bytes) {
    if (!member.empty()) put_delimited(out, field.number, member);
  } else if constexpr (F::kind == FieldKind::Uint64 || F::kind == FieldKind::Uint32) {
    if (member != 0) {
      put_key(out, field.number, WireType::Varint);
      put_varint(out, member);
    }
  } else if constexpr (F::kind == FieldKind::Bool) {
    if (member) {
      put_key(out, field.number, WireType::Varint);
      put_varint(out, 1);
    }
  } else if constexpr (F::kind == FieldKind::RepeatedString) {
    for (const auto& element : member) put_delimited(out, field.number, element);
  } else if constexpr (F::kind == FieldKind::OptionalMessage) {
    if (member) put_nested(out, field.number, *member);
  } else {
    for (const auto& element : member) put_nested(out, field.number, element);
  }
}

template <class M>
void write_message(std::string& out, const M& value) {
  static constexpr auto layout = layout_of<M>();
  std::apply([&](const auto&... fields) { (write_field(out, fields, value), ...); }, layout.fields);
}

}  // namespace detail

/// The bytes of `value` in the wire format.
template <WireMessage M>
std::string encode(const M& value) {
  std::string out;
  detail::write_message(out, value);
  return out;
}

// ---- decoding --------------------------------------------------------------------------------

namespace detail {

/// "invalid string value: data is not UTF-8 encoded" unless the bytes are UTF-8.
std::expected<void, DecodeError> check_utf8(std::string_view bytes);
/// "invalid wire type: {actual} (expected {expected})".
DecodeError wire_type_mismatch(WireType actual, WireType expected);
/// "recursion limit reached".
DecodeError depth_exceeded();
/// "unexpected end group tag".
DecodeError stray_end_group();

template <class M>
std::expected<void, DecodeError> merge_message(M& value, std::string_view bytes, std::size_t depth);

template <class M>
std::expected<void, DecodeError> merge_nested(M& value, Reader& reader, std::size_t depth) {
  if (depth + 1 > kMaxDepth) return std::unexpected(depth_exceeded());
  auto bytes = reader.length_delimited();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return merge_message(value, *bytes, depth + 1);
}

template <class F, class T>
std::expected<void, DecodeError> merge_field_value(const F&, T& value, Reader& reader, std::size_t depth) {
  auto& member = value.*F::member;
  if constexpr (F::kind == FieldKind::Uint64 || F::kind == FieldKind::Uint32 || F::kind == FieldKind::Bool) {
    auto number = reader.varint();
    if (!number) return std::unexpected(std::move(number.error()));
    if constexpr (F::kind == FieldKind::Bool) {
      member = *number != 0;
    } else {
      // A uint32 takes the low 32 bits of a longer varint, as every protobuf reader does.
      member = static_cast<std::remove_cvref_t<decltype(member)>>(*number);
    }
    return {};
  } else if constexpr (F::kind == FieldKind::String || F::kind == FieldKind::Bytes ||
                       F::kind == FieldKind::RepeatedString) {
    auto bytes = reader.length_delimited();
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if constexpr (F::kind != FieldKind::Bytes) {
      if (auto checked = check_utf8(*bytes); !checked) return checked;
    }
    if constexpr (F::kind == FieldKind::RepeatedString) {
      member.emplace_back(*bytes);
    } else {
      member.assign(*bytes);
    }
    return {};
  } else if constexpr (F::kind == FieldKind::OptionalMessage) {
    if (!member) member.emplace();
    return merge_nested(*member, reader, depth);
  } else {
    auto& element = member.emplace_back();
    return merge_nested(element, reader, depth);
  }
}

template <class M, class F>
std::expected<void, DecodeError> merge_field(const F& field, M& value, Key key, Reader& reader, std::size_t depth) {
  static constexpr auto layout = layout_of<M>();
  auto merged =
      key.type == wire_type_of(F::kind)
          ? merge_field_value(field, value, reader, depth)
          : std::expected<void, DecodeError>(std::unexpect, wire_type_mismatch(key.type, wire_type_of(F::kind)));
  if (!merged) merged.error().push(layout.name, field.name);
  return merged;
}

template <class M>
std::expected<void, DecodeError> merge_message(M& value, std::string_view bytes, std::size_t depth) {
  static constexpr auto layout = layout_of<M>();
  Reader reader(bytes);
  while (!reader.at_end()) {
    auto key = reader.key();
    if (!key) return std::unexpected(std::move(key.error()));
    std::optional<std::expected<void, DecodeError>> merged;
    std::apply(
        [&](const auto&... fields) {
          ((!merged && fields.number == key->number ? (merged = merge_field(fields, value, *key, reader, depth), 0)
                                                    : 0),
           ...);
        },
        layout.fields);
    if (!merged) {
      merged = key->type == WireType::EndGroup ? std::expected<void, DecodeError>(std::unexpect, stray_end_group())
                                               : reader.skip(*key, depth);
    }
    if (!*merged) return std::move(*merged);
  }
  return {};
}

}  // namespace detail

/// The message that `bytes` encode.
template <WireMessage M>
std::expected<M, DecodeError> decode(std::string_view bytes) {
  M value{};
  if (auto merged = detail::merge_message(value, bytes, 0); !merged) return std::unexpected(std::move(merged.error()));
  return value;
}

}  // namespace quelt::collector::wire

/*
 * Implements the primitives under the header's `encode` and `decode` templates: varints, keys,
 * length-delimited content and the skipping of unknown fields. `Reader` shortens its view from the
 * front as it reads, and its other reads build on `varint`. Failures come back as `DecodeError`
 * values, to which `merge_field` adds names on the way out.
 */
#include "collector/wire.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace quelt::collector::wire {
namespace {

// At 7 bits a byte, nine bytes carry 63 bits, so a 64-bit value can need a tenth.
constexpr std::size_t kMaxVarintBytes = 10;
constexpr std::size_t kFixed64Bytes = 8;
constexpr std::size_t kFixed32Bytes = 4;
constexpr std::uint64_t kHighestWireType = 5;

DecodeError truncated() { return DecodeError("buffer underflow"); }

}  // namespace

std::string DecodeError::display() const {
  std::string text(kDecodeFailurePrefix);
  for (const auto& [message, field] : path_) text += fmt::format("{}.{}: ", message, field);
  text += description_;
  return text;
}

std::string_view wire_type_name(WireType type) noexcept {
  switch (type) {
    case WireType::Varint:
      return "Varint";
    case WireType::Fixed64:
      return "SixtyFourBit";
    case WireType::LengthDelimited:
      return "LengthDelimited";
    case WireType::StartGroup:
      return "StartGroup";
    case WireType::EndGroup:
      return "EndGroup";
    case WireType::Fixed32:
      return "ThirtyTwoBit";
  }
  return "Unknown";
}

// Low 7 bits go first, with the high bit set on every byte but the last: 300 becomes AC 02. Zero
// still takes one byte.
void put_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// Widened before the shift so that no high bits of the number are lost. Field 2 as LengthDelimited
// gives 2 * 8 + 2 = 18, the byte 12 in hexadecimal.
void put_key(std::string& out, std::uint32_t number, WireType type) {
  put_varint(out, (static_cast<std::uint64_t>(number) << 3) | static_cast<std::uint64_t>(type));
}

// Reverses `put_varint`: AC 02 gives 44 + (2 << 7) = 300. The view moves only on success.
std::expected<std::uint64_t, DecodeError> Reader::varint() {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < kMaxVarintBytes; ++i) {
    if (i >= rest_.size()) return std::unexpected(truncated());
    const auto byte = static_cast<std::uint8_t>(rest_[i]);
    // The tenth byte holds the 64th bit alone; anything more does not fit.
    if (i == kMaxVarintBytes - 1 && byte > 1) return std::unexpected(DecodeError("invalid varint"));
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      rest_.remove_prefix(i + 1);
      return value;
    }
  }
  return std::unexpected(DecodeError("invalid varint"));
}

std::expected<Key, DecodeError> Reader::key() {
  auto raw = varint();
  if (!raw) return std::unexpected(std::move(raw.error()));
  // This limit makes the narrowing below lossless: the number is at most 2^29 - 1.
  if (*raw > kMaxKey) return std::unexpected(DecodeError(fmt::format("invalid key value: {}", *raw)));
  const std::uint64_t type = *raw & 0x07;
  if (type > kHighestWireType) return std::unexpected(DecodeError(fmt::format("invalid wire type value: {}", type)));
  const auto number = static_cast<std::uint32_t>(*raw >> 3);
  if (number == 0) return std::unexpected(DecodeError("invalid tag value: 0"));
  return Key{number, static_cast<WireType>(type)};
}

std::expected<std::string_view, DecodeError> Reader::length_delimited() {
  auto length = varint();
  if (!length) return std::unexpected(std::move(length.error()));
  // Compared in 64 bits before the cast, so a huge length cannot be cut down to one that fits.
  if (*length > rest_.size()) return std::unexpected(truncated());
  const std::string_view bytes = rest_.substr(0, static_cast<std::size_t>(*length));
  rest_.remove_prefix(bytes.size());
  return bytes;
}

std::expected<void, DecodeError> Reader::skip_bytes(std::size_t count) {
  if (count > rest_.size()) return std::unexpected(truncated());
  rest_.remove_prefix(count);
  return {};
}

// Recursion happens only for groups, which have no length and must be read field by field up to
// their end key.
std::expected<void, DecodeError> Reader::skip(Key key, std::size_t depth) {
  switch (key.type) {
    case WireType::Varint: {
      auto value = varint();
      if (!value) return std::unexpected(std::move(value.error()));
      return {};
    }
    case WireType::Fixed64:
      return skip_bytes(kFixed64Bytes);
    case WireType::Fixed32:
      return skip_bytes(kFixed32Bytes);
    case WireType::LengthDelimited: {
      auto bytes = length_delimited();
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      return {};
    }
    case WireType::StartGroup: {
      // A group directly inside something at depth 100 is refused, which bounds the recursion on
      // hostile nesting.
      if (depth + 1 > kMaxDepth) return std::unexpected(detail::depth_exceeded());
      for (;;) {
        if (at_end()) return std::unexpected(truncated());
        // The parameter `key` hides the method, hence `this->`.
        auto inner = this->key();
        if (!inner) return std::unexpected(std::move(inner.error()));
        if (inner->type == WireType::EndGroup) {
          // An inner group consumes its own end key in the recursive call, so the one seen here
          // must carry this group's number: start 1, start 2, end 2, end 1 passes, while start 1,
          // end 2 fails.
          if (inner->number != key.number) return std::unexpected(detail::stray_end_group());
          return {};
        }
        if (auto skipped = skip(*inner, depth + 1); !skipped) return skipped;
      }
    }
    case WireType::EndGroup:
      break;
  }
  return std::unexpected(detail::stray_end_group());
}

namespace detail {

std::expected<void, DecodeError> check_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return {};
  return std::unexpected(DecodeError("invalid string value: data is not UTF-8 encoded"));
}

DecodeError wire_type_mismatch(WireType actual, WireType expected) {
  return DecodeError(
      fmt::format("invalid wire type: {} (expected {})", wire_type_name(actual), wire_type_name(expected)));
}

// Shared by `skip` and `merge_nested`, so groups and messages draw on the same depth limit.
DecodeError depth_exceeded() { return DecodeError("recursion limit reached"); }

DecodeError stray_end_group() { return DecodeError("unexpected end group tag"); }

}  // namespace detail

}  // namespace quelt::collector::wire

/*
 * Fills a wire message with random values, or prints it as text, by walking the field layout of
 * its type, so that neither needs code for a particular message. SampleMaker draws from one seeded
 * generator and recurses through make and fill for nested messages; text_format recurses the same
 * way. Both choose by field kind, and their last branch takes the kind not named before it, a list
 * of messages. hex stands apart and turns hand-written bytes into a string.
 */
#pragma once
// Samples of the collector's messages for the codec tests: random messages of any type, made
// from its wire layout, the protobuf text format of a message, which protoc reads, and bytes
// written as hexadecimal text.

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "collector/wire.hpp"

namespace quelt::collector::testing {

/// Random field values: empty, short and long texts (multi-byte characters, NUL and quotes
/// included), and integers at their edges.
class SampleMaker {
 public:
  // The seed fixes the whole sequence: the same seed and the same order of calls give the same
  // samples.
  explicit SampleMaker(std::uint32_t seed) : rng_(seed) {}

  template <wire::WireMessage M>
  M make() {
    M value{};
    static constexpr auto layout = wire::layout_of<M>();
    std::apply([&](const auto&... fields) { (fill(fields, value), ...); }, layout.fields);
    return value;
  }

 private:
  // A number from 0 to n - 1. n must be at least 1, as n - 1 would wrap round for 0.
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  std::string text() {
    // Multi-byte characters are whole pieces, so a joined text stays valid UTF-8, which a protobuf
    // string has to be. The NUL needs its explicit length, or the view would end before it.
    static constexpr std::string_view kPieces[] = {"a",
                                                   "Z",
                                                   "0",
                                                   " ",
                                                   "\"",
                                                   "\\",
                                                   "\n",
                                                   std::string_view("\0", 1),
                                                   "\xc3\xa9",
                                                   "\xe6\xbc\xa2",
                                                   "\xf0\x9f\x98\x80",
                                                   "/dev/sda1"};
    std::string out;
    // At most 11 pieces of at most 9 bytes, so a text stays under 128 bytes and its length fits
    // one varint byte.
    const std::size_t count = below(4) == 0 ? 0 : below(12);
    for (std::size_t i = 0; i < count; ++i) out += kPieces[below(std::size(kPieces))];
    return out;
  }

  std::string bytes() {
    // Up to 299 bytes of any value, so lengths on both sides of 127 occur, where the length prefix
    // grows to two bytes.
    std::string out(below(3) == 0 ? 0 : below(300), '\0');
    for (char& c : out) c = static_cast<char>(below(256));
    return out;
  }

  template <class U>
  U number() {
    // Five equally likely ranges: the default 0, one-byte varints, mostly two-byte ones (up to
    // 16,511), the largest value, and any 64-bit number cut to the width of U.
    switch (below(5)) {
      case 0:
        return 0;
      case 1:
        return static_cast<U>(1 + below(127));
      case 2:
        return static_cast<U>(128 + below(16'384));
      case 3:
        return std::numeric_limits<U>::max();
      default:
        return static_cast<U>(std::uniform_int_distribution<std::uint64_t>()(rng_));
    }
  }

  template <class F, class M>
  void fill(const F&, M& value) {
    auto& member = value.*F::member;
    using Member = std::remove_cvref_t<decltype(member)>;
    if constexpr (F::kind == wire::FieldKind::String) {
      member = text();
    } else if constexpr (F::kind == wire::FieldKind::Bytes) {
      member = bytes();
    } else if constexpr (F::kind == wire::FieldKind::Uint64 || F::kind == wire::FieldKind::Uint32) {
      member = number<Member>();
    } else if constexpr (F::kind == wire::FieldKind::Bool) {
      member = below(2) == 1;
    } else if constexpr (F::kind == wire::FieldKind::RepeatedString) {
      for (std::size_t n = below(4); n > 0; --n) member.push_back(text());
    } else if constexpr (F::kind == wire::FieldKind::OptionalMessage) {
      // Absent one time in three. A present message may still have nothing but default values,
      // which is a different encoding from an absent one.
      if (below(3) != 0) member = make<typename Member::value_type>();
    } else {
      for (std::size_t n = below(4); n > 0; --n) member.push_back(make<typename Member::value_type>());
    }
  }

  std::mt19937 rng_;
};

/// The bytes that hexadecimal text names, blanks between them ignored: "08 96 01".
inline std::string hex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ' ') continue;
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    // Skips the second digit; the loop's own step then moves past the pair.
    ++i;
  }
  return out;
}

/// A text or bytes value as protobuf text format writes it: quoted, every byte outside printable
/// ASCII (and the quote and backslash) as a three-digit octal escape.
inline std::string text_format_quoted(std::string_view bytes) {
  std::string out = "\"";
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\') {
      out.push_back(c);
    } else {
      // Three digits keep a following digit apart: a line feed and then "0" become \0120, read as
      // \012 and 0.
      out += fmt::format("\\{:03o}", byte);
    }
  }
  return out + "\"";
}

/// The message in protobuf text format, default values left out.
template <wire::WireMessage M>
std::string text_format(const M& value) {
  std::string out;
  static constexpr auto layout = wire::layout_of<M>();
  auto one = [&](const auto& field) {
    using F = std::remove_cvref_t<decltype(field)>;
    const auto& member = value.*F::member;
    if constexpr (F::kind == wire::FieldKind::String || F::kind == wire::FieldKind::Bytes) {
      if (!member.empty()) out += fmt::format("{}: {}\n", field.name, text_format_quoted(member));
    } else if constexpr (F::kind == wire::FieldKind::Uint64 || F::kind == wire::FieldKind::Uint32) {
      if (member != 0) out += fmt::format("{}: {}\n", field.name, member);
    } else if constexpr (F::kind == wire::FieldKind::Bool) {
      if (member) out += fmt::format("{}: true\n", field.name);
    } else if constexpr (F::kind == wire::FieldKind::RepeatedString) {
      // Empty elements are printed too, since leaving one out would shorten the list.
      for (const auto& element : member) out += fmt::format("{}: {}\n", field.name, text_format_quoted(element));
    } else if constexpr (F::kind == wire::FieldKind::OptionalMessage) {
      // Presence decides here, not content: a present message of default values prints as an empty
      // block.
      if (member) out += fmt::format("{} {{\n{}}}\n", field.name, text_format(*member));
    } else {
      for (const auto& element : member) out += fmt::format("{} {{\n{}}}\n", field.name, text_format(element));
    }
  };
  std::apply([&](const auto&... fields) { (one(fields), ...); }, layout.fields);
  return out;
}

}  // namespace quelt::collector::testing

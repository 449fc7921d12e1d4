#pragma once
// Typed readers over parsed JSON values, with the reader's error texts ("invalid type: string
// \"x\", expected u32"). Command arguments are decoded with these; record readers add their own
// specialisations of `ValueReader`.

#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace quelt::records {

using Json = nlohmann::json;

/// How a found value is named in an error: `string "abc"`, "integer `5`", "null", "map", ...
std::string describe_unexpected(const Json& value);

/// "invalid type: {found}, expected {what}".
std::string invalid_type(const Json& found, std::string_view expected);
/// "invalid value: {found}, expected {what}".
std::string invalid_value(const Json& found, std::string_view expected);

/// Reads a T from a parsed value. Specialise for each readable type: `read` gives the value or
/// the reader's error text (without position), `expected` names the type in errors.
template <class T, class = void>
struct ValueReader;

template <class T>
std::expected<T, std::string> read_value(const Json& value) {
  return ValueReader<T>::read(value);
}

template <>
struct ValueReader<Json> {
  static std::string_view expected() { return "any valid JSON value"; }
  static std::expected<Json, std::string> read(const Json& v) { return v; }
};

template <>
struct ValueReader<bool> {
  static std::string_view expected() { return "a boolean"; }
  static std::expected<bool, std::string> read(const Json& v) {
    if (!v.is_boolean()) return std::unexpected(invalid_type(v, expected()));
    return v.get<bool>();
  }
};

template <>
struct ValueReader<std::string> {
  static std::string_view expected() { return "a string"; }
  static std::expected<std::string, std::string> read(const Json& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, expected()));
    return v.get_ref<const std::string&>();
  }
};

/// The type name of an integer in errors, as "u8" ... "i64".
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

template <class I>
struct ValueReader<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static std::string_view expected() { return integer_name<I>(); }
  static std::expected<I, std::string> read(const Json& v) {
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
        return std::unexpected(invalid_value(v, expected()));
      }
      return static_cast<I>(u);
    }
    if (v.is_number_integer()) {
      const auto i = v.get<std::int64_t>();
      if (i < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
          (i > 0 && static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))) {
        return std::unexpected(invalid_value(v, expected()));
      }
      return static_cast<I>(i);
    }
    return std::unexpected(invalid_type(v, expected()));
  }
};

template <>
struct ValueReader<double> {
  static std::string_view expected() { return "f64"; }
  static std::expected<double, std::string> read(const Json& v) {
    if (!v.is_number()) return std::unexpected(invalid_type(v, expected()));
    return v.get<double>();
  }
};

/// `null` reads as none; anything else as the inner type.
template <class T>
struct ValueReader<std::optional<T>> {
  static std::string_view expected() { return ValueReader<T>::expected(); }
  static std::expected<std::optional<T>, std::string> read(const Json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto inner = ValueReader<T>::read(v);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return std::optional<T>(std::move(*inner));
  }
};

template <class T>
struct ValueReader<std::vector<T>> {
  static std::string_view expected() { return "a sequence"; }
  static std::expected<std::vector<T>, std::string> read(const Json& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, expected()));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& element : v) {
      auto item = ValueReader<T>::read(element);
      if (!item) return std::unexpected(std::move(item.error()));
      out.push_back(std::move(*item));
    }
    return out;
  }
};

template <class T>
struct ValueReader<std::map<std::string, T>> {
  static std::string_view expected() { return "a map"; }
  static std::expected<std::map<std::string, T>, std::string> read(const Json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, expected()));
    std::map<std::string, T> out;
    for (const auto& [key, element] : v.items()) {
      auto item = ValueReader<T>::read(element);
      if (!item) return std::unexpected(std::move(item.error()));
      out.emplace(key, std::move(*item));
    }
    return out;
  }
};

}  // namespace quelt::records

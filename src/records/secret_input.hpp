#pragma once
// A secret that a record takes from its input and never gives back: it reads from a JSON string
// but has no writer, no JSON conversion, no text form and no conversion to a string, so no
// record written through the toolkit, no command answer, no file and no log line can carry it.
// Only the credential store takes the text out, with `reveal` or `take`.

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "records/record.hpp"

namespace quelt::records {

/// A secret given on input; empty when none was given.
class SecretInput {
 public:
  SecretInput() = default;
  explicit SecretInput(std::string text) noexcept : text_(std::move(text)) {}

  /// Whether no secret was given (an empty value on input means "no new secret").
  bool empty() const noexcept { return text_.empty(); }
  /// The secret text, for the credential store only.
  const std::string& reveal() const noexcept { return text_; }
  /// Moves the secret text out and leaves this empty.
  std::string take() noexcept { return std::exchange(text_, std::string()); }

  friend bool operator==(const SecretInput&, const SecretInput&) = default;

 private:
  std::string text_;
};

/// Reads a secret from a JSON string. There is deliberately no `write`: a `SecretInput` is not
/// `Writable`, and a record can hold one only through `secret_field`.
template <>
struct Codec<SecretInput> {
  static constexpr std::string_view expected = "a string";
  static void read(TextReader& in, SecretInput& out) { out = SecretInput(std::string(in.read_string(expected))); }
  static void read(const Json& in, SecretInput& out) {
    if (!in.is_string()) throw_read_error(invalid_type(in, expected));
    out = SecretInput(in.get<std::string>());
  }
};

/// The key `key` held by the `SecretInput` member `Member`: read like a string (absent: empty,
/// also beyond the end of the array form), and never written.
template <auto Member>
constexpr auto secret_field(std::string_view key) {
  using C = typename member_traits<decltype(Member)>::Class;
  using V = typename member_traits<decltype(Member)>::Value;
  static_assert(std::is_same_v<V, SecretInput>, "secret_field needs a SecretInput member");
  FieldSpec s;
  s.key = key;
  s.absent = Absent::IsDefault;
  s.output = Output::Never;
  s.read_text = [](TextReader& in, void* obj) { Codec<V>::read(in, static_cast<C*>(obj)->*Member); };
  s.read_value = [](const Json& in, void* obj) { Codec<V>::read(in, static_cast<C*>(obj)->*Member); };
  // The record writer never calls this for a key that is not written; should that ever change,
  // writing fails instead of carrying the secret.
  s.write = [](JsonWriter&, const void*) { throw_write_error("a secret is never written"); };
  return Field<C>{s};
}

}  // namespace quelt::records

#pragma once
// The one JSON reader of what pages send over the channel (command arguments and event
// messages): a single pass without recursion that refuses a text as soon as it nests too deep,
// so that no value deeper than the limit is ever built. Deeper values would overflow the stack
// later, in the recursive copies, comparisons and writers of nlohmann::json.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quelt::shell {

/// Why a text was not read.
enum class JsonRefusal : std::uint8_t {
  /// Not one JSON text (syntax, invalid UTF-8, trailing characters, an empty text).
  Invalid,
  /// Arrays and objects nest deeper than the limit.
  TooDeep,
  /// The reading was called off.
  Cancelled,
};

/// Reads one JSON text in time linear in its length. Arrays and objects may nest `max_depth`
/// deep; one more level refuses the text with `TooDeep` before that level is built. A key given
/// twice in one object keeps its last value. When `cancel` is given and becomes true, reading
/// stops within a few milliseconds with `Cancelled`. Throws only `std::bad_alloc`.
std::expected<nlohmann::json, JsonRefusal> parse_bounded_json(std::string_view text, std::size_t max_depth,
                                                              const std::atomic<bool>* cancel = nullptr);

}  // namespace quelt::shell

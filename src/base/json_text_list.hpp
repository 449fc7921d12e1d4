#pragma once
// `JsonTextList`: a JSON array held as the texts of its elements, each written once and shared
// (the transfer queue keeps every job's record text this way). Its text is "[", the elements
// separated by ",", then "]". The journal and the command channel write it piece by piece, so a
// large array (100,000 jobs are about 50 MB) is never joined into a text of its own: on this
// kind of machine the first touch of that much fresh memory costs more than everything else
// the answer does.
//
// A list is a value: copies share the element texts, which never change once shared. Any
// thread may read a list nobody writes.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quelt {

struct JsonTextList {
  /// Each a whole JSON value, never null and never empty.
  std::vector<std::shared_ptr<const std::string>> items;

  /// How many pieces `piece` answers: "[" and "]" for an empty list, otherwise "[", each item
  /// with a "," or, after the last, "]" following it.
  [[nodiscard]] std::size_t piece_count() const noexcept { return items.empty() ? 2 : 2 * items.size() + 1; }
  /// Piece `i` (below `piece_count`) of the array's text; valid while the list is.
  [[nodiscard]] std::string_view piece(std::size_t i) const noexcept {
    if (i == 0) return "[";
    if (i % 2 == 1 && i / 2 < items.size()) return *items[i / 2];
    return i + 1 == piece_count() ? "]" : ",";
  }
  /// The bytes of the array's text.
  [[nodiscard]] std::size_t text_size() const noexcept {
    std::size_t size = items.empty() ? 2 : items.size() + 1;
    for (const auto& item : items) size += item->size();
    return size;
  }
  /// The array's text in one string (small lists, tests).
  [[nodiscard]] std::string joined() const {
    std::string out;
    out.reserve(text_size());
    for (std::size_t i = 0; i < piece_count(); ++i) out += piece(i);
    return out;
  }
};

}  // namespace quelt

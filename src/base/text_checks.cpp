/*
 * Looks for a NUL character in texts and turns a find into the error that fits what the text
 * names. The three overloads differ only in how they take their texts; each stops at the first hit
 * and builds the error through `refusal`.
 */
#include "base/text_checks.hpp"

#include <algorithm>

namespace quelt {
namespace {

// Searches by the view's length; a C string function would stop at the very character sought.
bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

AppError refusal(Named what) {
  switch (what) {
    case Named::LocalPath: return AppError::io(std::string(kNulInPath));
    case Named::ObjectKey: return AppError::config(std::string(kNulInKey));
    case Named::Prefix: return AppError::config(std::string(kNulInPrefix));
  }
  // Reached only by a value that is none of the enumerators.
  return AppError::config(std::string(kNulInKey));
}

}  // namespace

std::expected<void, AppError> refuse_nul(Named what, std::initializer_list<std::string_view> texts) {
  if (std::ranges::any_of(texts, holds_nul)) return std::unexpected(refusal(what));
  return {};
}

std::expected<void, AppError> refuse_nul(Named what, const std::optional<std::string>& text) {
  if (text && holds_nul(*text)) return std::unexpected(refusal(what));
  return {};
}

std::expected<void, AppError> refuse_nul(Named what, const std::vector<std::string>& texts) {
  if (std::ranges::any_of(texts, [](const std::string& text) { return holds_nul(text); })) {
    return std::unexpected(refusal(what));
  }
  return {};
}

}  // namespace quelt

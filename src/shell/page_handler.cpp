/*
 * Finds header fields by a linear scan in which the first match wins, and supplies the fixed 404
 * answer.
 */
#include "shell/page_handler.hpp"

#include <algorithm>
#include <cctype>

namespace quelt::shell {

std::string_view PageResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (std::ranges::equal(key, name, [](char a, char b) {
          // tolower is undefined for negative values, so each char goes through unsigned char
          // first.
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return value;
    }
  }
  return {};
}

PageResponse NotFoundPageHandler::serve(std::string_view /*target*/, std::string_view /*accept_encoding*/) const {
  return PageResponse{404, {{"Content-Type", "text/plain; charset=utf-8"}}, "Not found"};
}

}  // namespace quelt::shell

#include "shell/page_handler.hpp"

#include <algorithm>
#include <cctype>

namespace quelt::shell {

std::string_view PageResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (std::ranges::equal(key, name, [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return value;
    }
  }
  return {};
}

}  // namespace quelt::shell

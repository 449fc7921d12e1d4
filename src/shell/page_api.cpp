/*
 * Serialises the program's details as JSON and pastes the text into a script as a JavaScript
 * object literal.
 */
#include "shell/page_api.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quelt::shell {

std::string page_api_script(const PageApiInfo& info) {
  nlohmann::ordered_json global = {
      {"name", info.product_name},
      {"version", info.version},
      {"identifier", info.identifier},
      {"ipc", "/ipc/"},
      {"events", "/ipc/events"},
  };
  // Non-ASCII text comes out escaped and malformed UTF-8 is replaced, where dump would otherwise
  // throw.
  const auto json = global.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  return fmt::format(
      "\"use strict\";\n"
      "Object.defineProperty(window, \"{}\", {{ value: Object.freeze({}), writable: false, configurable: false }});\n",
      kShellGlobalName, json);
}

}  // namespace quelt::shell

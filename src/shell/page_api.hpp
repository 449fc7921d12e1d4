#pragma once
// The shell's page-side script: it defines the global object by which a page knows that it runs
// inside the desktop shell, and what the shell tells every page about the program.

#include <string>
#include <string_view>

namespace quelt::shell {

/// The name of the shell's global object in every page (`window.__QUELT__`).
inline constexpr std::string_view kShellGlobalName = "__QUELT__";

/// What the global object tells the page.
struct PageApiInfo {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;
};

/// The script that defines the global object, frozen and not writable, holding `info` and the
/// channel's paths ("/ipc/" for commands, "/ipc/events" for events).
std::string page_api_script(const PageApiInfo& info);

}  // namespace quelt::shell

#pragma once
// Which of the shell's own services (window, dialogs, clipboard, ...) a page may call. The
// program's commands are not in here: the command channel takes them from the program's own
// pages. The table itself is the program's and is handed to the shell when it starts.

#include <algorithm>
#include <span>
#include <string_view>

namespace quelt::shell {

/// Where the calling page was loaded from.
enum class PageOrigin {
  /// One of the program's own packed pages.
  Own,
  /// Any other address.
  Remote,
};

/// The commands of one shell service that are granted.
struct ServiceGrant {
  /// The service's name ("clipboard", "window", ...).
  std::string_view service;
  /// The granted commands of that service ("write_text", ...).
  std::span<const std::string_view> commands;
};

/// A fixed table of grants. Every grant applies to the windows of `windows` only and to the
/// program's own pages only, without a scope; nothing is denied explicitly, so what is not
/// granted is refused.
struct PermissionTable {
  /// The labels of the windows the grants apply to.
  std::span<const std::string_view> windows;
  /// The granted services, each at most once.
  std::span<const ServiceGrant> grants;

  /// Whether a page of the window labelled `window`, loaded from `origin`, may call `command`
  /// of `service`.
  constexpr bool allows(std::string_view window, PageOrigin origin, std::string_view service,
                        std::string_view command) const {
    if (origin != PageOrigin::Own) return false;
    if (std::ranges::find(windows, window) == windows.end()) return false;
    const auto grant = std::ranges::find(grants, service, &ServiceGrant::service);
    return grant != grants.end() && std::ranges::find(grant->commands, command) != grant->commands.end();
  }
};

}  // namespace quelt::shell

#pragma once
// The shell's own services for the page (file dialogs today) on the command channel, beside the
// program's commands: a request named "shell.<service>.<command>" ("shell.dialog.open") is
// served here, under the permission table, and every other name goes on to the program's
// commands. The channel serves only the program's own pages, and those pages are the main
// window's; the desktop's services exist only while there is a window layer.
//
// dialog.open {title?, directory?, multiple?, defaultPath?, filters?: [{name, extensions}]}
//   answers null when cancelled, else the chosen path, or a list of paths with `multiple`.
// dialog.save {title?, defaultPath?, filters?} answers null when cancelled, else the path.

#include <string_view>

#include "shell/desktop_ui.hpp"
#include "shell/invoke.hpp"
#include "shell/service_permissions.hpp"

namespace quelt::shell {

/// The name prefix of the shell's services on the channel.
inline constexpr std::string_view kShellServicePrefix = "shell.";
/// The failure of a dialog where no window layer runs (headless, or a page in a browser).
inline constexpr std::string_view kNoFileDialogsText = "File dialogs are not available in this window.";
/// Limits of what a page may put in a dialog.
inline constexpr std::size_t kMaxDialogTitleBytes = 512;
inline constexpr std::size_t kMaxDialogFilters = 16;
inline constexpr std::size_t kMaxFilterExtensions = 32;
inline constexpr std::size_t kMaxExtensionBytes = 16;

/// Whether `command` names one of the shell's services (it begins with "shell.").
[[nodiscard]] bool is_shell_service(std::string_view command) noexcept;

/// Serves a request that `is_shell_service` accepts: a service or command that `permissions`
/// does not grant to `window_label` is refused, and so is one the shell does not offer; bad
/// options fail with their reason. `ui` is null while no window layer runs; it must outlive the
/// dialogs it shows. The reply comes once, now or when the user has answered the dialog.
void serve_shell_service(InvokeRequest&& request, const PermissionTable& permissions, std::string_view window_label,
                         DesktopUi* ui);

}  // namespace quelt::shell

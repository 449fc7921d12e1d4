/*
 * Holds the constant table of shell services and methods granted to the main window, and builds
 * the page-side script from the package identity. Each service has an array of method names;
 * kGrants pairs those arrays with service names, and kMainWindowPermissions joins the grants to
 * the window label. The tables are compile-time constants, so reading them needs no set-up call.
 */
#include "app/app_config.hpp"

#include <array>

#include "shell/page_api.hpp"

namespace quelt::app {
namespace {

using namespace std::string_view_literals;

constexpr std::array kWindows{kMainWindowLabel};

// The information queries and the application's listeners; not exit, restart, show or hide.
constexpr std::array kApplication{
    "name"sv,           "version"sv,         "identifier"sv,      "package_kind"sv,
    "shell_version"sv,  "supports_multiple_windows"sv, "register_listener"sv, "remove_listener"sv,
};
// The sv suffix lets the array's element type be deduced as string_view; one plain literal among
// them would not compile.
constexpr std::array kEvents{"emit"sv, "emit_to"sv, "listen"sv, "unlisten"sv};
constexpr std::array kPaths{
    "basename"sv, "dirname"sv, "extname"sv, "is_absolute"sv, "join"sv, "normalize"sv, "resolve"sv,
    "resolve_directory"sv,
};
// Read-only window queries, and toggling maximized as the one change.
constexpr std::array kWindow{
    "inner_position"sv, "outer_position"sv, "inner_size"sv,    "outer_size"sv,     "current_monitor"sv,
    "primary_monitor"sv, "monitor_from_point"sv, "available_monitors"sv, "cursor_position"sv,
    "scale_factor"sv,   "theme"sv,          "title"sv,         "is_fullscreen"sv,  "is_minimized"sv,
    "is_maximized"sv,   "is_focused"sv,     "is_decorated"sv,  "is_resizable"sv,   "is_maximizable"sv,
    "is_minimizable"sv, "is_closable"sv,    "is_visible"sv,    "is_enabled"sv,     "is_always_on_top"sv,
    "toggle_maximize"sv,
};
constexpr std::array kWebview{"list"sv, "position"sv, "size"sv, "toggle_devtools"sv};
// Names belong to their service: set_enabled is listed here for menus, while kWindow has only
// is_enabled.
constexpr std::array kMenu{
    "new"sv,      "append"sv,    "prepend"sv,     "insert"sv,      "remove"sv,         "remove_at"sv,
    "items"sv,    "get"sv,       "popup"sv,       "create_default"sv, "set_as_app_menu"sv, "set_as_window_menu"sv,
    "text"sv,     "set_text"sv,  "is_enabled"sv,  "set_enabled"sv, "set_accelerator"sv, "is_checked"sv,
    "set_checked"sv, "set_icon"sv,
};
constexpr std::array kTray{
    "new"sv,         "get_by_id"sv,   "remove_by_id"sv, "set_icon"sv,    "set_menu"sv,
    "set_tooltip"sv, "set_title"sv,   "set_visible"sv,  "set_icon_as_template"sv,
    "set_show_menu_on_left_click"sv,
};
constexpr std::array kImage{"new"sv, "from_bytes"sv, "from_path"sv, "rgba"sv, "size"sv};
// This close is listed for resources; kWindow has no such entry.
constexpr std::array kResources{"close"sv};
constexpr std::array kDialog{"ask"sv, "confirm"sv, "message"sv, "open"sv, "save"sv};
constexpr std::array kOpener{"open_url"sv, "open_path"sv};
constexpr std::array kClipboard{"read_text"sv, "write_text"sv};

// A method array has an effect only through its entry here, so a new service needs both. Arrays of
// different lengths, such as 8 names for app and 4 for event, fit because each entry has the same
// ServiceGrant type.
constexpr std::array kGrants{
    shell::ServiceGrant{"app", kApplication},   shell::ServiceGrant{"event", kEvents},
    shell::ServiceGrant{"path", kPaths},        shell::ServiceGrant{"window", kWindow},
    shell::ServiceGrant{"webview", kWebview},   shell::ServiceGrant{"menu", kMenu},
    shell::ServiceGrant{"tray", kTray},         shell::ServiceGrant{"image", kImage},
    shell::ServiceGrant{"resources", kResources}, shell::ServiceGrant{"dialog", kDialog},
    shell::ServiceGrant{"opener", kOpener},     shell::ServiceGrant{"clipboard", kClipboard},
};

constexpr shell::PermissionTable kMainWindowPermissions{kWindows, kGrants};

}  // namespace

// The reference stays valid for the whole run, as the table has static storage.
const shell::PermissionTable& main_window_permissions() { return kMainWindowPermissions; }

// The three values are passed by position and are all string views, so swapping two would still
// compile.
std::string page_api_script() {
  return shell::page_api_script({kPackage.product_name, kPackage.version, kPackage.identifier});
}

}  // namespace quelt::app

#pragma once
// The program's fixed configuration for the desktop shell: the package identity, the main
// window, the content security policy of the pages and what the pages may call of the shell's
// own services. All of it is a constant of the build.

#include <string>
#include <string_view>

#include "app/window_events.hpp"
#include "base/app_info.hpp"
#include "shell/service_permissions.hpp"

namespace quelt::app {

/// A semantic version.
struct SemanticVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;
  friend constexpr bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

/// The version text "MAJOR.MINOR.PATCH" as numbers; all zero when the text has another form.
constexpr SemanticVersion parse_version(std::string_view text) {
  SemanticVersion v;
  int* parts[] = {&v.major, &v.minor, &v.patch};
  std::size_t part = 0;
  bool digit_seen = false;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      *parts[part] = *parts[part] * 10 + (c - '0');
      digit_seen = true;
    } else if (c == '.' && digit_seen && part < 2) {
      ++part;
      digit_seen = false;
    } else {
      return {};
    }
  }
  return (part == 2 && digit_seen) ? v : SemanticVersion{};
}

/// Who the program is: read by the About box and the status bar through the shell, and by the
/// update check.
struct PackageIdentity {
  std::string_view product_name;
  std::string_view version;
  SemanticVersion semantic_version;
  std::string_view package_name;
  std::string_view description;
  std::string_view identifier;
};

inline constexpr PackageIdentity kPackage{
    .product_name = kProductName,
    .version = kVersion,
    .semantic_version = parse_version(kVersion),
    .package_name = "quelt-data",
    .description = "Quelt Cloud desktop client for Quelt Object Storage (S3-compatible).",
    .identifier = kAppIdentifier,
};

/// How the shell creates the one window of the program.
struct WindowConfig {
  std::string_view label;
  /// The packed page the window opens.
  std::string_view page;
  std::string_view title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  /// Created hidden; the set-up step shows it unless the start is a hidden one.
  bool visible = false;
  bool centered = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool focus = true;
  /// Files dropped on the window are taken by the shell's own drop handling.
  bool drag_drop = true;
  bool devtools = false;
  bool zoom_hotkeys = false;
};

inline constexpr WindowConfig kMainWindow{
    .label = kMainWindowLabel,
    .page = "index.html",
    .title = kProductName,
    .width = 1280,
    .height = 800,
    .min_width = 800,
    .min_height = 600,
};

/// The content security policy of every page; the page handler adds the script hashes to
/// script-src. Font style sheets and fonts may come from the two web-font hosts only.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; "
    "script-src 'self' 'unsafe-inline'; "
    "style-src 'self' 'unsafe-inline' https://fonts.googleapis.com; "
    "font-src 'self' data: https://fonts.gstatic.com; "
    "img-src 'self' asset: https: http: data:; "
    "connect-src 'self' https: ipc:; "
    "frame-src 'self' https: http:; "
    "media-src 'self' https: http:; "
    "object-src 'self' https: http:; "
    "worker-src 'self' blob:;";

/// The updater section: the address of the release manifest on the maker's release storage and
/// the minisign public key (Base64 of the key file) that every downloaded package must be signed
/// with. Only the public half of the release key pair is in the program.
inline constexpr std::string_view kUpdaterEndpoint =
    "https://s3.quelt.vn/sc-releases-quelt-data/quelt-data/latest.json";
inline constexpr std::string_view kUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNURCQTUxMzQ5NzI0MjFGOApSV1Q0SVNTWE5GRzZYV2FuK0hOdnhUdkhudD"
    "ExWmZGa2Q2QmFuRm5Xb1N1VXdaTTBMaXY4dWxQago=";

/// What the pages of the main window may call of the shell's own services. Start at login,
/// logging, notifications, the updater, clipboard images or HTML, processes and every service
/// that changes a window, a web view or the application are not granted: the back end drives
/// those itself.
const shell::PermissionTable& main_window_permissions();

/// The shell's page-side script for this program (defines the shell's global object).
std::string page_api_script();

}  // namespace quelt::app

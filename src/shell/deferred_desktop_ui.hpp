#pragma once
// The desktop user interface of a start with a display, before it is needed. Started at login,
// the program may sit hidden in the tray for hours: until a window is first shown (or a dialog,
// the clipboard, a notification or a link needs the desktop) it runs a plain GLib main loop on
// the UI thread and holds nothing of GTK or WebKit. Then it loads the window module on the UI
// thread, hands its windows over to the module's and leaves the event loop to it.
//
// Windows made before that are kept as their options and handlers; every call on them keeps
// what it asks (the page, menu texts, maximize) for when they are built. A module that cannot
// be started at that moment is reported once to `on_unavailable`, and the windows then stay
// unshown while the program goes on without them.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "shell/desktop_ui.hpp"

namespace quelt::shell {

struct DeferredDesktopOptions {
  DesktopOptions desktop;
  /// The window module to load when it is needed.
  std::filesystem::path module;
  /// Called once, on the UI thread, when the module could not be started; receives the reason.
  std::function<void(const std::string& reason)> on_unavailable;
};

/// Makes the deferred desktop user interface on the calling thread, which becomes the UI
/// thread. Nothing is loaded yet; fails only when this build has no window module or the
/// module file is missing.
std::expected<std::unique_ptr<DesktopUi>, std::string> start_deferred_desktop_ui(DeferredDesktopOptions options);

}  // namespace quelt::shell

#pragma once
// The program's main window: its settings, the one way the rest of the program shows, hides and
// queries it, and the handlers that carry out the window and menu events.

#include <atomic>
#include <functional>
#include <string>

#include "shell/desktop_ui.hpp"

namespace quelt::app {

/// Process-wide flags of the tray and the main window, all false at start. Atomic: read and
/// written from the UI thread and from tasks.
struct TrayFlags {
  /// The tray icon exists; only then does closing the main window hide it.
  std::atomic<bool> tray_ready{false};
  /// The user chose Quit; closing no longer hides.
  std::atomic<bool> quit_requested{false};
  /// The program hid the main window itself.
  std::atomic<bool> hidden_to_tray{false};
};

/// The main window's settings on the page `url`: label "main", titled with the product name,
/// 1280 x 800, at least 800 x 600, resizable, centred, created hidden, no developer tools, the
/// application menu bar.
shell::WindowOptions main_window_options(std::string url);

/// Clears `hidden_to_tray`; then, when the main window exists, shows it, takes it out of the
/// minimized state and gives it the focus.
void show_main_window(shell::DesktopUi& ui, TrayFlags& flags);
/// Hides the main window when it exists; sets `hidden_to_tray` in every case.
void hide_main_window(shell::DesktopUi& ui, TrayFlags& flags);
/// True only when the main window exists, is visible and has the focus.
bool main_window_active(const shell::DesktopUi& ui);
/// False unless the program hid the window itself; then true when the window does not exist or
/// is not visible.
bool main_window_hidden(const shell::DesktopUi& ui, const TrayFlags& flags);

/// The main window's handlers: a close request hides it to the tray while the tray exists and
/// the program is not quitting (and lets it close otherwise); the guide item calls
/// `open_guide`; other menu items are left to themselves. `ui` and `flags` must outlive the
/// window.
shell::WindowHandlers main_window_handlers(shell::DesktopUi& ui, TrayFlags& flags, std::function<void()> open_guide);

}  // namespace quelt::app

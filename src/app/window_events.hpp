#pragma once
// What the program does with the window and menu events the shell delivers. The shell calls
// these and carries out the answer; the logic stays testable without a window.

#include <string_view>

namespace quelt::app {

/// The label of the program's one window.
inline constexpr std::string_view kMainWindowLabel = "main";
/// The menu item that opens the guide (Help menu, F1).
inline constexpr std::string_view kHelpGuideMenuId = "help-guide";

enum class CloseAction {
  HideToTray,  ///< cancel the close and hide the window; the program keeps running in the tray
  LetClose,    ///< let the window close; when it is the last one the program ends
};

/// A close request: the main window hides to the tray while a tray exists and the program is not
/// quitting; every other case (another window, no tray, quitting) is left to close.
constexpr CloseAction on_close_requested(std::string_view window_label, bool tray_exists, bool quitting) {
  if (window_label == kMainWindowLabel && tray_exists && !quitting) return CloseAction::HideToTray;
  return CloseAction::LetClose;
}

enum class MenuAction { OpenGuide, Ignore };

/// A menu event: only the guide item is handled here.
constexpr MenuAction on_menu_event(std::string_view item_id) {
  return item_id == kHelpGuideMenuId ? MenuAction::OpenGuide : MenuAction::Ignore;
}

}  // namespace quelt::app

/*
 * Builds the menu bar as plain data and later changes the two Help texts in place on the main
 * window. The ids given to the Help submenu and its guide item link the two steps: app_menu_bar
 * stores them and relabel_help_menu addresses the same entries by them. File, Edit and Window keep
 * their English texts, so a change of language touches only Help.
 */
#include "app/app_menu.hpp"

#include <string>

#include "app/window_events.hpp"
#include "desktop/language.hpp"
#include "shell/desktop_ui.hpp"

namespace quelt::app {

// Does no translation itself: the caller passes Help texts that are already in the wanted
// language, or gets the English defaults. Both views are copied into strings, so they need to stay
// valid only during the call.
shell::MenuBar app_menu_bar(std::string_view help_text, std::string_view guide_text) {
  using shell::MenuItem;
  using shell::StandardAction;
  // Each submenu lists its id, text, a flag and then its items. Access keys must differ within one
  // submenu: in Edit, "Cu&t" takes T because "&Copy" already uses C, and in Window, "Ma&ximize"
  // takes X because "&Minimize" uses M. Standard items name an action of the desktop, while the
  // guide item is a custom one with its own id and key.
  return {
      {"", "File", true, {MenuItem::standard(StandardAction::Quit, "&Exit")}},
      {"",
       "Edit",
       true,
       {
           MenuItem::standard(StandardAction::Undo, "Undo"),
           MenuItem::standard(StandardAction::Redo, "Redo"),
           MenuItem::separator(),
           MenuItem::standard(StandardAction::Cut, "Cu&t"),
           MenuItem::standard(StandardAction::Copy, "&Copy"),
           MenuItem::standard(StandardAction::Paste, "&Paste"),
           MenuItem::standard(StandardAction::SelectAll, "Select &All"),
       }},
      {"",
       "Window",
       true,
       {
           MenuItem::standard(StandardAction::Minimize, "&Minimize"),
           MenuItem::standard(StandardAction::Maximize, "Ma&ximize"),
           MenuItem::separator(),
           MenuItem::standard(StandardAction::CloseWindow, "Close"),
       }},
      {std::string(kHelpMenuId),
       std::string(help_text),
       true,
       {MenuItem::custom(std::string(kHelpGuideMenuId), std::string(guide_text), std::string(kHelpGuideAccelerator))}},
  };
}

// Takes no language argument: the texts follow whatever language is current at the time of the
// call, so it has to run after the language has been switched.
void relabel_help_menu(shell::DesktopUi& ui) {
  const auto window = ui.find_window(kMainWindowLabel);
  // Without a main window there is no menu to change, and the call ends quietly.
  if (!window) return;
  // The English constant is the lookup key, not the label now shown, so switching from one
  // translation to another works any number of times.
  window->set_menu_label(std::string(kHelpMenuId), std::string(desktop::translate_native_text(kHelpMenuText)));
  window->set_menu_label(std::string(kHelpGuideMenuId), std::string(desktop::translate_native_text(kHelpGuideText)));
}

}  // namespace quelt::app

#include "app/app_menu.hpp"

#include <string>

#include "app/window_events.hpp"

namespace quelt::app {

shell::MenuBar app_menu_bar(std::string_view help_text, std::string_view guide_text) {
  using shell::MenuItem;
  using shell::StandardAction;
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

}  // namespace quelt::app

#pragma once
// The application's menu bar: File, Edit and Window with the desktop's standard items under
// fixed English texts, then Help with the guide item on F1.

#include <string_view>

#include "shell/menu_model.hpp"

namespace quelt::app {

/// The Help submenu, found by this id to relabel it.
inline constexpr std::string_view kHelpMenuId = "help";
/// The English texts of the Help submenu and of its guide item.
inline constexpr std::string_view kHelpMenuText = "Help";
inline constexpr std::string_view kHelpGuideText = "Quelt Secure Data Guide";
/// The guide item's key.
inline constexpr std::string_view kHelpGuideAccelerator = "F1";

/// The menu bar, with the Help texts in the interface language ("&" marks access keys).
shell::MenuBar app_menu_bar(std::string_view help_text = kHelpMenuText,
                            std::string_view guide_text = kHelpGuideText);

}  // namespace quelt::app

namespace quelt::shell {
class DesktopUi;
}

namespace quelt::app {

/// Sets the Help submenu's text and its guide item's text in the current interface language.
void relabel_help_menu(shell::DesktopUi& ui);

}  // namespace quelt::app

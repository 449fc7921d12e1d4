#pragma once
// The menu bar as data: submenus of standard items (which act on the focused window by
// themselves), custom items (reported to the window's menu handler by id) and separators. The
// window layer turns it into native menus; the program decides what it holds.

#include <string>
#include <string_view>
#include <vector>

namespace quelt::shell {

/// The desktop's standard actions a menu item can stand for.
enum class StandardAction {
  Quit,         ///< ends the program (no close request is asked)
  Undo,         ///< the web view's editing commands, on the focused page
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  Minimize,     ///< the window's own state
  Maximize,
  CloseWindow,  ///< a close request, as the title bar's close button
};

/// One entry of a submenu.
struct MenuItem {
  enum class Kind { Standard, Custom, Separator };

  Kind kind = Kind::Separator;
  /// Custom items: the id the menu handler receives. Standard items and separators: empty.
  std::string id;
  /// The text; "&" marks the access-key letter, "&&" is a literal "&".
  std::string label;
  StandardAction action = StandardAction::Quit;
  /// A key in the desktop's accelerator notation ("F1", "<Control>q"); empty for none.
  std::string accelerator;
  bool enabled = true;

  static MenuItem standard(StandardAction action, std::string label) {
    return {Kind::Standard, {}, std::move(label), action, {}, true};
  }
  static MenuItem custom(std::string id, std::string label, std::string accelerator = {}) {
    return {Kind::Custom, std::move(id), std::move(label), StandardAction::Quit, std::move(accelerator), true};
  }
  static MenuItem separator() { return {}; }
};

/// A top-level menu of the bar.
struct Submenu {
  /// An id by which the submenu can be relabelled; may be empty.
  std::string id;
  std::string label;
  bool enabled = true;
  std::vector<MenuItem> items;
};

/// The whole menu bar, left to right.
using MenuBar = std::vector<Submenu>;

/// A label in GTK's mnemonic notation: "&" marks the access key and becomes "_", "&&" becomes
/// a literal "&", and a literal "_" is doubled so that it stays visible.
std::string to_gtk_mnemonic(std::string_view label);

/// Sets the text of the submenu or custom item `id` of `bar`; false when there is none.
bool relabel_menu_entry(MenuBar& bar, std::string_view id, const std::string& text);

/// The ids of every custom item and submenu of `bar` that carries one are unique; a menu whose
/// ids repeat could not be relabelled or routed reliably.
bool menu_ids_unique(const MenuBar& bar);

}  // namespace quelt::shell

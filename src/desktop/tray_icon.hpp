#pragma once
// The tray icon of the Linux desktop: a StatusNotifierItem whose menu is a
// com.canonical.dbusmenu object, both served by us over GDBus on the session bus, so that the
// tooltip and the menu are entirely ours. Only GIO is used: no GTK, no window.
//
// The icon runs its own GLib main context on a thread of its own; the D-Bus calls of the desktop
// (menu clicks, activation) reach the handlers on that thread. Every member may be called from
// any thread.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quelt::desktop {

/// One entry of a tray menu. Ids are the program's own; the desktop sees only numbers.
struct TrayMenuEntry {
  enum class Kind { Item, Separator, Submenu };
  Kind kind = Kind::Item;
  std::string id;
  std::string label;
  bool enabled = true;
  /// The entries of a submenu.
  std::vector<TrayMenuEntry> children;

  static TrayMenuEntry item(std::string id, std::string label, bool enabled = true) {
    return {Kind::Item, std::move(id), std::move(label), enabled, {}};
  }
  static TrayMenuEntry separator() { return {Kind::Separator, {}, {}, true, {}}; }
  static TrayMenuEntry submenu(std::string id, std::string label, bool enabled, std::vector<TrayMenuEntry> children) {
    return {Kind::Submenu, std::move(id), std::move(label), enabled, std::move(children)};
  }
  friend bool operator==(const TrayMenuEntry&, const TrayMenuEntry&) = default;
};

struct TrayIconOptions {
  /// The item's id as the desktop keeps it (stable across starts).
  std::string id;
  std::string title;
  std::string tooltip;
  std::vector<TrayMenuEntry> menu;
};

struct TrayIconHandlers {
  /// A menu entry was chosen; receives its id.
  std::function<void(std::string_view id)> on_menu_item;
  /// The icon itself was clicked (primary button).
  std::function<void()> on_activate;
};

class TrayIcon {
 public:
  /// Puts the icon on the session bus and registers it with the desktop's
  /// StatusNotifierWatcher. Fails with the reason when there is no session bus, no watcher (no
  /// notification area), or the watcher refuses the item; nothing of the attempt remains then.
  static std::expected<std::unique_ptr<TrayIcon>, std::string> create(TrayIconOptions options,
                                                                     TrayIconHandlers handlers);
  virtual ~TrayIcon() = default;

  /// Replaces the whole menu.
  virtual void set_menu(std::vector<TrayMenuEntry> menu) = 0;
  /// Sets the tooltip; the desktop is told only when the text changed.
  virtual void set_tooltip(std::string text) = 0;
  /// The bus name under which the item is registered.
  [[nodiscard]] virtual std::string bus_name() const = 0;
};

/// A menu label as dbusmenu shows it: "_" marks the access key there, so every "_" of our text
/// is doubled and shows as itself.
std::string dbusmenu_label(std::string_view text);

}  // namespace quelt::desktop

/*
 * Converts label notation, checks ids and changes labels on the menu bar as plain data.
 * Relabelling stops at the first match, trying a submenu before its own items, so it reaches the
 * intended entry only if ids are unique across submenus and custom items alike.
 */
#include "shell/menu_model.hpp"

#include <set>

namespace quelt::shell {

std::string to_gtk_mnemonic(std::string_view label) {
  std::string out;
  out.reserve(label.size() + 1);
  // "&Cut && a_b" becomes "_Cut & a__b"; a lone "&" at the end becomes "_" too.
  for (std::size_t i = 0; i < label.size(); ++i) {
    const char c = label[i];
    if (c == '&') {
      if (i + 1 < label.size() && label[i + 1] == '&') {
        out += '&';
        ++i;
      } else {
        out += '_';
      }
    } else if (c == '_') {
      out += "__";
    } else {
      out += c;
    }
  }
  return out;
}

bool menu_ids_unique(const MenuBar& bar) {
  std::set<std::string_view> seen;
  // Empty ids pass without being recorded, so several entries may go without one.
  const auto fresh = [&seen](std::string_view id) { return id.empty() || seen.insert(id).second; };
  for (const auto& submenu : bar) {
    if (!fresh(submenu.id)) return false;
    for (const auto& item : submenu.items) {
      if (item.kind == MenuItem::Kind::Custom && !fresh(item.id)) return false;
    }
  }
  return true;
}

bool relabel_menu_entry(MenuBar& bar, std::string_view id, const std::string& text) {
  for (auto& submenu : bar) {
    if (!submenu.id.empty() && submenu.id == id) {
      submenu.label = text;
      return true;
    }
    for (auto& item : submenu.items) {
      if (item.kind == MenuItem::Kind::Custom && item.id == id) {
        item.label = text;
        return true;
      }
    }
  }
  return false;
}

}  // namespace quelt::shell

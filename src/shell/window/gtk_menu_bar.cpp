/*
 * Turns the menu model into GTK widgets in one pass and keeps two tables for later use. A binding
 * for each item that is not a separator carries a copy of the model item to the activate callback,
 * and a map from id to widget lets set_label find what it may rename. Submenu headers and custom
 * items share that map, so their ids must differ: emplace keeps the first of two equal ids.
 */
#include "shell/window/gtk_menu_bar.hpp"

#include "shell/window/window_log.hpp"

namespace quelt::shell::gtk {

GtkMenuBarView::GtkMenuBarView(const MenuBar& bar, GtkAccelGroup* accel_group, Activate on_activate)
    : bar_(adopt(gtk_menu_bar_new())), on_activate_(std::move(on_activate)) {
  for (const auto& submenu : bar) {
    GtkWidget* header = gtk_menu_item_new_with_mnemonic(to_gtk_mnemonic(submenu.label).c_str());
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accel_group);
    for (const auto& item : submenu.items) add_item(menu, item, accel_group);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(header), menu);
    gtk_widget_set_sensitive(header, submenu.enabled);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar_.get()), header);
    if (!submenu.id.empty()) labelled_.emplace(submenu.id, header);
  }
  gtk_widget_show_all(bar_.get());
}

GtkWidget* GtkMenuBarView::add_item(GtkWidget* menu, const MenuItem& item, GtkAccelGroup* accel_group) {
  if (item.kind == MenuItem::Kind::Separator) {
    GtkWidget* separator = gtk_separator_menu_item_new();
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), separator);
    return separator;
  }
  GtkWidget* widget = gtk_menu_item_new_with_mnemonic(to_gtk_mnemonic(item.label).c_str());
  gtk_widget_set_sensitive(widget, item.enabled);
  if (!item.accelerator.empty()) {
    guint key = 0;
    GdkModifierType modifiers{};
    gtk_accelerator_parse(item.accelerator.c_str(), &key, &modifiers);
    // An accelerator that cannot be parsed leaves the key at 0; the item still works by click and
    // access key.
    if (key != 0) {
      gtk_widget_add_accelerator(widget, "activate", accel_group, key, modifiers, GTK_ACCEL_VISIBLE);
    } else {
      window_logger("quelt_data_lib::window")->warn("Menu item {} has an accelerator GTK cannot read: {}", item.id, item.accelerator);
    }
  }
  // The callback receives the binding's address, so each one lives on the heap: when the vector
  // grows, the pointers move and the bindings stay put.
  auto binding = std::make_unique<Binding>();
  binding->item = item;
  binding->owner = this;
  binding->activate = SignalConnection(widget, "activate", G_CALLBACK(&GtkMenuBarView::on_item_activate), binding.get());
  bindings_.push_back(std::move(binding));
  // Standard items stay out of the map, so set_label cannot reach them.
  if (item.kind == MenuItem::Kind::Custom && !item.id.empty()) labelled_.emplace(item.id, widget);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  return widget;
}

void GtkMenuBarView::on_item_activate(GtkMenuItem* /*widget*/, gpointer data) {
  auto* binding = static_cast<Binding*>(data);
  try {
    if (binding->owner->on_activate_) binding->owner->on_activate_(binding->item);
  } catch (const std::exception& e) {
    window_logger("quelt_data_lib::window")->error("Menu item failed: {}", e.what());
  }
}

bool GtkMenuBarView::set_label(const std::string& id, const std::string& text) {
  const auto it = labelled_.find(id);
  if (it == labelled_.end()) return false;
  gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), to_gtk_mnemonic(text).c_str());
  // Has the underscore in the new text read as the access key mark instead of being shown.
  gtk_menu_item_set_use_underline(GTK_MENU_ITEM(it->second), TRUE);
  return true;
}

}  // namespace quelt::shell::gtk

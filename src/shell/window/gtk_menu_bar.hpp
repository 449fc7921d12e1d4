#pragma once
// A GtkMenuBar built from the menu model, with the accelerators of its items on the window's
// accelerator group. Choosing an item (click, access key or accelerator) calls one handler with
// the model's item.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "shell/menu_model.hpp"
#include "shell/window/gobject_ptr.hpp"

namespace quelt::shell::gtk {

class GtkMenuBarView {
 public:
  using Activate = std::function<void(const MenuItem&)>;

  /// Builds the bar; accelerators go to `accel_group`. UI thread only.
  GtkMenuBarView(const MenuBar& bar, GtkAccelGroup* accel_group, Activate on_activate);
  GtkMenuBarView(const GtkMenuBarView&) = delete;
  GtkMenuBarView& operator=(const GtkMenuBarView&) = delete;

  /// The bar, to pack into the window.
  [[nodiscard]] GtkWidget* widget() const { return bar_.get(); }

  /// Sets the text of the submenu or custom item `id`; false when there is none.
  bool set_label(const std::string& id, const std::string& text);

 private:
  struct Binding {
    MenuItem item;
    GtkMenuBarView* owner = nullptr;
    SignalConnection activate;
  };

  static void on_item_activate(GtkMenuItem* widget, gpointer data);
  GtkWidget* add_item(GtkWidget* menu, const MenuItem& item, GtkAccelGroup* accel_group);

  GObjectPtr<GtkWidget> bar_;
  Activate on_activate_;
  std::vector<std::unique_ptr<Binding>> bindings_;
  std::map<std::string, GtkWidget*, std::less<>> labelled_;
};

}  // namespace quelt::shell::gtk

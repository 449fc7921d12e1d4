/*
 * Holds the main window's settings and the operations on it. The window is looked up by its label
 * on each call and no handle is kept, so a window that is gone is simply not found. `TrayFlags`
 * ties the parts together: hiding and showing record whether the program itself put the window
 * away, and the close handler reads the flags to choose between hiding and closing.
 */
#include "app/main_window.hpp"

#include "app/app_menu.hpp"
#include "app/window_events.hpp"
#include "base/app_info.hpp"

namespace quelt::app {
namespace {

constexpr int kMainWidth = 1280;
constexpr int kMainHeight = 800;
constexpr int kMainMinWidth = 800;
constexpr int kMainMinHeight = 600;

}  // namespace

shell::WindowOptions main_window_options(std::string url) {
  shell::WindowOptions options;
  options.label = std::string(kMainWindowLabel);
  options.title = std::string(kProductName);
  options.url = std::move(url);
  options.width = kMainWidth;
  options.height = kMainHeight;
  options.min_width = kMainMinWidth;
  options.min_height = kMainMinHeight;
  options.resizable = true;
  options.centred = true;
  // Nothing appears until `present` is called, which lets a start stay in the tray.
  options.visible = false;
  options.developer_tools = false;
  options.menu = app_menu_bar();
  return options;
}

void show_main_window(shell::DesktopUi& ui, TrayFlags& flags) {
  flags.hidden_to_tray = false;
  if (const auto window = ui.find_window(kMainWindowLabel)) window->present();
}

void hide_main_window(shell::DesktopUi& ui, TrayFlags& flags) {
  if (const auto window = ui.find_window(kMainWindowLabel)) window->hide();
  // Set even when no window was found, so `main_window_hidden` then answers true.
  flags.hidden_to_tray = true;
}

bool main_window_active(const shell::DesktopUi& ui) {
  const auto window = ui.find_window(kMainWindowLabel);
  return window && window->is_active();
}

bool main_window_hidden(const shell::DesktopUi& ui, const TrayFlags& flags) {
  // A window just created is invisible too, but the flag is still false, so it does not count as
  // hidden by the program.
  if (!flags.hidden_to_tray) return false;
  const auto window = ui.find_window(kMainWindowLabel);
  return !window || !window->is_visible();
}

shell::WindowHandlers main_window_handlers(shell::DesktopUi& ui, TrayFlags& flags, std::function<void()> open_guide) {
  shell::WindowHandlers handlers;
  handlers.on_close_requested = [&ui, &flags](shell::Window& window) {
    switch (on_close_requested(window.label(), flags.tray_ready, flags.quit_requested)) {
      case CloseAction::HideToTray:
        hide_main_window(ui, flags);
        return shell::CloseResponse::Keep;
      case CloseAction::LetClose:
        break;
    }
    return shell::CloseResponse::Close;
  };
  handlers.on_menu_item = [open_guide = std::move(open_guide)](shell::Window&, std::string_view item_id) {
    // An empty `open_guide` is skipped, since calling an empty `std::function` throws.
    if (on_menu_event(item_id) == MenuAction::OpenGuide && open_guide) open_guide();
  };
  return handlers;
}

}  // namespace quelt::app

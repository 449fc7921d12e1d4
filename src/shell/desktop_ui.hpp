#pragma once
// The desktop user interface as the program sees it: windows holding a web view on the command
// channel's page, the event loop of the UI thread, and the desktop's services (dialogs,
// clipboard, notifications, opening links and folders). The GTK implementation lives in the
// window module (shell/window/, loaded at run time); the back end and its tests know only these
// interfaces.
//
// Threads: the UI thread is the thread that created the `DesktopUi` and runs its event loop.
// Every function here may be called from any thread unless it says otherwise; actions are
// carried out on the UI thread (at once when called there), and queries read the state the UI
// thread keeps up to date.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/menu_model.hpp"

namespace quelt::shell {

class Window;

/// What a close request turns into.
enum class CloseResponse {
  Close,  ///< the window closes and is gone; when it was the last one the event loop ends
  Keep,   ///< the close is cancelled; the window stays as the handler left it (e.g. hidden)
};

/// How a window is made. The values describe the window when it is created.
struct WindowOptions {
  /// The name by which the program finds the window.
  std::string label;
  std::string title;
  /// The page. Its origin is the only one the view shows (see navigation_policy.hpp).
  std::string url;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  /// Centred on the screen; otherwise the desktop places it.
  bool centred = true;
  /// Shown at once; a hidden window is shown later with `show` or `present`.
  bool visible = false;
  /// The web view's inspector and its context-menu entry.
  bool developer_tools = false;
  /// The window's menu bar; none when empty.
  MenuBar menu;
};

/// The program's answers to what happens in a window. Each runs on the UI thread; each may be
/// left empty.
struct WindowHandlers {
  /// A close request (title bar, the Close Window item, `request_close`). Empty: Close.
  std::function<CloseResponse(Window&)> on_close_requested;
  /// A custom menu item was chosen, by click or accelerator; receives its id.
  std::function<void(Window&, std::string_view item_id)> on_menu_item;
  /// A link the view may not show that the desktop may open. Empty: `DesktopUi::open_link`.
  std::function<void(std::string_view url)> on_external_link;
  /// The view's page finished loading.
  std::function<void(Window&, std::string_view url)> on_load_finished;
  /// The view's page failed to load; the reason is the engine's text.
  std::function<void(Window&, std::string_view url, std::string_view reason)> on_load_failed;
};

/// One window with its web view.
class Window {
 public:
  virtual ~Window() = default;

  /// The label given at creation.
  [[nodiscard]] virtual const std::string& label() const = 0;

  /// Makes the window visible, without taking the focus.
  virtual void show() = 0;
  /// Hides the window; the page stays loaded as it is.
  virtual void hide() = 0;
  /// Shows the window, takes it out of the minimized state and gives it the focus.
  virtual void present() = 0;
  virtual void minimize() = 0;
  virtual void unminimize() = 0;
  /// Maximizes the window (the desktop may refuse; that is not an error).
  virtual void maximize() = 0;
  /// Makes the window take the keyboard focus.
  virtual void focus() = 0;

  /// Whether the window is open and shown.
  [[nodiscard]] virtual bool is_visible() const = 0;
  /// Whether the window is open, shown and has the keyboard focus.
  [[nodiscard]] virtual bool is_active() const = 0;
  [[nodiscard]] virtual bool is_minimized() const = 0;
  [[nodiscard]] virtual bool is_maximized() const = 0;
  /// False once the window has closed; every action is then ignored.
  [[nodiscard]] virtual bool is_open() const = 0;

  /// Loads `url` in the view; its origin becomes the view's own origin.
  virtual void load(std::string url) = 0;
  /// The URL of the view's page (empty before the first load starts).
  [[nodiscard]] virtual std::string url() const = 0;

  /// Sets the text of the submenu or custom item with this id ("&" marks the access key).
  /// Unknown ids are ignored.
  virtual void set_menu_label(std::string id, std::string text) = 0;

  /// Asks to close, as the title bar's close button does: the close handler decides.
  virtual void request_close() = 0;
  /// Closes the window without asking.
  virtual void close() = 0;
};

/// A filter of a file dialog: a name and glob patterns ("*.csv").
struct FileFilter {
  std::string name;
  std::vector<std::string> patterns;
};

/// A native file dialog.
struct FileDialogRequest {
  enum class Kind { OpenFile, OpenFiles, OpenFolder, OpenFolders, SaveFile };

  Kind kind = Kind::OpenFile;
  std::string title;
  /// The folder the dialog starts in; empty leaves it to the desktop.
  std::filesystem::path folder;
  /// SaveFile: the suggested file name.
  std::string file_name;
  std::vector<FileFilter> filters;
  /// The window the dialog belongs to (modal over it); empty or unknown: none.
  std::string parent_label;
};

/// A native message box.
struct MessageDialogRequest {
  enum class Kind { Info, Warning, Error };
  enum class Buttons { Ok, OkCancel, YesNo };

  Kind kind = Kind::Info;
  Buttons buttons = Buttons::Ok;
  std::string title;
  std::string message;
  std::string parent_label;
};

/// The desktop user interface: windows, the event loop and the desktop's services.
class DesktopUi {
 public:
  virtual ~DesktopUi() = default;

  /// Creates a window on `options.url`. UI thread only. The window stays owned by the UI until
  /// it closes; the returned handle stays safe to use afterwards (every action is ignored).
  virtual std::shared_ptr<Window> create_window(WindowOptions options, WindowHandlers handlers) = 0;
  /// The open window with this label, or null.
  [[nodiscard]] virtual std::shared_ptr<Window> find_window(std::string_view label) const = 0;

  /// Runs the event loop on the UI thread until `quit` is called or the last window has closed;
  /// returns the exit code given to `quit`, or 0.
  virtual int run_event_loop() = 0;
  /// Closes every window without asking and ends the event loop with `exit_code`.
  virtual void quit(int exit_code) = 0;
  /// Runs `work` on the UI thread, later, in the order posted. Work posted after the loop has
  /// ended is dropped.
  virtual void post(std::function<void()> work) = 0;
  /// Whether the caller is on the UI thread.
  [[nodiscard]] virtual bool on_ui_thread() const = 0;

  /// Opens an http, https or mailto URL with the desktop's handler (never through a shell).
  /// Other URLs are refused with a message.
  virtual std::expected<void, std::string> open_link(std::string_view url) = 0;
  /// Opens an existing folder in the desktop's file manager.
  virtual std::expected<void, std::string> open_folder(const std::filesystem::path& folder) = 0;

  /// Reads the clipboard's text; `done` runs on the UI thread with none when the clipboard
  /// holds no text.
  virtual void read_clipboard_text(std::function<void(std::optional<std::string>)> done) = 0;
  /// Puts `text` on the clipboard.
  virtual void write_clipboard_text(std::string text) = 0;

  /// Shows a file dialog; `done` runs once on the UI thread with the chosen paths, empty when
  /// the user cancelled.
  virtual void show_file_dialog(FileDialogRequest request,
                                std::function<void(std::vector<std::filesystem::path>)> done) = 0;
  /// Shows a message box; `done` runs once on the UI thread with true for OK or Yes.
  virtual void show_message_dialog(MessageDialogRequest request, std::function<void(bool)> done) = 0;

  /// Shows a desktop notification. Blocks for the round trip to the notification service, so
  /// call it from a task thread. Where the desktop has no notification service the first
  /// failure is logged as a warning ("Notifications unavailable: ..."); every failure is
  /// returned.
  virtual std::expected<void, std::string> notify(std::string_view title, std::string_view body) = 0;
};

/// How the desktop user interface is started.
struct DesktopOptions {
  /// The application's name as the desktop shows it (notifications, window class).
  std::string app_name;
  /// The web view's own folder: its storage goes to "data" and its cache to "cache" inside.
  std::filesystem::path web_data_dir;
};

/// Starts the desktop user interface on the calling thread, which becomes the UI thread, from
/// the window module beside the running executable (`window_module_path`). Fails with the
/// reason when the module is missing, cannot be loaded or comes from another build, when
/// there is no display, or when the program was built without the window; the program then
/// runs headless. At most one may exist in a process.
std::expected<std::unique_ptr<DesktopUi>, std::string> create_desktop_ui(const DesktopOptions& options);

/// The same from the window module at `module`. The module, once loaded, stays in the process.
std::expected<std::unique_ptr<DesktopUi>, std::string> create_desktop_ui(const DesktopOptions& options,
                                                                         const std::filesystem::path& module);

/// The window module's place: "quelt-data-window.so" in the folder of the running executable
/// (links resolved, so a link to the program elsewhere finds it too). Empty when the
/// executable's own path cannot be read.
std::filesystem::path window_module_path();

}  // namespace quelt::shell

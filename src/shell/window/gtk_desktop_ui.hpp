#pragma once
// The desktop user interface on GTK 3 and WebKitGTK 4.1: one web context (sandboxed web
// processes, the view's own data and cache folders) shared by the windows, the GTK main loop,
// and the desktop's services. The web context is made when the first window is built, so a
// start that shows no window has none.

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <webkit2/webkit2.h>

#include "shell/desktop_ui.hpp"
#include "shell/window/gobject_ptr.hpp"
#include "shell/window/gtk_web_window.hpp"
#include "shell/window/ui_thread.hpp"

namespace quelt::shell::gtk {

class GtkDesktopUi final : public DesktopUi {
 public:
  /// GTK must be initialised on this thread already.
  explicit GtkDesktopUi(const DesktopOptions& options);
  ~GtkDesktopUi() override;
  GtkDesktopUi(const GtkDesktopUi&) = delete;
  GtkDesktopUi& operator=(const GtkDesktopUi&) = delete;

  std::shared_ptr<Window> create_window(WindowOptions options, WindowHandlers handlers) override;
  [[nodiscard]] std::shared_ptr<Window> find_window(std::string_view label) const override;
  int run_event_loop() override;
  void quit(int exit_code) override;
  void post(std::function<void()> work) override;
  [[nodiscard]] bool on_ui_thread() const override { return ui_.current(); }

  std::expected<void, std::string> open_link(std::string_view url) override;
  std::expected<void, std::string> open_folder(const std::filesystem::path& folder) override;
  void read_clipboard_text(std::function<void(std::optional<std::string>)> done) override;
  void write_clipboard_text(std::string text) override;
  void show_file_dialog(FileDialogRequest request,
                        std::function<void(std::vector<std::filesystem::path>)> done) override;
  void show_message_dialog(MessageDialogRequest request, std::function<void(bool)> done) override;
  std::expected<void, std::string> notify(std::string_view title, std::string_view body) override;

 private:
  struct PendingDialog;

  // The one web context, created on first use. UI thread only.
  WebKitWebContext* web_context();
  void window_closed(const std::string& label);
  void close_all_windows();
  void end_loop();
  GtkWindow* parent_of(const std::string& label) const;
  void finish_dialog(PendingDialog* dialog);

  UiThread ui_;
  std::string app_name_;
  std::filesystem::path web_data_dir_;
  GObjectPtr<WebKitWebContext> context_;
  // A token whose weak copies in queued work tell whether this object still exists.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);

  mutable std::mutex windows_mutex_;
  std::vector<std::shared_ptr<GtkWebWindow>> windows_;

  // UI thread only.
  bool looping_ = false;
  bool quit_pending_ = false;
  std::vector<std::unique_ptr<PendingDialog>> dialogs_;

  std::atomic<bool> loop_ended_{false};
  std::atomic<int> exit_code_{0};

  std::mutex notify_mutex_;
  bool notify_ready_ = false;
  std::atomic<bool> notify_warned_{false};
};

/// Initialises GTK on the calling thread (after checking that the session bus answers, since
/// WebKit's sandbox ends the process when it does not) and starts the desktop user interface
/// there. At most one runs in a process.
std::expected<std::unique_ptr<DesktopUi>, std::string> start_gtk_desktop_ui(const DesktopOptions& options);

}  // namespace quelt::shell::gtk

#pragma once
// A GtkWindow with the menu bar above a WebKitWebView. The view shows only its own origin (the
// navigation policy); the window carries out close requests as the program's handler says.
//
// A window created hidden holds nothing of GTK or WebKit until it is first shown: the program
// may sit in the tray for hours without a web view (and its web processes) it does not show.
// Until then the window keeps what it was asked (the page to load, menu texts, maximize) and
// applies it when it is built.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/desktop_ui.hpp"
#include "shell/navigation_policy.hpp"
#include "shell/window/gobject_ptr.hpp"
#include "shell/window/gtk_menu_bar.hpp"
#include "shell/window/ui_thread.hpp"

namespace quelt::shell::gtk {

/// What a window needs of the desktop user interface that made it.
struct WindowHost {
  /// Opens a link with the desktop's handler (the default for links leaving the view).
  std::function<void(std::string_view url)> open_link;
  /// The File menu's Quit.
  std::function<void()> quit;
  /// The window has closed; called once, on the UI thread.
  std::function<void(const std::string& label)> closed;
  /// The web context the view is made in, created on first use. UI thread only.
  std::function<WebKitWebContext*()> web_context;
};

class GtkWebWindow final : public Window, public std::enable_shared_from_this<GtkWebWindow> {
 public:
  /// Makes the window. With `options.visible` it is built, shown and starts loading
  /// `options.url` at once; otherwise all of that waits for the first `show` or `present`. UI
  /// thread only.
  static std::shared_ptr<GtkWebWindow> create(WindowOptions options, WindowHandlers handlers, WindowHost host);
  ~GtkWebWindow() override;
  GtkWebWindow(const GtkWebWindow&) = delete;
  GtkWebWindow& operator=(const GtkWebWindow&) = delete;

  [[nodiscard]] const std::string& label() const override { return label_; }
  void show() override;
  void hide() override;
  void present() override;
  void minimize() override;
  void unminimize() override;
  void maximize() override;
  void focus() override;
  [[nodiscard]] bool is_visible() const override { return open_ && visible_; }
  [[nodiscard]] bool is_active() const override { return open_ && visible_ && active_; }
  [[nodiscard]] bool is_minimized() const override { return open_ && minimized_; }
  [[nodiscard]] bool is_maximized() const override { return open_ && maximized_; }
  [[nodiscard]] bool is_open() const override { return open_; }
  void load(std::string url) override;
  [[nodiscard]] std::string url() const override;
  void set_menu_label(std::string id, std::string text) override;
  void request_close() override;
  void close() override;

  /// Whether the GTK window and its view exist (from the first show until the window closes).
  [[nodiscard]] bool is_built() const { return built_; }
  /// The GTK window while open and built, for dialogs that belong to it. UI thread only.
  [[nodiscard]] GtkWindow* gtk_window() const { return window_ ? GTK_WINDOW(window_.get()) : nullptr; }

 private:
  struct Private {};

 public:
  GtkWebWindow(Private, WindowOptions options, WindowHandlers handlers, WindowHost host);

 private:
  // Builds the GTK window and its view from the options kept so far, once.
  void ensure_built();
  void build(WebKitWebContext* context, const WindowOptions& options);
  // Runs `action` with the window on the UI thread while it is open.
  void on_ui(std::function<void(GtkWebWindow&)> action);
  void load_now(const std::string& url);
  void set_url(std::string url);
  void send_out(std::string_view url);
  void run_standard_action(StandardAction action);
  void menu_item_chosen(const MenuItem& item);
  bool policy_decision(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void destroyed();

  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_show(GtkWidget*, gpointer self);
  static void on_hide(GtkWidget*, gpointer self);
  static void on_is_active(GObject*, GParamSpec*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self);
  static void on_uri_changed(GObject*, GParamSpec*, gpointer self);
  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);

  const std::string label_;
  WindowHandlers handlers_;
  WindowHost host_;
  UiThread ui_;

  std::atomic<bool> open_{true};
  std::atomic<bool> visible_{false};
  std::atomic<bool> active_{false};
  std::atomic<bool> minimized_{false};
  std::atomic<bool> maximized_{false};
  mutable std::mutex url_mutex_;
  std::string url_;

  std::atomic<bool> built_{false};

  // UI thread only from here on.
  // What the window is built from, kept until then: later loads and relabels update it.
  WindowOptions pending_;
  bool maximize_when_built_ = false;
  bool minimize_when_built_ = false;
  std::optional<Origin> own_origin_;
  int web_process_restarts_ = 0;
  // The current load failed or was stopped; its end is then no finished page.
  bool load_failed_ = false;
  GObjectPtr<GtkWidget> window_;
  GObjectPtr<GtkAccelGroup> accel_group_;
  WebKitWebView* view_ = nullptr;  // owned by the window's container
  std::unique_ptr<GtkMenuBarView> menu_;
  std::vector<SignalConnection> connections_;
};

}  // namespace quelt::shell::gtk

/*
 * Hosts one WebKit view in a GTK top-level window whose widgets are made late, at the first need
 * to show it. Calls from the program pass through on_ui to the UI thread, where they act on the
 * widgets, or change the kept options and flags while there are none. GTK and WebKit signals come
 * back through static callbacks that update the state and call the program's handlers. Navigation
 * is judged against the origin of the address last given to load_now. Closing ends in destroyed(),
 * which drops the GTK references and then tells the host.
 */
#include "shell/window/gtk_web_window.hpp"

#include <stdexcept>

#include "shell/window/window_log.hpp"

namespace quelt::shell::gtk {
namespace {

// A web process that keeps dying is not brought back endlessly.
constexpr int kMaxWebProcessRestarts = 3;

auto web_window_log() { return window_logger("quelt_data_lib::window"); }

// Signals are connected with the window itself as their data pointer, which is what makes this
// cast valid.
GtkWebWindow* self_of(gpointer data) { return static_cast<GtkWebWindow*>(data); }

// Runs a handler of the program from a C callback: an exception must not unwind through GTK.
template <class F>
void guarded(const char* what, F&& f) {
  // Callers set their default result before the call, because a handler that throws leaves it
  // untouched: a close handler that fails, for instance, lets the window close.
  try {
    std::forward<F>(f)();
  } catch (const std::exception& e) {
    web_window_log()->error("{} failed: {}", what, e.what());
  }
}

}  // namespace

// A visible window is built right here and not through on_ui, so the caller must be on the UI
// thread and receives any exception from the build. Building waits for make_shared to finish
// because on_destroy needs shared_from_this, which does not work during construction.
std::shared_ptr<GtkWebWindow> GtkWebWindow::create(WindowOptions options, WindowHandlers handlers, WindowHost host) {
  // Read before the options are moved away in the next statement.
  const bool visible = options.visible;
  auto window = std::make_shared<GtkWebWindow>(Private{}, std::move(options), std::move(handlers), std::move(host));
  if (visible) window->ensure_built();
  return window;
}

GtkWebWindow::GtkWebWindow(Private, WindowOptions options, WindowHandlers handlers, WindowHost host)
    : label_(options.label), handlers_(std::move(handlers)), host_(std::move(host)), pending_(std::move(options)) {}

GtkWebWindow::~GtkWebWindow() {
  // The desktop user interface closes its windows on the UI thread before letting them go, so
  // normally nothing GTK is left here.
  connections_.clear();
  // The connections had to go first. Otherwise the destroy signal would reach on_destroy, whose
  // shared_from_this throws once the last owner is gone.
  if (window_) gtk_widget_destroy(window_.get());
}

// Does nothing when the widgets exist or the window has closed. built_ stays true after closing,
// so code that does not come through on_ui must test open_ before it touches window_.
void GtkWebWindow::ensure_built() {
  if (built_ || !open_) return;
  WebKitWebContext* context = host_.web_context ? host_.web_context() : nullptr;
  if (!context) throw std::logic_error("a window needs its web context");
  build(context, pending_);
  built_ = true;
  // Nothing of the kept options is read again: the widgets hold them now.
  pending_.menu.clear();
  // Wishes from before the build are applied now. On a window not yet shown, GTK remembers them
  // and uses them when it appears.
  if (minimize_when_built_) gtk_window_iconify(GTK_WINDOW(window_.get()));
  if (maximize_when_built_) gtk_window_maximize(GTK_WINDOW(window_.get()));
}

// Runs once per window. The order matters: the accelerator group exists before the menu that
// registers on it, and the signals are connected before the first load and the first show, so
// neither goes unnoticed.
void GtkWebWindow::build(WebKitWebContext* context, const WindowOptions& options) {
  // GTK owns the first reference to a top-level window, so this takes another one. window_ thus
  // stays a valid pointer until destroyed() lets it go.
  window_ = retain(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  GtkWindow* window = GTK_WINDOW(window_.get());
  gtk_window_set_title(window, options.title.c_str());
  // Both sides are needed: 1200 by 0 is ignored and GTK picks the size.
  if (options.width > 0 && options.height > 0) gtk_window_set_default_size(window, options.width, options.height);
  // One side is enough here: a minimum width of 800 with no height gives a hint of 800 by 0.
  if (options.min_width > 0 || options.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = options.min_width;
    geometry.min_height = options.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(window, options.resizable);
  gtk_window_set_position(window, options.centred ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);

  accel_group_ = adopt(gtk_accel_group_new());
  gtk_window_add_accel_group(window, accel_group_.get());

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, options.developer_tools);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  // The view holds the settings from here on; g_object_new takes its own reference.
  const auto settings_owner = adopt(settings);
  // The web context can only be set while the view is being constructed, hence g_object_new. The
  // cast gives the variadic call a terminator of pointer size. view_ is a borrowed pointer: once
  // packed, the view belongs to its box, and destroyed() sets the pointer to null.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                       static_cast<void*>(nullptr)));

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // Without a menu there is no bar and menu_ stays null, which set_menu_label checks for. The raw
  // `this` in the handler holds because the window owns the menu and resets it on closing.
  if (!options.menu.empty()) {
    menu_ = std::make_unique<GtkMenuBarView>(options.menu, accel_group_.get(),
                                             [this](const MenuItem& item) { menu_item_chosen(item); });
    gtk_box_pack_start(GTK_BOX(box), menu_->widget(), FALSE, FALSE, 0);
  }
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  // Shows the contents but not the window, so a hidden window is complete and needs one further
  // show call.
  gtk_widget_show_all(box);

  const auto connect = [this](gpointer instance, const char* signal, GCallback handler) {
    connections_.emplace_back(instance, signal, handler, this);
  };
  connect(window, "delete-event", G_CALLBACK(&GtkWebWindow::on_delete_event));
  connect(window, "destroy", G_CALLBACK(&GtkWebWindow::on_destroy));
  connect(window, "show", G_CALLBACK(&GtkWebWindow::on_show));
  connect(window, "hide", G_CALLBACK(&GtkWebWindow::on_hide));
  connect(window, "notify::is-active", G_CALLBACK(&GtkWebWindow::on_is_active));
  connect(window, "window-state-event", G_CALLBACK(&GtkWebWindow::on_window_state));
  connect(view_, "decide-policy", G_CALLBACK(&GtkWebWindow::on_decide_policy));
  connect(view_, "load-changed", G_CALLBACK(&GtkWebWindow::on_load_changed));
  connect(view_, "load-failed", G_CALLBACK(&GtkWebWindow::on_load_failed));
  connect(view_, "notify::uri", G_CALLBACK(&GtkWebWindow::on_uri_changed));
  connect(view_, "permission-request", G_CALLBACK(&GtkWebWindow::on_permission_request));
  connect(view_, "web-process-terminated", G_CALLBACK(&GtkWebWindow::on_web_process_terminated));

  // Loading comes after the connections so that the navigation policy and the address update cover
  // the first page too.
  if (!options.url.empty()) load_now(options.url);
  if (options.visible) gtk_widget_show(window_.get());
}

// The work holds a weak pointer, so waiting work does not prolong the window's life. Whether the
// window is still open is tested when the action runs, not when it was asked for; after closing,
// the action is dropped. The locked pointer keeps the object alive through an action that closes
// it.
void GtkWebWindow::on_ui(std::function<void(GtkWebWindow&)> action) {
  ui_.run([weak = weak_from_this(), action = std::move(action)] {
    const auto self = weak.lock();
    if (self && self->open_) action(*self);
  });
}

void GtkWebWindow::show() {
  on_ui([](GtkWebWindow& w) {
    w.ensure_built();
    gtk_widget_show(w.window_.get());
  });
}

// A window without widgets is hidden already, so there is nothing to remember.
void GtkWebWindow::hide() {
  on_ui([](GtkWebWindow& w) {
    if (w.built_) gtk_widget_hide(w.window_.get());
  });
}

// Builds the window if needed, then shows it, takes it out of the minimized state and raises it.
// This also overrides a minimize() made before the build, which ensure_built applies first.
void GtkWebWindow::present() {
  on_ui([](GtkWebWindow& w) {
    w.ensure_built();
    gtk_widget_show(w.window_.get());
    gtk_window_deiconify(GTK_WINDOW(w.window_.get()));
    gtk_window_present(GTK_WINDOW(w.window_.get()));
  });
}

void GtkWebWindow::minimize() {
  on_ui([](GtkWebWindow& w) {
    if (w.built_) {
      gtk_window_iconify(GTK_WINDOW(w.window_.get()));
    } else {
      w.minimize_when_built_ = true;
    }
  });
}

// Before the build this withdraws an earlier minimize(), so the window opens normally.
void GtkWebWindow::unminimize() {
  on_ui([](GtkWebWindow& w) {
    if (w.built_) {
      gtk_window_deiconify(GTK_WINDOW(w.window_.get()));
    } else {
      w.minimize_when_built_ = false;
    }
  });
}

void GtkWebWindow::maximize() {
  on_ui([](GtkWebWindow& w) {
    if (w.built_) {
      gtk_window_maximize(GTK_WINDOW(w.window_.get()));
    } else {
      w.maximize_when_built_ = true;
    }
  });
}

// Unlike present(), this neither builds nor shows anything: a hidden window stays hidden.
void GtkWebWindow::focus() {
  on_ui([](GtkWebWindow& w) {
    if (w.built_ && gtk_widget_get_visible(w.window_.get())) gtk_window_present(GTK_WINDOW(w.window_.get()));
  });
}

// Before the build the address replaces the kept one. Loading A and then B on a window not yet
// built therefore requests B alone.
void GtkWebWindow::load(std::string url) {
  on_ui([url = std::move(url)](GtkWebWindow& w) {
    if (w.built_) {
      w.load_now(url);
    } else {
      w.pending_.url = url;
    }
  });
}

void GtkWebWindow::load_now(const std::string& url) {
  // Set before the load starts, because policy_decision compares this very navigation with it.
  // Links followed inside the page do not change it.
  own_origin_ = origin_of(url);
  if (!own_origin_) web_window_log()->warn("Window {}: the page {} has no web origin; nothing will show", label_, loggable_url(url));
  webkit_web_view_load_uri(view_, url.c_str());
}

// Returns a copy made under the lock, since the UI thread may replace the text at the same time.
// The value follows what the view reports, not what load() was asked for.
std::string GtkWebWindow::url() const {
  std::scoped_lock lock(url_mutex_);
  return url_;
}

void GtkWebWindow::set_url(std::string url) {
  std::scoped_lock lock(url_mutex_);
  url_ = std::move(url);
}

void GtkWebWindow::set_menu_label(std::string id, std::string text) {
  on_ui([id = std::move(id), text = std::move(text)](GtkWebWindow& w) {
    // Before the build the kept menu model is changed instead, and the bar is later made with the
    // new text.
    const bool found = w.built_ ? (w.menu_ && w.menu_->set_label(id, text)) : relabel_menu_entry(w.pending_.menu, id, text);
    if (!found) web_window_log()->debug("Window {} has no menu entry {}", w.label_, id);
  });
}

void GtkWebWindow::request_close() {
  on_ui([](GtkWebWindow& w) {
    if (w.built_) {
      // Sends a delete-event, so on_delete_event asks the close handler.
      gtk_window_close(GTK_WINDOW(w.window_.get()));
      return;
    }
    // Never shown: the handler decides as it would for the title bar's button.
    CloseResponse response = CloseResponse::Close;
    guarded("The close handler", [&] {
      if (w.handlers_.on_close_requested) response = w.handlers_.on_close_requested(w);
    });
    // The handler may have closed the window itself. Testing open_ again keeps the host from being
    // told twice.
    if (response == CloseResponse::Close && w.open_) w.destroyed();
  });
}

// Closes without asking the close handler. Destroying the widget raises the destroy signal, which
// leads to destroyed(); with no widgets it is called directly.
void GtkWebWindow::close() {
  on_ui([](GtkWebWindow& w) {
    if (w.built_) {
      gtk_widget_destroy(w.window_.get());
    } else {
      w.destroyed();
    }
  });
}

// The window's own handler takes precedence, and the host's opener is the fallback. With neither
// set, the link is dropped.
void GtkWebWindow::send_out(std::string_view url) {
  guarded("Opening a link", [&] {
    if (handlers_.on_external_link) {
      handlers_.on_external_link(url);
    } else if (host_.open_link) {
      host_.open_link(url);
    }
  });
}

// Reached from the menu bar, which exists only in a built window, so window_ and view_ are set.
// Quit goes to the host because it concerns the whole program. CloseWindow takes the delete-event
// path, so the close handler can still refuse.
void GtkWebWindow::run_standard_action(StandardAction action) {
  GtkWindow* window = GTK_WINDOW(window_.get());
  const auto edit = [this](const char* command) { webkit_web_view_execute_editing_command(view_, command); };
  switch (action) {
    case StandardAction::Quit:
      if (host_.quit) host_.quit();
      break;
    case StandardAction::Undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
    case StandardAction::Redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
    case StandardAction::Cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
    case StandardAction::Copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
    case StandardAction::Paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
    case StandardAction::SelectAll: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
    case StandardAction::Minimize: gtk_window_iconify(window); break;
    case StandardAction::Maximize: gtk_window_maximize(window); break;
    case StandardAction::CloseWindow: gtk_window_close(window); break;
  }
}

void GtkWebWindow::menu_item_chosen(const MenuItem& item) {
  if (item.kind == MenuItem::Kind::Standard) {
    run_standard_action(item.action);
  } else if (item.kind == MenuItem::Kind::Custom && handlers_.on_menu_item) {
    handlers_.on_menu_item(*this, item.id);
  }
}

// Returns true when the decision has been settled here and false to leave it to WebKit. A
// main-frame page is judged twice: when it is requested, and again by the address of the response
// that arrives.
bool GtkWebWindow::policy_decision(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  const char* uri = nullptr;
  NavigationStage stage = NavigationStage::Request;
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
      uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      stage = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? NavigationStage::NewWindow
                                                                     : NavigationStage::Request;
      break;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      // Frames and sub-resources are the page's business, bounded by its content policy.
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) return false;
      uri = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response_decision));
      stage = NavigationStage::MainFrameResponse;
      break;
    }
    default:
      return false;
  }

  // A missing address becomes an empty string and a missing own origin a default Origin, so
  // decide_navigation is asked in those cases too.
  const std::string target = uri ? uri : "";
  const Origin none;
  switch (decide_navigation(own_origin_ ? *own_origin_ : none, target, stage)) {
    case NavigationVerdict::Allow:
      // An allowed new window opens in this same view. A link to the program's own origin that
      // asks for a new window is ignored as such and loaded here, and that load passes through the
      // policy again as an ordinary request.
      if (stage != NavigationStage::NewWindow) return false;  // the engine's own handling goes on
      webkit_policy_decision_ignore(decision);
      webkit_web_view_load_uri(view_, target.c_str());
      return true;
    case NavigationVerdict::OpenExternally:
      webkit_policy_decision_ignore(decision);
      web_window_log()->info("Window {}: {} opens outside the program", label_, loggable_url(target));
      send_out(target);
      return true;
    case NavigationVerdict::Refuse:
      webkit_policy_decision_ignore(decision);
      web_window_log()->info("Window {}: navigation to {} refused", label_, loggable_url(target));
      return true;
  }
  return false;
}

// The common end of every way to close. The flags change first, so that actions still waiting in
// on_ui find the window closed. Callers must hold a shared pointer, because the host may drop its
// own in the closed callback.
void GtkWebWindow::destroyed() {
  open_ = false;
  visible_ = false;
  active_ = false;
  // Every GTK reference goes now, on the UI thread; whoever still holds this object later
  // holds nothing of GTK.
  connections_.clear();
  menu_.reset();
  view_ = nullptr;
  // The local keeps the widget's memory valid until this function returns, while window_ is
  // already empty for code called from here.
  auto window = std::move(window_);
  accel_group_.reset();
  guarded("Closing a window", [&] {
    if (host_.closed) host_.closed(label_);
  });
}

gboolean GtkWebWindow::on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = self_of(data);
  // Close stands when there is no handler or when it throws.
  CloseResponse response = CloseResponse::Close;
  guarded("The close handler", [&] {
    if (self->handlers_.on_close_requested) response = self->handlers_.on_close_requested(*self);
  });
  // TRUE stops the close; GTK destroys the window otherwise.
  return response == CloseResponse::Keep ? TRUE : FALSE;
}

void GtkWebWindow::on_destroy(GtkWidget*, gpointer data) {
  // The signal may come while `destroyed` releases the connection that brought it; keep the
  // object alive through it.
  const auto self = self_of(data)->shared_from_this();
  self->destroyed();
}

void GtkWebWindow::on_show(GtkWidget*, gpointer data) { self_of(data)->visible_ = true; }

void GtkWebWindow::on_hide(GtkWidget*, gpointer data) {
  auto* self = self_of(data);
  self->visible_ = false;
  // A hidden window cannot be the active one, so this does not wait for the is-active
  // notification.
  self->active_ = false;
}

void GtkWebWindow::on_is_active(GObject* object, GParamSpec*, gpointer data) {
  self_of(data)->active_ = gtk_window_is_active(GTK_WINDOW(object)) != FALSE;
}

gboolean GtkWebWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* self = self_of(data);
  // The state is a set of bits, tested separately. A maximized window that is then minimized has
  // both, 2 and 4, so a value of 6 sets both flags. Returning FALSE lets other handlers see the
  // event.
  self->minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  self->maximized_ = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  return FALSE;
}

gboolean GtkWebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer data) {
  bool handled = false;
  guarded("The navigation policy", [&] { handled = self_of(data)->policy_decision(decision, type); });
  return handled ? TRUE : FALSE;
}

void GtkWebWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = self_of(data);
  if (event == WEBKIT_LOAD_STARTED) self->load_failed_ = false;
  // WebKit reports a load as finished after a failure as well. The flag, cleared at the start and
  // set by on_load_failed, keeps such a load from reaching the page-loaded handler.
  if (event != WEBKIT_LOAD_FINISHED || self->load_failed_) return;
  const char* uri = webkit_web_view_get_uri(view);
  guarded("The page-loaded handler", [&] {
    if (self->handlers_.on_load_finished) self->handlers_.on_load_finished(*self, uri ? uri : "");
  });
}

gboolean GtkWebWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  auto* self = self_of(data);
  // Set before the exceptions below, so an interrupted or cancelled load is not announced as
  // finished either, though no failure is reported for it.
  self->load_failed_ = true;
  // A load the policy stopped, or one replaced by the next, is no failure.
  if (g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
      g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) {
    return FALSE;
  }
  const std::string reason = error ? error->message : "unknown error";
  web_window_log()->warn("Window {}: the page {} failed to load: {}", self->label_, loggable_url(uri ? uri : ""), reason);
  guarded("The page-failed handler", [&] {
    if (self->handlers_.on_load_failed) self->handlers_.on_load_failed(*self, uri ? uri : "", reason);
  });
  return FALSE;
}

void GtkWebWindow::on_uri_changed(GObject* object, GParamSpec*, gpointer data) {
  const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(object));
  // The view has no address before its first load; null is stored as an empty string.
  self_of(data)->set_url(uri ? uri : "");
}

gboolean GtkWebWindow::on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
  // Camera, location, page notifications and the like: the program offers its own services for
  // what it needs, and previews of stored objects get none of these.
  web_window_log()->info("Window {}: a page permission request was denied", self_of(data)->label_);
  webkit_permission_request_deny(request);
  return TRUE;
}

void GtkWebWindow::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                             gpointer data) {
  auto* self = self_of(data);
  // The program ended the process itself, so nothing is reloaded.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it exceeded its memory limit" : "it crashed";
  // With a limit of 3, the first three ends reload the page and the fourth is only logged. A
  // successful load does not set the count back, so the limit holds for the life of the window.
  if (self->web_process_restarts_ >= kMaxWebProcessRestarts) {
    web_window_log()->error("Window {}: the web page process ended ({}); not reloading again", self->label_, why);
    return;
  }
  ++self->web_process_restarts_;
  web_window_log()->error("Window {}: the web page process ended ({}); reloading the page", self->label_, why);
  webkit_web_view_reload(view);
}

}  // namespace quelt::shell::gtk

/*
 * Runs the desktop side of the program on GTK: web windows, dialogs, clipboard, notifications,
 * links and the main loop. Work that touches GTK windows, dialogs or the clipboard goes through
 * `ui_` or is checked to be on its thread. Such deferred work carries a weak copy of `alive_` and
 * does nothing once the destructor has dropped the token. Open dialogs live in `dialogs_` and
 * leave it through a posted task, while windows live in a list under its own mutex. The loop ends
 * on `quit` or when the last window has closed. `start_gtk_desktop_ui` must succeed first, as it
 * initialises GTK.
 */
#include "shell/window/gtk_desktop_ui.hpp"

#include <cstdlib>
#include <stdexcept>

#include <gio/gio.h>
#include <libnotify/notify.h>

#include "shell/window/window_log.hpp"
#include "shell/navigation_policy.hpp"

namespace quelt::shell {
namespace gtk {
namespace {

auto desktop_ui_log() { return window_logger("quelt_data_lib::desktop"); }

// GLib can report failure without filling in an error, so both the pointer and its message are
// tested before the fallback is used.
std::string error_text(const GErrorPtr& error, std::string_view fallback) {
  return error && error->message ? std::string(error->message) : std::string(fallback);
}

// The web view's own folders hold its local storage and cookies: readable by the user only.
void make_private_dir(const std::filesystem::path& dir) {
  // Creating a folder leaves an existing one's mode alone, so the mode is replaced on each call. A
  // failure is only logged and the web view is still given the folder.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!ec) std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
  if (ec) desktop_ui_log()->warn("Cannot prepare the web view folder {}: {}", dir.string(), ec.message());
}

// The single and multiple kinds share an action; `show_file_dialog` switches multiple selection on
// separately.
GtkFileChooserAction chooser_action(FileDialogRequest::Kind kind) {
  switch (kind) {
    case FileDialogRequest::Kind::OpenFile:
    case FileDialogRequest::Kind::OpenFiles: return GTK_FILE_CHOOSER_ACTION_OPEN;
    case FileDialogRequest::Kind::OpenFolder:
    case FileDialogRequest::Kind::OpenFolders: return GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    case FileDialogRequest::Kind::SaveFile: return GTK_FILE_CHOOSER_ACTION_SAVE;
  }
  return GTK_FILE_CHOOSER_ACTION_OPEN;
}

GtkMessageType message_type(MessageDialogRequest::Kind kind) {
  switch (kind) {
    case MessageDialogRequest::Kind::Info: return GTK_MESSAGE_INFO;
    case MessageDialogRequest::Kind::Warning: return GTK_MESSAGE_WARNING;
    case MessageDialogRequest::Kind::Error: return GTK_MESSAGE_ERROR;
  }
  return GTK_MESSAGE_INFO;
}

GtkButtonsType buttons_type(MessageDialogRequest::Buttons buttons) {
  switch (buttons) {
    case MessageDialogRequest::Buttons::Ok: return GTK_BUTTONS_OK;
    case MessageDialogRequest::Buttons::OkCancel: return GTK_BUTTONS_OK_CANCEL;
    case MessageDialogRequest::Buttons::YesNo: return GTK_BUTTONS_YES_NO;
  }
  return GTK_BUTTONS_OK;
}

using TextDone = std::function<void(std::optional<std::string>)>;

void clipboard_text_received(GtkClipboard*, const gchar* text, gpointer data) {
  // Takes back the handler that `read_clipboard_text` released, so it is freed even when the
  // callback throws. The catch keeps the exception from passing through GTK's C code. A null
  // `text` means no text was available and is passed on as no value, unlike an empty string.
  const std::unique_ptr<TextDone> done(static_cast<TextDone*>(data));
  try {
    (*done)(text ? std::optional<std::string>(text) : std::nullopt);
  } catch (const std::exception& e) {
    desktop_ui_log()->error("Reading the clipboard failed: {}", e.what());
  }
}

}  // namespace

// A dialog on screen and the one answer still owed to whoever opened it.
struct GtkDesktopUi::PendingDialog {
  GtkDesktopUi* owner = nullptr;
  // Our own reference, which keeps the object valid for disconnecting and destroying even after
  // GTK has let go of it.
  GObjectPtr<GObject> dialog;
  SignalConnection response;
  // Connected for message dialogs only; a file dialog leaves it empty.
  SignalConnection destroy;
  std::function<void(std::vector<std::filesystem::path>)> files_done;
  std::function<void(bool)> answer_done;
  // Set before a callback runs, so a signal that arrives during or after the callback does not
  // answer again.
  bool finished = false;

  void answer_files(std::vector<std::filesystem::path> paths) {
    if (finished) return;
    finished = true;
    try {
      if (files_done) files_done(std::move(paths));
    } catch (const std::exception& e) {
      desktop_ui_log()->error("A file dialog's answer failed: {}", e.what());
    }
  }
  void answer(bool yes) {
    if (finished) return;
    finished = true;
    try {
      if (answer_done) answer_done(yes);
    } catch (const std::exception& e) {
      desktop_ui_log()->error("A message dialog's answer failed: {}", e.what());
    }
  }

  // Any response but accept, such as Cancel or closing the dialog, leaves `paths` empty, and that
  // is the answer the opener gets.
  static void on_file_response(GtkNativeDialog* native, gint response_id, gpointer data) {
    auto* self = static_cast<PendingDialog*>(data);
    std::vector<std::filesystem::path> paths;
    if (response_id == GTK_RESPONSE_ACCEPT) {
      // The caller owns both the list and its strings: `GCharPtr` frees each name once it is
      // copied, and `g_slist_free` frees only the nodes.
      GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
      for (GSList* it = names; it; it = it->next) {
        const GCharPtr name(static_cast<char*>(it->data));
        paths.emplace_back(name.get());
      }
      g_slist_free(names);
    }
    self->answer_files(std::move(paths));
    // The removal is only queued here, so `self` is still valid when this handler returns.
    self->owner->finish_dialog(self);
  }
  // The order matters: destroying the dialog emits "destroy", and `on_message_destroy` would
  // record a No if the answer had not been given first. Cancel, No and closing the dialog all
  // count as false.
  static void on_message_response(GtkDialog* dialog, gint response_id, gpointer data) {
    auto* self = static_cast<PendingDialog*>(data);
    self->answer(response_id == GTK_RESPONSE_OK || response_id == GTK_RESPONSE_YES);
    gtk_widget_destroy(GTK_WIDGET(dialog));
  }
  static void on_message_destroy(GtkWidget*, gpointer data) {
    // Destroyed with its parent before anyone answered: that counts as a No.
    auto* self = static_cast<PendingDialog*>(data);
    self->answer(false);
    self->owner->finish_dialog(self);
  }
};

GtkDesktopUi::GtkDesktopUi(const DesktopOptions& options) : app_name_(options.app_name), web_data_dir_(options.web_data_dir) {
  if (!app_name_.empty()) g_set_application_name(app_name_.c_str());
}

// Builds the shared context on first use and returns the same one afterwards. The caller gets a
// borrowed pointer, since `context_` keeps the reference.
WebKitWebContext* GtkDesktopUi::web_context() {
  if (context_) return context_.get();
  GObjectPtr<WebKitWebsiteDataManager> manager;
  // Without a data folder the web view keeps its storage and cookies in memory only, so nothing
  // outlasts the run.
  if (web_data_dir_.empty()) {
    manager = adopt(webkit_website_data_manager_new_ephemeral());
  } else {
    const auto data_dir = web_data_dir_ / "data";
    const auto cache_dir = web_data_dir_ / "cache";
    make_private_dir(data_dir);
    make_private_dir(cache_dir);
    // The property list is variadic and ends at the null pointer; each name before it must be
    // followed by its value.
    manager = adopt(webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                                    cache_dir.c_str(), static_cast<void*>(nullptr)));
  }
  context_ = adopt(webkit_web_context_new_with_website_data_manager(manager.get()));
  // Pages run in sandboxed processes: the program's own page and the previews of stored
  // objects alike. It must be set before the first view starts a web process.
  webkit_web_context_set_sandbox_enabled(context_.get(), TRUE);
  return context_.get();
}

GtkDesktopUi::~GtkDesktopUi() {
  // Dropped first, so that callbacks set off by the steps below, and tasks still queued, find the
  // token expired and leave this object alone.
  alive_.reset();
  for (auto& dialog : dialogs_) {
    dialog->answer_files({});
    dialog->answer(false);
    // The handlers go before the dialog is destroyed; otherwise "destroy" would run
    // `on_message_destroy` and queue a removal in the middle of this teardown.
    dialog->destroy.disconnect();
    dialog->response.disconnect();
    // A native file dialog is not a widget, so the two kinds need different destroy calls.
    if (dialog->dialog && GTK_IS_NATIVE_DIALOG(dialog->dialog.get())) {
      gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(dialog->dialog.get()));
    } else if (dialog->dialog && GTK_IS_WIDGET(dialog->dialog.get())) {
      gtk_widget_destroy(GTK_WIDGET(dialog->dialog.get()));
    }
  }
  dialogs_.clear();
  // The token is already gone, so the windows' closed callbacks no longer reach `window_closed`;
  // the clear at the end of `close_all_windows` is what empties the list.
  close_all_windows();
  context_.reset();
  std::scoped_lock lock(notify_mutex_);
  if (notify_ready_) notify_uninit();
}

// Throws `std::logic_error` off the UI thread. The returned pointer is shared with `windows_`, so
// a caller can keep a window longer than this object lives, which is why each host callback tests
// the token before it uses `this`.
std::shared_ptr<Window> GtkDesktopUi::create_window(WindowOptions options, WindowHandlers handlers) {
  if (!ui_.current()) throw std::logic_error("windows are created on the UI thread");
  WindowHost host;
  std::weak_ptr<int> alive = alive_;
  host.open_link = [this, alive](std::string_view url) {
    if (alive.expired()) return;
    if (const auto opened = open_link(url); !opened) desktop_ui_log()->warn("Could not open a link: {}", opened.error());
  };
  host.quit = [this, alive] {
    if (!alive.expired()) quit(0);
  };
  host.closed = [this, alive](const std::string& label) {
    if (!alive.expired()) window_closed(label);
  };
  host.web_context = [this, alive]() -> WebKitWebContext* { return alive.expired() ? nullptr : web_context(); };
  // Created before the lock is taken, so the mutex covers only the change to the list.
  auto window = GtkWebWindow::create(std::move(options), std::move(handlers), std::move(host));
  std::scoped_lock lock(windows_mutex_);
  windows_.push_back(window);
  return window;
}

// A closed window can stay in the list until `window_closed` removes it, so the label alone is not
// enough to match.
std::shared_ptr<Window> GtkDesktopUi::find_window(std::string_view label) const {
  std::scoped_lock lock(windows_mutex_);
  for (const auto& window : windows_) {
    if (window->label() == label && window->is_open()) return window;
  }
  return nullptr;
}

void GtkDesktopUi::window_closed(const std::string& label) {
  bool none_left = false;
  {
    std::scoped_lock lock(windows_mutex_);
    // Only closed windows go: an open one that has meanwhile taken the same label stays in the
    // list.
    std::erase_if(windows_, [&](const auto& window) { return window->label() == label && !window->is_open(); });
    none_left = windows_.empty();
  }
  // Called after the lock is released. Closing the last window ends the program's loop with
  // whatever `exit_code_` holds at that point.
  if (none_left) end_loop();
}

void GtkDesktopUi::close_all_windows() {
  // Closing works on a copy, because `window_closed` erases from `windows_` while this loop is
  // still running.
  std::vector<std::shared_ptr<GtkWebWindow>> windows;
  {
    std::scoped_lock lock(windows_mutex_);
    windows = windows_;
  }
  // Each close reports back through `window_closed`, which takes the lock itself.
  for (const auto& window : windows) window->close();
  std::scoped_lock lock(windows_mutex_);
  windows_.clear();
}

// `gtk_main_quit` needs a running loop. An earlier request is remembered in `quit_pending_`, and
// `run_event_loop` then returns without entering GTK.
void GtkDesktopUi::end_loop() {
  if (looping_ && gtk_main_level() > 0) {
    gtk_main_quit();
  } else {
    quit_pending_ = true;
  }
}

// The loop runs at most once: a later call returns the stored code at once. If the work of
// `quit(3)` has run before this call, `quit_pending_` is set, `gtk_main` is skipped and the result
// is 3.
int GtkDesktopUi::run_event_loop() {
  if (!ui_.current()) throw std::logic_error("the event loop runs on the UI thread");
  if (!quit_pending_ && !loop_ended_) {
    looping_ = true;
    gtk_main();
    looping_ = false;
  }
  loop_ended_ = true;
  return exit_code_;
}

void GtkDesktopUi::quit(int exit_code) {
  ui_.run([this, alive = std::weak_ptr<int>(alive_), exit_code] {
    if (alive.expired()) return;
    exit_code_ = exit_code;
    close_all_windows();
    end_loop();
  });
}

// Work posted after the loop has ended is dropped silently, as is work still queued when this
// object goes away, so callers must not count on it running.
void GtkDesktopUi::post(std::function<void()> work) {
  if (loop_ended_) return;
  post_to_ui([alive = std::weak_ptr<int>(alive_), work = std::move(work)] {
    if (!alive.expired()) work();
  });
}

std::expected<void, std::string> GtkDesktopUi::open_link(std::string_view url) {
  if (!is_external_link(url)) return std::unexpected("Only web and mail links can be opened: " + loggable_url(url));
  // GIO needs a terminated string, which a `string_view` does not promise.
  const std::string uri(url);
  // Filled by the temporary that `out` returns, whose destructor runs at the end of the `if`
  // condition; the message is therefore ready inside the branch but not within the condition
  // itself.
  GErrorPtr error;
  // GIO starts the desktop's handler with the URI as one argument; no shell reads it.
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, out(error))) {
    return std::unexpected(error_text(error, "no application opens this link"));
  }
  return {};
}

std::expected<void, std::string> GtkDesktopUi::open_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  // With an error code passed in, a missing or unreadable path gives false instead of throwing.
  if (!std::filesystem::is_directory(folder, ec)) return std::unexpected("Not a folder: " + folder.string());
  // `g_filename_to_uri` accepts only absolute paths. Should this step fail, the path is empty and
  // the conversion reports the error.
  const auto absolute = std::filesystem::absolute(folder, ec);
  GErrorPtr error;
  const GCharPtr uri(g_filename_to_uri(absolute.c_str(), nullptr, out(error)));
  if (!uri) return std::unexpected(error_text(error, "the folder has no URI"));
  if (!g_app_info_launch_default_for_uri(uri.get(), nullptr, out(error))) {
    return std::unexpected(error_text(error, "no application opens folders"));
  }
  return {};
}

// `done` may run after this call has returned, and it is not called at all if this object is gone
// before the request starts.
void GtkDesktopUi::read_clipboard_text(std::function<void(std::optional<std::string>)> done) {
  ui_.run([alive = std::weak_ptr<int>(alive_), done = std::move(done)]() mutable {
    if (alive.expired()) return;
    // GTK passes a single pointer to its callback, so the handler moves to the heap and
    // `clipboard_text_received` takes over its ownership.
    auto owned = std::make_unique<TextDone>(std::move(done));
    // GTK calls back exactly once, which frees the handler.
    gtk_clipboard_request_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), clipboard_text_received, owned.release());
  });
}

void GtkDesktopUi::write_clipboard_text(std::string text) {
  ui_.run([alive = std::weak_ptr<int>(alive_), text = std::move(text)] {
    if (alive.expired()) return;
    // GTK copies the text, so the captured string may go when the lambda does.
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), static_cast<gint>(text.size()));
  });
}

// An empty, unknown or closed label gives null, and the dialog then opens without a parent.
GtkWindow* GtkDesktopUi::parent_of(const std::string& label) const {
  if (label.empty()) return nullptr;
  const auto window = find_window(label);
  if (!window) return nullptr;
  // Only our own windows are in the list.
  return static_cast<GtkWebWindow&>(*window).gtk_window();
}

// The request and the callback are moved into the task, so the caller's copies need not outlive
// the call. The answer comes later through `done`, not on return.
void GtkDesktopUi::show_file_dialog(FileDialogRequest request,
                                    std::function<void(std::vector<std::filesystem::path>)> done) {
  ui_.run([this, alive = std::weak_ptr<int>(alive_), request = std::move(request), done = std::move(done)]() mutable {
    if (alive.expired()) return;
    const bool save = request.kind == FileDialogRequest::Kind::SaveFile;
    // Not a widget and not owned by GTK's window list: the reference returned here is ours, and
    // `adopt` takes it over below. The underscores mark the keyboard mnemonics.
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        request.title.c_str(), parent_of(request.parent_label), chooser_action(request.kind),
        save ? "_Save" : "_Open", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    gtk_file_chooser_set_select_multiple(chooser, request.kind == FileDialogRequest::Kind::OpenFiles ||
                                                      request.kind == FileDialogRequest::Kind::OpenFolders);
    // The answer is read as file names, so choices are limited to files that have a local path.
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (save) {
      // GTK itself asks before an existing file is chosen, so the opener gets the path only after
      // the user has agreed.
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (!request.file_name.empty()) gtk_file_chooser_set_current_name(chooser, request.file_name.c_str());
    }
    if (!request.folder.empty()) gtk_file_chooser_set_current_folder(chooser, request.folder.c_str());
    for (const auto& filter : request.filters) {
      GtkFileFilter* gtk_filter = gtk_file_filter_new();
      gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
      for (const auto& pattern : filter.patterns) gtk_file_filter_add_pattern(gtk_filter, pattern.c_str());
      gtk_file_chooser_add_filter(chooser, gtk_filter);  // takes the floating reference
    }

    auto pending = std::make_unique<PendingDialog>();
    pending->owner = this;
    pending->dialog = adopt(G_OBJECT(native));
    pending->files_done = std::move(done);
    // The handler gets the entry's raw address. That stays valid when `dialogs_` grows, since the
    // vector moves the owning pointers and not the entries.
    pending->response = SignalConnection(native, "response", G_CALLBACK(&PendingDialog::on_file_response), pending.get());
    // Stored before the dialog is shown, so the entry already has its owner when a response
    // arrives.
    dialogs_.push_back(std::move(pending));
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
  });
}

void GtkDesktopUi::show_message_dialog(MessageDialogRequest request, std::function<void(bool)> done) {
  ui_.run([this, alive = std::weak_ptr<int>(alive_), request = std::move(request), done = std::move(done)]() mutable {
    if (alive.expired()) return;
    // The message goes in as an argument of "%s"; used as the format itself, a percent sign in it
    // would be read as a conversion.
    GtkWidget* dialog = gtk_message_dialog_new(parent_of(request.parent_label),
                                               static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               message_type(request.kind), buttons_type(request.buttons), "%s",
                                               request.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());

    auto pending = std::make_unique<PendingDialog>();
    pending->owner = this;
    // GTK owns a top-level dialog, so this adds a reference instead of taking one over as the file
    // dialog does.
    pending->dialog = retain(G_OBJECT(dialog));
    pending->answer_done = std::move(done);
    pending->response =
        SignalConnection(dialog, "response", G_CALLBACK(&PendingDialog::on_message_response), pending.get());
    // Covers the case where the parent window closes and takes the dialog with it, with no
    // response signal.
    pending->destroy = SignalConnection(dialog, "destroy", G_CALLBACK(&PendingDialog::on_message_destroy), pending.get());
    dialogs_.push_back(std::move(pending));
    gtk_widget_show(dialog);
  });
}

// Erasing at once would free `self` and its connections while its handler is still running. The
// task only compares the address and never reads through it, so queueing the same entry twice is
// harmless.
void GtkDesktopUi::finish_dialog(PendingDialog* dialog) {
  // Not inside the dialog's own signal: the entry goes once that emission is over.
  post_to_ui([this, alive = std::weak_ptr<int>(alive_), dialog] {
    if (alive.expired()) return;
    std::erase_if(dialogs_, [dialog](const auto& entry) { return entry.get() == dialog; });
  });
}

// The mutex covers the library's start and each notification, and the destructor takes it too
// before shutting the library down.
std::expected<void, std::string> GtkDesktopUi::notify(std::string_view title, std::string_view body) {
  std::scoped_lock lock(notify_mutex_);
  std::string failure;
  // Started on first use. A failed start leaves the flag false, so the next notification tries
  // again.
  if (!notify_ready_) notify_ready_ = notify_init(app_name_.empty() ? "quelt-data" : app_name_.c_str()) != FALSE;
  if (notify_ready_) {
    // The temporary strings live until the end of this statement, which is enough because
    // libnotify copies them.
    const auto notification = adopt(notify_notification_new(std::string(title).c_str(), std::string(body).c_str(), nullptr));
    GErrorPtr error;
    if (notify_notification_show(notification.get(), out(error))) return {};
    failure = error_text(error, "the notification service refused the notification");
  } else {
    failure = "the notification library could not start";
  }
  // Only the first failure is logged, so a desktop without a notification service does not fill
  // the log; each caller still gets the reason.
  if (!notify_warned_.exchange(true)) desktop_ui_log()->warn("Notifications unavailable: {}", failure);
  return std::unexpected(failure);
}

std::expected<std::unique_ptr<DesktopUi>, std::string> start_gtk_desktop_ui(const DesktopOptions& options) {
  // Stays set after a successful start, even once that object is destroyed, so a process gets one
  // desktop interface. The failures below reset it, and a later call may try again.
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return std::unexpected("The desktop user interface is already running");

  // With its sandbox on, WebKit ends the whole process when the session bus it was told about
  // cannot be reached; find that out first and run headless instead.
  if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS"); bus && *bus) {
    GErrorPtr error;
    // Opened only as a test and released at the end of the block. An unset or empty address skips
    // the test.
    const GObjectPtr<GDBusConnection> connection(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, out(error)));
    if (!connection) {
      started = false;
      return std::unexpected("The session bus cannot be reached: " + error_text(error, "unknown error"));
    }
  }
  // Unlike `gtk_init`, this returns false when no display can be opened instead of ending the
  // process, so the caller receives a reason.
  if (!gtk_init_check(nullptr, nullptr)) {
    started = false;
    const char* display = std::getenv("DISPLAY");
    return std::unexpected(std::string("Cannot open the display") + (display && *display ? std::string(" ") + display : ""));
  }
  return std::make_unique<GtkDesktopUi>(options);
}

}  // namespace gtk
}  // namespace quelt::shell

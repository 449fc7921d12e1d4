/*
 * Stands in for the desktop interface and forwards to the window module once a call has needed it.
 * Such a call reaches `DeferredUi::started`, which loads the module, publishes it in `real_`,
 * attaches the stored windows and quits the plain GLib loop, whereupon `run_event_loop` continues
 * in the module's loop. One mutex guards the window list and one in each window guards its stored
 * state; where both are held, the list's is taken first. Work posted to the UI thread carries a
 * weak reference to `alive_` and does nothing once the interface is destroyed.
 */
#include "shell/deferred_desktop_ui.hpp"

#ifdef QUELT_HAVE_GTK

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <glib.h>

#include "base/log.hpp"
#include "shell/menu_model.hpp"

namespace quelt::shell {
namespace {

using Work = std::function<void()>;

// How long a caller on another thread waits for the UI thread to start the module.
constexpr auto kStartWait = std::chrono::seconds(30);

auto deferred_ui_log() { return log::get("quelt_data_lib::desktop"); }

// GLib calls this from C code, which an exception must not unwind through, so a failure is logged
// here. `G_SOURCE_REMOVE` makes the source run once.
gboolean run_once(gpointer data) {
  try {
    (*static_cast<Work*>(data))();
  } catch (const std::exception& e) {
    deferred_ui_log()->error("Work on the UI thread failed: {}", e.what());
  }
  return G_SOURCE_REMOVE;
}

// GLib calls this when it drops the source, whether or not the work has run, so the closure is
// freed in both cases.
void free_work(gpointer data) { std::unique_ptr<Work>(static_cast<Work*>(data)).reset(); }

// Work for the default main context, which the UI thread runs (our loop first, GTK's later).
void post_to_main_context(Work work) {
  auto owned = std::make_unique<Work>(std::move(work));
  // `release` passes ownership to GLib, and `free_work` takes it back. The priority is that of
  // ordinary events, above the usual idle priority, so a busy loop does not put the work off.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_once, owned.release(), free_work);
}

// Declared ahead because a window keeps a reference to it; the window's methods that call into it
// are defined after the class.
class DeferredUi;

// A window of the deferred interface: its options and handlers until the module is started,
// then the module's window, to which every call goes.
class DeferredWindow final : public Window, public std::enable_shared_from_this<DeferredWindow> {
 public:
  // `label_` is copied from `options` before `options_` moves it away. This relies on `label_`
  // being declared before `options_`, since members are initialized in the order of their
  // declaration.
  DeferredWindow(DeferredUi& ui, std::weak_ptr<int> alive, WindowOptions options, WindowHandlers handlers)
      : ui_(ui), alive_(std::move(alive)), label_(options.label), options_(std::move(options)), handlers_(std::move(handlers)) {}

  [[nodiscard]] const std::string& label() const override { return label_; }

  void show() override {
    built_then([](Window& real) { real.show(); });
  }
  void present() override {
    built_then([](Window& real) { real.present(); });
  }
  // Does not start the module: a window that is not built yet has nothing on the screen to hide.
  void hide() override {
    if (const auto r = real()) r->hide();
  }
  // Minimizing alone does not start the module; the wish is kept as a flag that `attach` applies,
  // and a later `unminimize` takes it back.
  void minimize() override { kept_or_forwarded([](Window& real) { real.minimize(); }, [](DeferredWindow& w) { w.minimize_ = true; }); }
  void unminimize() override {
    kept_or_forwarded([](Window& real) { real.unminimize(); }, [](DeferredWindow& w) { w.minimize_ = false; });
  }
  void maximize() override { kept_or_forwarded([](Window& real) { real.maximize(); }, [](DeferredWindow& w) { w.maximize_ = true; }); }
  void focus() override {
    if (const auto r = real()) r->focus();
  }

  [[nodiscard]] bool is_visible() const override { return forward_query(&Window::is_visible); }
  [[nodiscard]] bool is_active() const override { return forward_query(&Window::is_active); }
  [[nodiscard]] bool is_minimized() const override { return forward_query(&Window::is_minimized); }
  [[nodiscard]] bool is_maximized() const override { return forward_query(&Window::is_maximized); }
  [[nodiscard]] bool is_open() const override {
    std::scoped_lock lock(mutex_);
    // Until the module's window exists, `closed_` decides; afterwards only the module's window
    // knows.
    return real_ ? real_->is_open() : !closed_;
  }

  void load(std::string url) override {
    std::unique_lock lock(mutex_);
    if (real_) {
      const auto r = real_;
      // The lock is released before the call goes to the module, so a handler run by that call can
      // use this window again without a deadlock. The copied pointer keeps the module's window
      // alive meanwhile.
      lock.unlock();
      r->load(std::move(url));
      return;
    }
    // Each load before the build replaces the address, so only the last page asked for is loaded.
    options_.url = std::move(url);
  }
  [[nodiscard]] std::string url() const override {
    const auto r = real();
    return r ? r->url() : std::string();
  }

  void set_menu_label(std::string id, std::string text) override {
    std::unique_lock lock(mutex_);
    if (real_) {
      const auto r = real_;
      lock.unlock();
      r->set_menu_label(std::move(id), std::move(text));
      return;
    }
    // Changes the stored menu, from which the module's window is later built with the new text.
    if (!relabel_menu_entry(options_.menu, id, text)) deferred_ui_log()->debug("Window {} has no menu entry {}", label_, id);
  }

  void request_close() override;
  void close() override;

  // Called on the UI thread once the module runs: the module's window takes over.
  // The lock is held throughout, so nothing asked meanwhile is lost: the module's window is
  // made hidden and calls back nothing here.
  void attach(DesktopUi& real_ui) {
    std::scoped_lock lock(mutex_);
    // A window closed before the module ran is not brought back, and one already built is not
    // built twice.
    if (closed_ || real_) return;
    auto real = real_ui.create_window(options_, handlers_);
    if (minimize_) real->minimize();
    if (maximize_) real->maximize();
    real_ = std::move(real);
  }

  [[nodiscard]] std::shared_ptr<Window> real() const {
    std::scoped_lock lock(mutex_);
    return real_;
  }

 private:
  // Starts the module when needed (on the UI thread), then runs `action` on the module's window.
  void built_then(std::function<void(Window&)> action);

  // `keep` runs with `mutex_` held and so must not call a method that locks it; `forward` runs
  // unlocked.
  void kept_or_forwarded(const std::function<void(Window&)>& forward, const std::function<void(DeferredWindow&)>& keep) {
    std::unique_lock lock(mutex_);
    if (real_) {
      const auto r = real_;
      lock.unlock();
      forward(*r);
      return;
    }
    keep(*this);
  }

  // Answers false while the module's window does not exist, without starting the module.
  bool forward_query(bool (Window::*query)() const) const {
    const auto r = real();
    return r && ((*r).*query)();
  }

  // May be used only while `alive_` has not expired: a caller can hold the window longer than the
  // interface lives.
  DeferredUi& ui_;
  std::weak_ptr<int> alive_;
  const std::string label_;
  mutable std::mutex mutex_;
  WindowOptions options_;
  WindowHandlers handlers_;
  std::shared_ptr<Window> real_;
  // Set only by a close before the build; guarded by `mutex_`, like the two flags below.
  bool closed_ = false;
  bool minimize_ = false;
  bool maximize_ = false;
};

class DeferredUi final : public DesktopUi {
 public:
  explicit DeferredUi(DeferredDesktopOptions options) : options_(std::move(options)), ui_thread_(std::this_thread::get_id()) {}

  ~DeferredUi() override {
    // Comes first, so that work still queued in the main context finds the token expired and does
    // not touch this object.
    alive_.reset();
    std::vector<std::shared_ptr<DeferredWindow>> windows;
    {
      std::scoped_lock lock(mutex_);
      // The list is emptied under the lock but the windows are released outside it, and before the
      // module's interface that made their real windows.
      windows.swap(windows_);
    }
    windows.clear();
    real_owner_.reset();
    if (loop_) g_main_loop_unref(loop_);
  }

  std::shared_ptr<Window> create_window(WindowOptions options, WindowHandlers handlers) override {
    if (!on_ui_thread()) throw std::logic_error("windows are created on the UI thread");
    auto window = std::make_shared<DeferredWindow>(*this, alive_, std::move(options), std::move(handlers));
    // With the module already running, the window is built at once; otherwise `started` attaches
    // it later from the list.
    if (DesktopUi* real = real_ui()) window->attach(*real);
    std::scoped_lock lock(mutex_);
    windows_.push_back(window);
    return window;
  }

  [[nodiscard]] std::shared_ptr<Window> find_window(std::string_view label) const override {
    std::scoped_lock lock(mutex_);
    for (const auto& window : windows_) {
      // Closed windows stay in the list, so the `is_open` check is what hides them. Of two open
      // windows with the same label, the one created first is found.
      if (window->label() == label && window->is_open()) return window;
    }
    return nullptr;
  }

  int run_event_loop() override {
    if (!on_ui_thread()) throw std::logic_error("the event loop runs on the UI thread");
    // A `quit`, or the close of the last window, before this call has already set
    // `quit_requested_`; the plain loop is then skipped and the exit code returned at once.
    if (!real_ui() && !quit_requested_) {
      loop_ = g_main_loop_new(nullptr, FALSE);
      looping_ = true;
      g_main_loop_run(loop_);
      looping_ = false;
    }
    // The module started meanwhile: its loop runs from here on, over the same main context.
    if (DesktopUi* real = real_ui(); real && !quit_requested_) return real->run_event_loop();
    // From here on `post` drops its work and `started` refuses to load the module.
    loop_ended_ = true;
    return exit_code_;
  }

  void quit(int exit_code) override {
    on_ui([this, exit_code] {
      // Set before anything else, so that no call made while the windows close can still start the
      // module.
      quit_requested_ = true;
      exit_code_ = exit_code;
      if (DesktopUi* real = real_ui()) real->quit(exit_code);
      std::vector<std::shared_ptr<DeferredWindow>> windows;
      {
        std::scoped_lock lock(mutex_);
        // A copy is walked because `close` leads to `window_closed`, which locks the same mutex.
        windows = windows_;
      }
      for (const auto& window : windows) {
        // Built windows are left to the module's `quit`; only those it does not know are closed
        // here.
        if (!window->real()) window->close();
      }
      end_loop();
    });
  }

  void post(Work work) override {
    if (loop_ended_) return;
    if (DesktopUi* real = real_ui()) {
      real->post(std::move(work));
      return;
    }
    // Unlike `on_ui`, this queues even when called on the UI thread. Work queued before the module
    // starts is not lost at the handover, since both loops run the same main context.
    post_to_main_context([alive = std::weak_ptr<int>(alive_), work = std::move(work)] {
      if (!alive.expired()) work();
    });
  }

  [[nodiscard]] bool on_ui_thread() const override { return std::this_thread::get_id() == ui_thread_; }

  std::expected<void, std::string> open_link(std::string_view url) override {
    DesktopUi* real = started_from_any_thread();
    if (!real) return std::unexpected(unavailable_text());
    return real->open_link(url);
  }
  std::expected<void, std::string> open_folder(const std::filesystem::path& folder) override {
    DesktopUi* real = started_from_any_thread();
    if (!real) return std::unexpected(unavailable_text());
    return real->open_folder(folder);
  }
  void read_clipboard_text(std::function<void(std::optional<std::string>)> done) override {
    on_ui([this, done = std::move(done)]() mutable {
      if (DesktopUi* real = started()) {
        real->read_clipboard_text(std::move(done));
      } else {
        // Without the module the callback still runs, with no text, so the caller is not left
        // waiting.
        done(std::nullopt);
      }
    });
  }
  void write_clipboard_text(std::string text) override {
    on_ui([this, text = std::move(text)]() mutable {
      if (DesktopUi* real = started()) real->write_clipboard_text(std::move(text));
    });
  }
  void show_file_dialog(FileDialogRequest request, std::function<void(std::vector<std::filesystem::path>)> done) override {
    on_ui([this, request = std::move(request), done = std::move(done)]() mutable {
      if (DesktopUi* real = started()) {
        real->show_file_dialog(std::move(request), std::move(done));
      } else {
        // Looks to the caller like a cancelled dialog.
        done({});
      }
    });
  }
  void show_message_dialog(MessageDialogRequest request, std::function<void(bool)> done) override {
    on_ui([this, request = std::move(request), done = std::move(done)]() mutable {
      if (DesktopUi* real = started()) {
        real->show_message_dialog(std::move(request), std::move(done));
      } else {
        // The same answer as Cancel or No, so nothing is confirmed that the user did not see.
        done(false);
      }
    });
  }
  std::expected<void, std::string> notify(std::string_view title, std::string_view body) override {
    DesktopUi* real = started_from_any_thread();
    if (!real) return std::unexpected(unavailable_text());
    return real->notify(title, body);
  }

  // The module's interface, started now when it is not yet (UI thread only); null when it
  // cannot be.
  DesktopUi* started() {
    if (DesktopUi* real = real_ui()) return real;
    // A failed start is not tried again: later calls get null at once.
    if (failed_ || quit_requested_ || loop_ended_) return nullptr;
    auto created = create_desktop_ui(options_.desktop, options_.module);
    if (!created) {
      // Set before the callback runs, so a callback that asks for a window or dialog gets null
      // here instead of a second attempt and a second report.
      failed_ = true;
      failure_ = created.error();
      if (options_.on_unavailable) {
        try {
          options_.on_unavailable(failure_);
        } catch (const std::exception& e) {
          deferred_ui_log()->error("Reporting the missing window failed: {}", e.what());
        }
      }
      return nullptr;
    }
    deferred_ui_log()->info("Window module {} started", options_.module.string());
    real_owner_ = std::move(*created);
    // From this store on, other threads call the module directly. `real_owner_` is filled first
    // because the atomic only borrows its pointer.
    real_.store(real_owner_.get());
    std::vector<std::shared_ptr<DeferredWindow>> windows;
    {
      std::scoped_lock lock(mutex_);
      // Copied so that `attach`, which calls into the module, runs without the list's lock. All
      // windows still open are built here, not just the one that caused the start.
      windows = windows_;
    }
    for (const auto& window : windows) window->attach(*real_owner_);
    // Our loop hands over to the module's.
    if (looping_) g_main_loop_quit(loop_);
    return real_owner_.get();
  }

  // A window was closed before the module ran: the last one ends the loop, as it would there.
  void window_closed() {
    // Closing one of two unshown windows finds the other open and the loop goes on; closing the
    // second ends it.
    bool none_left = true;
    {
      std::scoped_lock lock(mutex_);
      for (const auto& window : windows_) {
        if (window->is_open()) none_left = false;
      }
    }
    if (none_left && !real_ui()) end_loop();
  }

  void on_ui(Work work) {
    // On the UI thread the work runs before this returns, so its effect is visible to the next
    // statement; from other threads it is queued.
    if (on_ui_thread()) {
      work();
      return;
    }
    post_to_main_context([alive = std::weak_ptr<int>(alive_), work = std::move(work)] {
      if (!alive.expired()) work();
    });
  }

 private:
  DesktopUi* real_ui() const { return real_.load(); }

  void end_loop() {
    // Also counts when no loop runs yet: `run_event_loop` then returns without starting one. The
    // exit code stays 0 unless `quit` has set another.
    quit_requested_ = true;
    if (looping_) g_main_loop_quit(loop_);
  }

  std::string unavailable_text() const {
    return failed_ ? "The desktop window is unavailable: " + failure_ : std::string("The desktop user interface is not running");
  }

  // `started` from any thread: a caller elsewhere waits for the UI thread to do it.
  DesktopUi* started_from_any_thread() {
    if (DesktopUi* real = real_ui()) return real;
    // Waiting here would block the very loop that has to run the start.
    if (on_ui_thread()) return started();
    if (loop_ended_) return nullptr;
    // Shared with the queued work, because this caller may give up after the wait while the UI
    // thread still has to set the value.
    auto promise = std::make_shared<std::promise<DesktopUi*>>();
    auto answer = promise->get_future();
    on_ui([this, promise] { promise->set_value(started()); });
    // Null here means only that the start took too long; the module may still come up and serve
    // later calls.
    if (answer.wait_for(kStartWait) != std::future_status::ready) return nullptr;
    return answer.get();
  }

  DeferredDesktopOptions options_;
  const std::thread::id ui_thread_;
  // Only its lifetime matters; the number is never read.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<DeferredWindow>> windows_;

  std::unique_ptr<DesktopUi> real_owner_;
  // Null until the module has started, then set once. Atomic because calls from other threads read
  // it without a lock.
  std::atomic<DesktopUi*> real_{nullptr};
  std::atomic<bool> loop_ended_{false};

  // UI thread only.
  GMainLoop* loop_ = nullptr;
  bool looping_ = false;
  bool quit_requested_ = false;
  bool failed_ = false;
  std::string failure_;
  int exit_code_ = 0;
};

void DeferredWindow::built_then(std::function<void(Window&)> action) {
  if (alive_.expired()) return;
  // Holding `self` keeps the window alive until the work runs, even if the caller drops its handle
  // first.
  ui_.on_ui([self = shared_from_this(), alive = alive_, action = std::move(action)] {
    if (alive.expired()) return;
    {
      // The lock ends with this block: `started` calls `attach`, which locks the same mutex of
      // this window.
      std::scoped_lock lock(self->mutex_);
      if (self->closed_) return;
    }
    if (!self->real()) self->ui_.started();
    // Still null when the module could not be started; the action is then dropped.
    if (const auto r = self->real()) action(*r);
  });
}

void DeferredWindow::request_close() {
  if (alive_.expired()) return;
  ui_.on_ui([self = shared_from_this(), alive = alive_] {
    if (alive.expired()) return;
    if (const auto r = self->real()) {
      r->request_close();
      return;
    }
    // Never shown: the handler decides as it would for the title bar's button.
    CloseResponse response = CloseResponse::Close;
    try {
      // Called without the lock, so the handler may use the window. If it throws, `response` is
      // still `Close` and the window closes.
      if (self->handlers_.on_close_requested) response = self->handlers_.on_close_requested(*self);
    } catch (const std::exception& e) {
      deferred_ui_log()->error("The close handler failed: {}", e.what());
    }
    if (response == CloseResponse::Close) self->close();
  });
}

void DeferredWindow::close() {
  if (alive_.expired()) return;
  ui_.on_ui([self = shared_from_this(), alive = alive_] {
    if (alive.expired()) return;
    if (const auto r = self->real()) {
      r->close();
      return;
    }
    {
      std::scoped_lock lock(self->mutex_);
      if (self->closed_) return;
      // Set under the lock and checked above, so a second `close` ends there and `window_closed`
      // runs once per window.
      self->closed_ = true;
    }
    // Called after the lock is released, because `window_closed` takes the list's lock and then
    // each window's.
    self->ui_.window_closed();
  });
}

}  // namespace

std::expected<std::unique_ptr<DesktopUi>, std::string> start_deferred_desktop_ui(DeferredDesktopOptions options) {
  std::error_code ec;
  if (options.module.empty()) return std::unexpected("The program's own folder is unknown, so its window module cannot be found");
  // Checks only that the file is there; one that exists but cannot be loaded shows up at the first
  // use, through `on_unavailable`. With `ec` a failed lookup counts as missing instead of
  // throwing.
  if (!std::filesystem::is_regular_file(options.module, ec)) {
    return std::unexpected("The window module " + options.module.string() + " is missing");
  }
  return std::make_unique<DeferredUi>(std::move(options));
}

}  // namespace quelt::shell

#else

namespace quelt::shell {

// Returns an error like the one for a missing module, so callers need no build condition of their
// own.
std::expected<std::unique_ptr<DesktopUi>, std::string> start_deferred_desktop_ui(DeferredDesktopOptions /*options*/) {
  return std::unexpected("This build has no desktop window (GTK 3 and WebKitGTK 4.1 were not found when it was built)");
}

}  // namespace quelt::shell

#endif

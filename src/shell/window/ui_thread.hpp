#pragma once
// Work for the UI thread: GTK may only be touched there, so other threads queue their work on
// the default main context.

#include <functional>
#include <thread>

namespace quelt::shell::gtk {

/// Queues `work` on the default main context (the UI thread's loop). Thread-safe. An exception
/// it throws is logged and goes no further.
void post_to_ui(std::function<void()> work);

/// The UI thread: the thread that started the desktop user interface.
class UiThread {
 public:
  UiThread() : id_(std::this_thread::get_id()) {}

  [[nodiscard]] bool current() const { return std::this_thread::get_id() == id_; }

  /// Runs `work` now when called on the UI thread, otherwise queues it there.
  void run(std::function<void()> work) const {
    if (current()) {
      work();
    } else {
      post_to_ui(std::move(work));
    }
  }

 private:
  std::thread::id id_;
};

}  // namespace quelt::shell::gtk

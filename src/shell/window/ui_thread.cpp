#include "shell/window/ui_thread.hpp"

#include <memory>

#include <glib.h>

#include "shell/window/window_log.hpp"

namespace quelt::shell::gtk {
namespace {

using Work = std::function<void()>;

gboolean run_once(gpointer data) {
  // An exception must not unwind through the C main loop.
  try {
    (*static_cast<Work*>(data))();
  } catch (const std::exception& e) {
    window_logger("quelt_data_lib::window")->error("Work on the UI thread failed: {}", e.what());
  }
  return G_SOURCE_REMOVE;
}

void free_work(gpointer data) { std::unique_ptr<Work>(static_cast<Work*>(data)).reset(); }

}  // namespace

void post_to_ui(std::function<void()> work) {
  // The main context owns the work from here on and frees it through `free_work`, run or not.
  auto owned = std::make_unique<Work>(std::move(work));
  g_idle_add_full(G_PRIORITY_DEFAULT, run_once, owned.release(), free_work);
}

}  // namespace quelt::shell::gtk

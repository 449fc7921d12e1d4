// The window smoke test's program: opens the real main window on a page, then walks through the
// window's life while printing one line per event on standard output ("event ..."), which the
// integration test reads. It loads the window module as the program does (here from the
// program's build folder) and needs a display and a session bus (the test runs it under
// dbus-run-session and xvfb-run).
//
// Usage: quelt_window_smoke PAGE_URL WEB_DATA_DIR

#include <dirent.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtk/gtk.h>

#include "app/app_config.hpp"
#include "app/main_window.hpp"
#include "base/log.hpp"
#include "shell/deferred_desktop_ui.hpp"
#include "shell/desktop_ui.hpp"
#include "shell/shell_services.hpp"

extern char** environ;

namespace {

using namespace quelt;

constexpr guint kWatchdogMs = 60'000;
constexpr guint kSettleMs = 300;
constexpr guint kPollMs = 100;
constexpr guint kDialogMs = 700;
constexpr int kFocusPolls = 50;
constexpr std::string_view kClipboardText = "quelt clipboard \xe2\x9c\x93";

void event(const std::string& line) {
  std::fputs(("event " + line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void after(guint ms, std::function<void()> work) {
  auto owned = std::make_unique<std::function<void()>>(std::move(work));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, ms,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      owned.release(), [](gpointer data) { std::unique_ptr<std::function<void()>>(static_cast<std::function<void()>*>(data)).reset(); });
}

// Runs a program with an argument vector and waits for it; its exit status, or -1.
int run_program(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// How many processes this one has started (WebKit's web and network processes, or the sandbox
// that holds them).
int child_processes() {
  int count = 0;
  DIR* proc = opendir("/proc");
  if (!proc) return -1;
  const std::string own = std::to_string(getpid());
  while (const dirent* entry = readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::FILE* stat = std::fopen(("/proc/" + name + "/stat").c_str(), "r");
    if (!stat) continue;
    char line[1024] = {};
    const bool read = std::fgets(line, sizeof line, stat) != nullptr;
    std::fclose(stat);
    // "pid (comm) state ppid ...": the name may hold spaces, so read after its last ')'.
    const std::string text = read ? line : "";
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::string rest = text.substr(close + 2);
    const auto space = rest.find(' ');
    if (space == std::string::npos) continue;
    rest = rest.substr(space + 1);
    if (rest.substr(0, rest.find(' ')) == own) ++count;
  }
  closedir(proc);
  return count;
}

// Whether the window module is mapped into this process.
bool module_loaded() {
  std::FILE* maps = std::fopen("/proc/self/maps", "r");
  if (!maps) return false;
  char line[4096];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, maps)) found = std::strstr(line, "quelt-data-window") != nullptr;
  std::fclose(maps);
  return found;
}

bool have_program(const char* name) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view rest(path);
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const auto dir = rest.substr(0, colon);
    if (!dir.empty() && access((std::string(dir) + "/" + name).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

// A real key press on the focused window, by its X key name ("F1").
void press_key(const char* name) {
  if (have_program("xdotool")) {
    event(fmt::format("key-sent {} xdotool status={}", name, run_program({"xdotool", "key", name})));
    return;
  }
  // Without xdotool, GTK's own test helper sends the key through the X server.
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* it = toplevels; it; it = it->next) {
    if (gtk_window_is_active(GTK_WINDOW(it->data))) {
      gtk_test_widget_send_key(GTK_WIDGET(it->data), gdk_keyval_from_name(name), static_cast<GdkModifierType>(0));
      event(fmt::format("key-sent {} gtk", name));
    }
  }
  g_list_free(toplevels);
}

struct Scenario {
  shell::DesktopUi& ui;
  app::TrayFlags flags;
  std::shared_ptr<shell::Window> window;
  std::string page_url;
  bool external_seen = false;
  bool loaded_seen = false;
  bool key_step_started = false;
  std::filesystem::path pick_path;

  void wait_for_focus_then_press(int polls_left) {
    if (window->is_active() || polls_left == 0) {
      event(fmt::format("active {}", window->is_active() ? 1 : 0));
      press_key("F1");
      return;
    }
    after(kPollMs, [this, polls_left] { wait_for_focus_then_press(polls_left - 1); });
  }

  void maybe_start_key_step() {
    if (!loaded_seen || !external_seen || key_step_started) return;
    key_step_started = true;
    window->present();
    wait_for_focus_then_press(kFocusPolls);
  }

  void on_guide() {
    event("menu help-guide");
    // The desktop's services, with the window open: the clipboard round trip, notifications.
    ui.write_clipboard_text(std::string(kClipboardText));
    ui.read_clipboard_text([this](std::optional<std::string> text) {
      event("clipboard " + text.value_or("<none>"));
      for (int i = 0; i < 2; ++i) {
        const auto shown = ui.notify("Quelt Secure Data", "smoke");
        event(fmt::format("notify {}", shown ? "ok" : "failed"));
      }
      dialogs();
    });
  }

  // Each dialog is dismissed with Escape and must answer exactly once, as cancelled.
  void dialogs() {
    shell::FileDialogRequest files;
    files.kind = shell::FileDialogRequest::Kind::OpenFiles;
    files.title = "Choose files";
    files.parent_label = "main";
    files.filters.push_back({"Text", {"*.txt"}});
    ui.show_file_dialog(std::move(files), [this](std::vector<std::filesystem::path> paths) {
      event(fmt::format("file-dialog chosen={}", paths.size()));
      shell::MessageDialogRequest message;
      message.buttons = shell::MessageDialogRequest::Buttons::YesNo;
      message.title = "Question";
      message.message = "Go on?";
      message.parent_label = "main";
      ui.show_message_dialog(std::move(message), [this](bool yes) {
        event(fmt::format("message-dialog yes={}", yes ? 1 : 0));
        dialog_through_channel();
      });
      after(kDialogMs, [] { press_key("Escape"); });
    });
    after(kDialogMs, [] { press_key("Escape"); });
  }

  // The page's file dialog as the channel serves it: a file is picked by typing its path into the
  // chooser's location field (Ctrl+L) and the answer is the list of that one path.
  // Without xdotool nothing can type; the dialog is dismissed and answers null.
  void dialog_through_channel() {
    shell::serve_shell_service({"shell.dialog.open", {{"title", "Pick"}, {"multiple", true}},
                                [this](shell::InvokeAnswer answer) {
                                  event(fmt::format("shell-dialog ok={} {}", answer.ok ? 1 : 0, answer.body));
                                  close_with_tray();
                                }},
                               app::main_window_permissions(), "main", &ui);
    after(kDialogMs, [this] {
      if (!have_program("xdotool")) {
        press_key("Escape");
        return;
      }
      press_key("ctrl+l");
      after(kSettleMs, [this] {
        event(fmt::format("typed status={}", run_program({"xdotool", "type", "--delay", "40", pick_path.string()})));
        after(kDialogMs, [] { press_key("Return"); });
      });
    });
  }

  void close_with_tray() {
    flags.tray_ready = true;
    flags.quit_requested = false;
    window->request_close();
    after(kSettleMs, [this] {
      event(fmt::format("after-close visible={} open={} hidden_to_tray={}", window->is_visible() ? 1 : 0,
                        window->is_open() ? 1 : 0, flags.hidden_to_tray ? 1 : 0));
      app::show_main_window(ui, flags);
      after(kSettleMs, [this] {
        event(fmt::format("presented visible={} same_page={}", window->is_visible() ? 1 : 0,
                          window->url() == page_url ? 1 : 0));
        flags.quit_requested = true;
        window->request_close();
      });
    });
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PAGE_URL WEB_DATA_DIR\n", argv[0]);
    return 64;
  }
  log::start_logging({});

  // As the program starts it: the module comes in when the window is first shown.
  auto created = shell::start_deferred_desktop_ui(
      {{"Quelt Secure Data", std::filesystem::path(argv[2])}, QUELT_WINDOW_MODULE,
       [](const std::string& reason) { event("no-ui " + reason); }});
  if (!created) {
    event("no-ui " + created.error());
    return 3;
  }
  shell::DesktopUi& ui = **created;
  Scenario scenario{ui, {}, nullptr, argv[1]};
  scenario.pick_path = std::filesystem::path(argv[2]) / "pick-me.txt";
  std::fclose(std::fopen(scenario.pick_path.c_str(), "w"));

  auto handlers = app::main_window_handlers(ui, scenario.flags, [&] { scenario.on_guide(); });
  handlers.on_external_link = [&](std::string_view url) {
    event(fmt::format("external {}", url));
    scenario.external_seen = true;
    scenario.maybe_start_key_step();
  };
  handlers.on_load_finished = [&](shell::Window& window, std::string_view url) {
    event(fmt::format("loaded {} visible={}", url, window.is_visible() ? 1 : 0));
    scenario.loaded_seen = true;
    scenario.maybe_start_key_step();
  };
  handlers.on_load_failed = [&](shell::Window&, std::string_view, std::string_view reason) {
    event(fmt::format("load-failed {}", reason));
  };

  scenario.window = ui.create_window(app::main_window_options(argv[1]), std::move(handlers));
  event(fmt::format("created visible={}", scenario.window->is_visible() ? 1 : 0));
  // A hidden window has no web view yet: the module is not loaded, nothing is loaded and no web
  // process runs, also after the loop has run a while, and asking for its texts keeps it so.
  scenario.window->set_menu_label("help", "Tr\xe1\xbb\xa3 gi\xc3\xbap");
  after(kSettleMs, [&] {
    event(fmt::format("hidden children={} module={} url={}", child_processes(), module_loaded() ? 1 : 0,
                      scenario.window->url().empty() ? "<none>" : scenario.window->url()));
    // As the start-up does for a start that is not hidden.
    scenario.window->show();
    scenario.window->maximize();
    after(kSettleMs, [&] {
      event(fmt::format("shown children={} module={}", child_processes() > 0 ? "some" : "none", module_loaded() ? 1 : 0));
    });
  });

  int watchdog_code = 0;
  after(kWatchdogMs, [&] {
    event("watchdog");
    watchdog_code = 2;
    ui.quit(2);
  });

  const int code = ui.run_event_loop();
  event(fmt::format("loop-ended code={} open={} found={}", code, scenario.window->is_open() ? 1 : 0,
                    ui.find_window("main") ? 1 : 0));
  return watchdog_code != 0 ? watchdog_code : code;
}

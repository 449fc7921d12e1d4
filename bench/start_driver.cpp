// Start-up and idle memory of the program, timed by scripts/bench-start.
//
//   start_driver headless PROGRAM RUNS
//       RUNS starts of `PROGRAM --headless --port 0`, each in a home of its own: the time from
//       starting the process to the answer of its first command (get_endpoint_policy, sent as
//       soon as the address line arrives); after the last start, 5 s idle, then its resident
//       and proportional memory and the shared objects it has mapped.
//   start_driver program PROGRAM
//       (under a display) `PROGRAM --port 0` with its window, 20 s after the start: the
//       program's memory, that of the web processes it started, and its shared objects.
//   start_driver window PROGRAM MODULE
//       (under a display) the window side of a hidden start, as the program does it: a headless
//       PROGRAM serves the real interface, this process starts the desktop interface as the
//       program does (the module MODULE comes in on the first show) and creates the main window
//       hidden on that page. After 5 s idle: this process's memory beyond what it had before,
//       its child processes and shared objects. Then the tray's click (`show_main_window`): the
//       time until the window is on screen (module, GTK, window and view built) and until the
//       page has loaded (web processes, the interface's files and scripts), and the memory after.
//
// Each figure is one line "name value unit".

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <glib.h>

#include "app/main_window.hpp"
#include "driver_figures.hpp"
#include "base/log.hpp"
#include "shell/deferred_desktop_ui.hpp"
#include "shell/desktop_ui.hpp"
#include "support/channel_client.hpp"
#include "support/child_process.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace quelt;

constexpr auto kIdle = std::chrono::seconds(5);

using bench::figure;
using bench::proc_kib;

long rss_kib(int pid) { return proc_kib(fmt::format("/proc/{}/status", pid), "VmRSS"); }
long pss_kib(int pid) { return proc_kib(fmt::format("/proc/{}/smaps_rollup", pid), "Pss"); }

std::size_t shared_objects(int pid) {
  std::ifstream maps(fmt::format("/proc/{}/maps", pid));
  std::set<std::string> names;
  for (std::string line; std::getline(maps, line);) {
    const auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string path = line.substr(slash);
    if (path.find(".so") != std::string::npos) names.insert(path);
  }
  return names.size();
}

int parent_of(int pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text;
  std::getline(stat, text);
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  int parent = -1;
  std::sscanf(text.c_str() + close + 1, " %*c %d", &parent);
  return parent;
}

// Every process below `pid` (WebKit's web and network processes, their sandbox).
std::vector<int> descendants(int pid) {
  std::vector<int> all;
  std::vector<std::pair<int, int>> table;
  if (DIR* proc = opendir("/proc")) {
    while (const dirent* entry = readdir(proc)) {
      const std::string name = entry->d_name;
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      table.emplace_back(std::stoi(name), parent_of(std::stoi(name)));
    }
    closedir(proc);
  }
  std::vector<int> frontier{pid};
  while (!frontier.empty()) {
    const int current = frontier.back();
    frontier.pop_back();
    for (const auto& [child, parent] : table) {
      if (parent == current) {
        all.push_back(child);
        frontier.push_back(child);
      }
    }
  }
  return all;
}

// The processes below `pid`, leaving out `except` and everything below it.
std::vector<int> descendants_except(int pid, int except) {
  const auto skipped = descendants(except);
  std::vector<int> kept;
  for (const int child : descendants(pid)) {
    if (child != except && std::find(skipped.begin(), skipped.end(), child) == skipped.end()) kept.push_back(child);
  }
  return kept;
}

long descendants_pss_kib(int pid, int except = -1) {
  long sum = 0;
  for (const int child : descendants_except(pid, except)) sum += std::max(0L, pss_kib(child));
  return sum;
}

int headless(const fs::path& program, int runs) {
  std::vector<double> ms;
  std::unique_ptr<testing::TestProgram> last;
  for (int i = 0; i < runs; ++i) {
    auto started = std::make_unique<testing::TestProgram>(program);
    const auto t0 = Clock::now();
    started->start();
    started->call_ok("get_endpoint_policy");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    last = std::move(started);
  }
  std::sort(ms.begin(), ms.end());
  figure("headless_first_answer_median", ms[ms.size() / 2], "ms");
  figure("headless_first_answer_min", ms.front(), "ms");
  std::this_thread::sleep_for(kIdle);
  figure("headless_idle_rss", static_cast<double>(rss_kib(last->pid())) / 1024.0, "MiB");
  figure("headless_idle_pss", static_cast<double>(pss_kib(last->pid())) / 1024.0, "MiB");
  figure("headless_shared_objects", static_cast<double>(shared_objects(last->pid())), "files");
  return 0;
}

int with_window(const fs::path& program) {
  testing::TempDir dir;
  const auto home = dir / "home";
  const auto runtime = dir / "run";
  fs::create_directories(home);
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  std::map<std::string, std::string> env{{"HOME", home.string()}, {"XDG_RUNTIME_DIR", runtime.string()}};
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XAUTHORITY"}) {
    if (const char* value = std::getenv(name)) env.emplace(name, value);
  }
  testing::ChildProcess child({program.string(), "--port", "0"}, testing::test_environment(env), home);
  child.wait_for_line([](std::string_view) { return false; }, std::chrono::seconds(20));
  figure("program_window_rss", static_cast<double>(rss_kib(child.pid())) / 1024.0, "MiB");
  figure("program_window_pss", static_cast<double>(pss_kib(child.pid())) / 1024.0, "MiB");
  figure("program_window_children_pss", static_cast<double>(descendants_pss_kib(child.pid())) / 1024.0, "MiB");
  figure("program_window_shared_objects", static_cast<double>(shared_objects(child.pid())), "files");
  child.signal(SIGTERM);
  child.wait_exit(std::chrono::seconds(15));
  return 0;
}

void after(std::chrono::milliseconds delay, std::function<void()> work) {
  auto owned = std::make_unique<std::function<void()>>(std::move(work));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      owned.release(), [](gpointer data) { std::unique_ptr<std::function<void()>>(static_cast<std::function<void()>*>(data)).reset(); });
}

void poll_until_visible(shell::DesktopUi& ui, Clock::time_point clicked) {
  after(std::chrono::milliseconds(5), [&ui, clicked] {
    const auto window = ui.find_window("main");
    if (window && window->is_visible()) {
      figure("click_to_window_shown", std::chrono::duration<double, std::milli>(Clock::now() - clicked).count(), "ms");
      return;
    }
    poll_until_visible(ui, clicked);
  });
}

int window(const fs::path& program, const fs::path& module) {
  testing::TestProgram backend(program);
  backend.start();
  const std::string url = fmt::format("http://127.0.0.1:{}/?token={}", backend.port(), backend.token());
  const int self = static_cast<int>(getpid());
  const long bare_rss = rss_kib(self);
  const long bare_pss = pss_kib(self);

  testing::TempDir web;
  auto created = shell::start_deferred_desktop_ui({{"Quelt Secure Data", web.path()}, module, {}});
  if (!created) {
    std::fprintf(stderr, "start_driver: %s\n", created.error().c_str());
    return 1;
  }
  shell::DesktopUi& ui = **created;
  app::TrayFlags flags;
  flags.tray_ready = true;
  Clock::time_point clicked;
  bool loaded = false;
  auto handlers = app::main_window_handlers(ui, flags, [] {});
  handlers.on_load_finished = [&](shell::Window&, std::string_view) {
    if (loaded) return;
    loaded = true;
    figure("click_to_page_loaded", std::chrono::duration<double, std::milli>(Clock::now() - clicked).count(), "ms");
    after(std::chrono::seconds(3), [&] {
      figure("shown_window_side_rss", static_cast<double>(rss_kib(self) - bare_rss) / 1024.0, "MiB");
      figure("shown_children_pss", static_cast<double>(descendants_pss_kib(self, backend.pid())) / 1024.0, "MiB");
      ui.quit(0);
    });
  };
  handlers.on_load_failed = [&](shell::Window&, std::string_view, std::string_view reason) {
    std::fprintf(stderr, "start_driver: the page failed: %s\n", std::string(reason).c_str());
    ui.quit(1);
  };
  ui.create_window(app::main_window_options(url), std::move(handlers));
  app::hide_main_window(ui, flags);

  after(kIdle, [&] {
    figure("hidden_window_side_rss", static_cast<double>(rss_kib(self) - bare_rss) / 1024.0, "MiB");
    figure("hidden_window_side_pss", static_cast<double>(pss_kib(self) - bare_pss) / 1024.0, "MiB");
    figure("hidden_children", static_cast<double>(descendants_except(self, backend.pid()).size()), "processes");
    figure("hidden_shared_objects", static_cast<double>(shared_objects(self)), "files");
    clicked = Clock::now();
    app::show_main_window(ui, flags);
    // When the window is on screen: the module, GTK and the window with its view are up.
    poll_until_visible(ui, clicked);
  });
  after(std::chrono::seconds(60), [&] {
    std::fprintf(stderr, "start_driver: the page did not load within a minute\n");
    ui.quit(1);
  });
  return ui.run_event_loop();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The programs start in homes of their own: their paths must not depend on this folder.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (!(args[0] == "headless" && i == 2)) args[i] = fs::absolute(args[i]).string();
  }
  try {
    if (args.size() == 3 && args[0] == "headless") return headless(args[1], std::max(1, std::stoi(args[2])));
    if (args.size() == 2 && args[0] == "program") return with_window(args[1]);
    if (args.size() == 3 && args[0] == "window") return window(args[1], args[2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "start_driver: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr,
               "usage: start_driver headless PROGRAM RUNS | program PROGRAM | window PROGRAM MODULE\n");
  return 64;
}

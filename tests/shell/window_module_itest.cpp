// Where the window module comes in: a headless start maps none of GTK and WebKit, and a start
// that would show a window but finds no usable module beside the executable (missing, not a
// shared object, without our entry, or unable to open the display) runs headless instead,
// saying why in its log, and serves its channel as usual. Each case runs a copy of the program
// in a folder of its own with or without a module beside it.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/channel_client.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using quelt::testing::ChildProcess;
using quelt::testing::TempDir;

// The window libraries a headless program must not have mapped.
const std::vector<std::string> kWindowLibraries = {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk",
                                                   "libnotify", "quelt-data-window"};

std::vector<std::string> mapped_window_libraries(int pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::vector<std::string> found;
  for (std::string line; std::getline(maps, line);) {
    for (const auto& library : kWindowLibraries) {
      if (line.find(library) != std::string::npos && std::find(found.begin(), found.end(), library) == found.end()) {
        found.push_back(library);
      }
    }
  }
  return found;
}

void link_or_copy(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  if (ec) fs::copy_file(from, to);
}

// A copy of the program in a folder of its own beside the built one (so a hard link works),
// with whatever the case puts beside it as its window module.
class ProgramCopy {
 public:
  ProgramCopy() {
    const fs::path built = QUELT_DATA_EXECUTABLE;
    std::string pattern = (built.parent_path() / "window-module-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    link_or_copy(built, executable());
  }
  ~ProgramCopy() {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  ProgramCopy(const ProgramCopy&) = delete;
  ProgramCopy& operator=(const ProgramCopy&) = delete;

  [[nodiscard]] fs::path executable() const { return folder_ / "quelt-data"; }
  [[nodiscard]] fs::path module() const { return folder_ / "quelt-data-window.so"; }

 private:
  fs::path folder_;
};

// The program running in a home of its own until it has answered a command.
struct Started {
  std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
  std::unique_ptr<ChildProcess> process;

  static Started run(const fs::path& executable, std::vector<std::string> args, std::map<std::string, std::string> env) {
    Started started;
    const auto home = *started.dir / "home";
    const auto runtime = *started.dir / "run";
    fs::create_directories(home);
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    env.emplace("HOME", home.string());
    env.emplace("XDG_RUNTIME_DIR", runtime.string());
    args.insert(args.begin(), executable.string());
    started.process = std::make_unique<ChildProcess>(std::move(args), quelt::testing::test_environment(env), home);
    const auto line = started.process->wait_for_line(
        [](std::string_view l) { return l.starts_with("Quelt Secure Data is listening on "); }, std::chrono::seconds(30));
    if (!line) throw std::runtime_error("no address line: " + started.process->output());
    std::smatch m;
    const std::string text = *line;
    if (!std::regex_search(text, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64}))"))) {
      throw std::runtime_error("unexpected address line: " + text);
    }
    const auto reply = quelt::testing::post_command(static_cast<std::uint16_t>(std::stoi(m[1])), m[2],
                                                    "get_endpoint_policy", "{}");
    if (reply.status != 200) throw std::runtime_error("the channel did not answer: " + reply.body);
    return started;
  }

  ~Started() {
    if (!process) return;
    process->signal(SIGTERM);
    if (!process->wait_exit(std::chrono::seconds(15))) process->signal(SIGKILL);
    process->wait_exit(std::chrono::seconds(5));
  }
  Started() = default;
  Started(Started&&) = default;
};

TEST(WindowModule, HeadlessStartMapsNoWindowLibraries) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  } cases[] = {
      {"--headless beside a display", {"--headless", "--port", "0"}, {{"DISPLAY", ":97"}}},
      {"no display", {"--port", "0"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = Started::run(QUELT_DATA_EXECUTABLE, c.args, c.env);
    EXPECT_EQ(mapped_window_libraries(started.process->pid()), std::vector<std::string>{});
    EXPECT_EQ(started.process->output().find("The window is unavailable"), std::string::npos);
  }
}

TEST(WindowModule, UnusableModuleFallsBackToHeadless) {
#ifndef QUELT_WINDOW_MODULE
  GTEST_SKIP() << "this build has no window module (GTK 3 / WebKitGTK 4.1 not found)";
#else
  const struct {
    const char* name;
    std::function<void(const ProgramCopy&)> prepare;
    const char* reason;
    bool module_mapped;
  } cases[] = {
      {"missing", [](const ProgramCopy&) {}, "quelt-data-window.so is missing", false},
      {"not a shared object",
       [](const ProgramCopy& copy) { quelt::testing::write_text(copy.module(), "#!/bin/sh\necho not a module\n"); },
       "cannot be loaded", false},
      {"a shared object without our entry",
       [](const ProgramCopy& copy) { link_or_copy(QUELT_FOREIGN_SHARED_OBJECT, copy.module()); },
       "has no entry quelt_window_module", false},
      {"the real module, no display to open",
       [](const ProgramCopy& copy) { link_or_copy(QUELT_WINDOW_MODULE, copy.module()); }, "Cannot open the display",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramCopy copy;
    c.prepare(copy);
    // A display that is not there: the program tries the window and has to do without.
    const auto started = Started::run(copy.executable(), {"--port", "0"}, {{"DISPLAY", ":quelt-test-no-display"}});
    const auto warning = started.process->wait_for_line(
        [](std::string_view l) { return l.find("The window is unavailable, running headless: ") != std::string_view::npos; },
        std::chrono::seconds(20));
    ASSERT_TRUE(warning) << started.process->output();
    EXPECT_NE(warning->find(c.reason), std::string::npos) << *warning;
    const auto mapped = mapped_window_libraries(started.process->pid());
    EXPECT_EQ(std::find(mapped.begin(), mapped.end(), "quelt-data-window") != mapped.end(), c.module_mapped);
  }
#endif
}

}  // namespace

#include "app/run.hpp"

#include <csignal>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "app/app_handle.hpp"
#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "base/app_info.hpp"
#include "base/app_error.hpp"
#include "base/log.hpp"
#include "base/panic.hpp"
#include "base/task_runtime.hpp"
#include "platform/known_folders.hpp"

namespace quelt::app {
namespace {

constexpr std::string_view kTarget = "quelt_data_lib";

// The platform names of the start-up line.
#if defined(_WIN32)
constexpr std::string_view kOs = "windows";
#elif defined(__APPLE__)
constexpr std::string_view kOs = "macos";
#else
constexpr std::string_view kOs = "linux";
#endif
#if defined(__x86_64__) || defined(_M_X64)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#else
constexpr std::string_view kArch = "unknown";
#endif

// Starts logging and the panic log; logs the start-up lines.
void start_diagnostics(const AppHandle& app) {
  const auto log_dir = app.app_log_dir();
  log::LogSettings settings;
  if (log_dir) settings.file = log::log_file_path(*log_dir);
  log::start_logging(settings);

  const auto data_dir = app.app_data_dir();
  install_panic_hook(data_dir ? std::optional(*data_dir) : std::nullopt);

  const auto logger = log::get(kTarget);
  logger->info("{} starting up: version={}, platform={}-{}", kProductName, kVersion, kOs, kArch);
  if (settings.file) logger->info("Log file path: {}", settings.file->string());
}

// The signals that end the program; blocked in every thread and taken by `sigwait`.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

int run(int /*argc*/, char** /*argv*/) {
  // Block the stop signals before any thread starts, so that only the wait below receives them.
  const sigset_t signals = stop_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  AppHandle app(std::make_shared<platform::XdgKnownFolders>());
  try {
    start_diagnostics(app);
  } catch (const AppError& e) {
    const std::string line = fmt::format("error while running the application: {}", e.display());
    log::get(kTarget)->error(line);
    std::fprintf(stderr, "%s\n", line.c_str());
    return 1;
  }

  TaskRuntime runtime;
  Dispatcher dispatcher(command_table(), app, runtime);

  // The command channel and the window are started here by the shell; until then the back end
  // runs on its own and ends on SIGINT or SIGTERM.
  int received = 0;
  sigwait(&signals, &received);
  log::get(kTarget)->info("{} shutting down", kProductName);
  return 0;
}

}  // namespace quelt::app

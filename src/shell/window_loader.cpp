// Loading the window module: the GTK 3 + WebKitGTK 4.1 layer comes into the process only here,
// when the program is about to show a window (shell/window/module_abi.hpp).

#include <dlfcn.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/common.h>

#include "base/log.hpp"
#include "shell/desktop_ui.hpp"
#include "shell/window/module_abi.hpp"

namespace quelt::shell {
namespace {

namespace wm = window_module;

// The module's lines go to the program's loggers of the same targets.
void log_from_module(wm::LogLevel level, const char* target, std::size_t target_size, const char* text,
                     std::size_t text_size) {
  try {
    const auto clamped = std::clamp(level, static_cast<int>(spdlog::level::trace), static_cast<int>(spdlog::level::critical));
    log::get(std::string_view(target, target_size))
        ->log(static_cast<spdlog::level::level_enum>(clamped), "{}", std::string_view(text, text_size));
  } catch (...) {
    // A log line is never worth an exception through the module's code.
  }
}

const wm::Host kHost{&log_from_module};

struct LoadedModule {
  std::filesystem::path path;
  const wm::Table* table = nullptr;
};

std::mutex g_load_mutex;
std::optional<LoadedModule> g_loaded;

std::string dl_error_text() {
  const char* text = dlerror();
  return text ? std::string(text) : std::string("unknown error");
}

// The module's table, loading the module on first use. A module that fails a check stays
// mapped (GTK cannot be unloaded once it has started its types) but is never called.
std::expected<const wm::Table*, std::string> module_table(const std::filesystem::path& module) {
  std::scoped_lock lock(g_load_mutex);
  if (g_loaded) {
    if (g_loaded->path == module) return g_loaded->table;
    return std::unexpected(fmt::format("Another window module is loaded already ({})", g_loaded->path.string()));
  }
  if (module.empty()) return std::unexpected("The program's own folder is unknown, so its window module cannot be found");
  std::error_code ec;
  if (!std::filesystem::is_regular_file(module, ec)) {
    return std::unexpected(fmt::format("The window module {} is missing", module.string()));
  }
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return std::unexpected(fmt::format("The window module {} cannot be loaded: {}", module.string(), dl_error_text()));
  dlerror();
  void* entry_symbol = dlsym(handle, wm::kEntrySymbol);
  if (!entry_symbol) {
    return std::unexpected(fmt::format("The window module {} has no entry {}", module.string(), wm::kEntrySymbol));
  }
  const auto entry = reinterpret_cast<wm::EntryFn>(entry_symbol);
  const wm::Table* table = entry();
  if (!table || table->interface_version != wm::kInterfaceVersion || !table->program_version ||
      std::string_view(table->program_version) != QUELT_VERSION || !table->create) {
    return std::unexpected(fmt::format(
        "The window module {} belongs to another build of the program (interface {}, version {}; this program has {} and {})",
        module.string(), table ? table->interface_version : 0,
        table && table->program_version ? table->program_version : "unknown", wm::kInterfaceVersion, QUELT_VERSION));
  }
  g_loaded = LoadedModule{module, table};
  return table;
}

}  // namespace

std::filesystem::path window_module_path() {
  std::error_code ec;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || executable.empty()) return {};
  return executable.parent_path() / wm::kFileName;
}

std::expected<std::unique_ptr<DesktopUi>, std::string> create_desktop_ui(const DesktopOptions& options,
                                                                         const std::filesystem::path& module) {
#ifndef QUELT_HAVE_GTK
  (void)options;
  (void)module;
  return std::unexpected("This build has no desktop window (GTK 3 and WebKitGTK 4.1 were not found when it was built)");
#else
  const auto table = module_table(module);
  if (!table) return std::unexpected(table.error());
  return (*table)->create(kHost, options);
#endif
}

std::expected<std::unique_ptr<DesktopUi>, std::string> create_desktop_ui(const DesktopOptions& options) {
  return create_desktop_ui(options, window_module_path());
}

}  // namespace quelt::shell

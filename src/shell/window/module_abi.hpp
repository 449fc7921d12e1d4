#pragma once
// The seam between the program and its window module. The GTK 3 + WebKitGTK 4.1 layer is a
// shared module of its own, "quelt-data-window.so" beside the executable, which the program
// loads only when it is going to show a window; a headless start maps none of GTK and WebKit.
//
// The module exports one C function, `quelt_window_module`, that answers a table: the module's
// interface number and the program version it was built with (the program refuses a module
// from another build, since the table hands C++ objects across), and the function that starts
// the desktop user interface. The module writes its log lines through the program's log, so
// they reach the program's outputs like its own. The module is never unloaded: GTK and WebKit
// cannot be taken out of a process again.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "shell/desktop_ui.hpp"

namespace quelt::shell::window_module {

/// Raised whenever the table or the classes it hands over change shape.
inline constexpr unsigned kInterfaceVersion = 1;
/// The module's file name, beside the executable.
inline constexpr std::string_view kFileName = "quelt-data-window.so";
/// The exported function answering the table.
inline constexpr const char* kEntrySymbol = "quelt_window_module";

/// The levels of the module's log lines: spdlog's numbering (trace 0 to critical 5).
using LogLevel = int;

/// What the program lends the module.
struct Host {
  /// Writes one log line under `target` (a module path such as "quelt_data_lib::window").
  /// Thread-safe; `text` is the finished message.
  void (*log)(LogLevel level, const char* target, std::size_t target_size, const char* text,
              std::size_t text_size) = nullptr;
};

using CreateFn = std::expected<std::unique_ptr<DesktopUi>, std::string> (*)(const Host& host,
                                                                           const DesktopOptions& options);

/// The module's table.
struct Table {
  unsigned interface_version = 0;
  /// The program version the module was built with.
  const char* program_version = nullptr;
  /// Starts the desktop user interface on the calling thread, which becomes the UI thread:
  /// what `create_desktop_ui` promises.
  CreateFn create = nullptr;
};

using EntryFn = const Table* (*)();

}  // namespace quelt::shell::window_module

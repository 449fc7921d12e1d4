#pragma once
// The window module's loggers: spdlog loggers whose lines go through the program's log (the
// host's function of module_abi.hpp), so they reach the same outputs under the same targets.

#include <memory>
#include <string_view>

#include <spdlog/logger.h>

#include "shell/window/module_abi.hpp"

namespace quelt::shell::gtk {

/// Connects the module's loggers to the program; until then their lines are dropped.
void connect_window_log(const window_module::Host& host);

/// The logger of `target`, created on first use. Thread-safe.
std::shared_ptr<spdlog::logger> window_logger(std::string_view target);

}  // namespace quelt::shell::gtk

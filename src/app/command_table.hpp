#pragma once
// The table of every command the page can invoke.

#include <vector>

#include "app/dispatcher.hpp"

namespace quelt::app {

/// The 116 commands, each declared once with its mode, parameters and body.
std::vector<CommandEntry> command_table();

}  // namespace quelt::app

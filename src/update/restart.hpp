#pragma once
// The restart after an update: once the program has shut down, the process becomes the new
// program (the replaced AppImage, or the installed executable) with the same arguments, so the
// single-instance lock and the channel's port are already free for it.

#include <filesystem>
#include <string>
#include <vector>

namespace quelt::update {

/// Replaces this process with `program`, given `args` (the old process's arguments, its program
/// path first, which is replaced by `program`). Every descriptor but the standard three is
/// closed on the way. Returns only when that fails, with the reason.
std::string exec_restart(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace quelt::update

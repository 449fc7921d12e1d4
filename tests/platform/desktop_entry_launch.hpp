#pragma once
// Runs the entries we write the way the desktop does: a Desktop Entry's Exec through GIO's own
// parser and launcher (what GNOME uses; Dolphin reads the same format), a GNOME Files script as
// an executable with the chosen files as arguments.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quelt::testing {

/// Whether this build can launch entries through GIO.
bool gio_launch_available();

/// The groups of a Desktop Entry text in order, each with its keys in order and their values as
/// GLib reads them (unescaped); none when GLib refuses the text.
using DesktopGroups = std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>;
std::optional<DesktopGroups> parse_desktop_entry(const std::string& text);

/// Launches an application entry whose `Exec` value is `exec` (as written in the file) with
/// `files`, the environment changed by `env`, and waits for the process: its exit code, or none
/// when it did not end within `timeout` or could not be launched (`error` says why).
std::optional<int> launch_exec(const std::string& exec, const std::vector<std::filesystem::path>& files,
                               const std::map<std::string, std::string>& env, std::chrono::seconds timeout,
                               std::string* error = nullptr);

/// Runs the script at `script` from `cwd` with `args` and the environment `env` (PATH kept), as
/// GNOME Files does; its exit code, or none after `timeout`.
std::optional<int> run_script(const std::filesystem::path& script, const std::vector<std::string>& args,
                              const std::filesystem::path& cwd, const std::map<std::string, std::string>& env,
                              std::chrono::seconds timeout);

}  // namespace quelt::testing

#pragma once
// The text formats the Linux desktop reads our entries in: Desktop Entry files (autostart
// entries, the "Open with" entry, Dolphin's service menus) and the shell scripts of GNOME Files.
// Every value that comes from outside (labels built from profile names, paths, pin ids) goes
// through these writers, so none of it can start a new line, a new key or a new argument.

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace quelt::platform {

/// A value of a Desktop Entry key of type string or localestring: "\\" for a backslash, "\n",
/// "\t", "\r" for those characters, "\s" for a leading space; every other control character is
/// replaced by U+FFFD, since the format has no way to write it.
std::string desktop_entry_value(std::string_view text);

/// One argument of a Desktop Entry `Exec` key, already escaped as the key's value: always in
/// double quotes, with `"`, "`", "$" and "\" escaped for the quoting and then every backslash
/// escaped again for the value, and "%" written "%%" so it is never a field code. Fails for
/// text holding a control character, which an `Exec` argument cannot carry.
std::expected<std::string, std::string> desktop_exec_argument(std::string_view text);

/// The whole `Exec` value: each argument through `desktop_exec_argument`, joined by blanks, then
/// `field_code` (such as "%F") unless empty.
std::expected<std::string, std::string> desktop_exec_line(std::span<const std::string> args,
                                                          std::string_view field_code);

/// One word of a POSIX shell command in single quotes ("'" written as '\''). Any byte but NUL
/// stays literal.
std::string shell_single_quoted(std::string_view text);

}  // namespace quelt::platform

/*
 * Writes text into Desktop Entry files and shell scripts, going byte by byte and escaping what the
 * reader of the format would act on. An `Exec` value is read twice, first by the rule for values
 * and then by the command-line quoting. `desktop_exec_argument` therefore writes both layers at
 * once, and its result must not pass through `desktop_entry_value` as well.
 */
#include "platform/file_manager_format.hpp"

namespace quelt::platform {
namespace {

// Bytes from 0x80 up are not counted, so UTF-8 letters pass unchanged.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

std::string desktop_entry_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      // Readers skip blanks after the "=", so a plain leading space would be lost.
      case ' ': out += i == 0 ? "\\s" : " "; break;
      default:
        if (is_control(c)) {
          out += "\xEF\xBF\xBD";
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::expected<std::string, std::string> desktop_exec_argument(std::string_view text) {
  std::string quoted = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_control(c)) return std::unexpected(std::string("a control character cannot be passed on a command line"));
    switch (c) {
      // Escaped for the quoting ("\x"), whose backslash the value's own rule doubles.
      case '"':
      case '`':
      case '$': quoted += "\\\\"; quoted += ch; break;
      // One backslash becomes four: the quoting needs two, and the value rule doubles each.
      case '\\': quoted += "\\\\\\\\"; break;
      case '%': quoted += "%%"; break;
      default: quoted += ch;
    }
  }
  quoted += '"';
  return quoted;
}

std::expected<std::string, std::string> desktop_exec_line(std::span<const std::string> args,
                                                          std::string_view field_code) {
  std::string line;
  for (const auto& arg : args) {
    auto quoted = desktop_exec_argument(arg);
    if (!quoted) return quoted;
    if (!line.empty()) line += ' ';
    line += *quoted;
  }
  // Added unquoted, since `desktop_exec_argument` would turn "%F" into the literal text "%%F".
  if (!field_code.empty()) {
    if (!line.empty()) line += ' ';
    line += field_code;
  }
  return line;
}

std::string shell_single_quoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace quelt::platform

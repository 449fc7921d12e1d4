/*
 * Reads the arguments in one pass from left to right. Flags are compared whole, while options with
 * a value go through `option_value`, which reports a match apart from the value and moves the
 * loop's index past a separate value, so that value is not read again as a file. A missing or
 * invalid port ends the pass at once with its message.
 */
#include "shell/command_line.hpp"

#include <charconv>
#include <limits>
#include <string_view>

#include <fmt/format.h>

namespace quelt::shell {
namespace {

std::expected<std::uint16_t, std::string> parse_port(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // `from_chars` stops at the first character that is no digit, so "80x" is caught by `end`; "-1"
  // fails in `ec`, and "70000" fits `unsigned` but not the port's 16 bits.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
      value > std::numeric_limits<std::uint16_t>::max()) {
    return std::unexpected(
        fmt::format("Invalid value for --port: \"{}\" (expected a port number from 0 to 65535)", text));
  }
  return static_cast<std::uint16_t>(value);
}

// The value of "--name=value" or "--name value"; `i` moves past a separate value. None when the
// argument is not this option or the separate value is missing.
std::optional<std::string_view> option_value(std::span<const std::string> args, std::size_t& i,
                                             std::string_view name, bool& matched) {
  const std::string_view arg = args[i];
  matched = false;
  if (arg == name) {
    matched = true;
    if (i + 1 >= args.size()) return std::nullopt;
    return std::string_view(args[++i]);
  }
  // The "=" check keeps longer names apart: "--portable" is not "--port". "--port=" matches with
  // an empty value.
  if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') {
    matched = true;
    return arg.substr(name.size() + 1);
  }
  return std::nullopt;
}

}  // namespace

std::expected<StartOptions, std::string> parse_start_options(std::span<const std::string> args,
                                                             const std::filesystem::path& working_dir) {
  StartOptions options;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    bool matched = false;
    // An empty argument has no leading "-" and would otherwise be added as a file.
    if (arg.empty()) {
      continue;
    } else if (arg == "--headless") {
      options.headless = true;
    } else if (arg == "--hidden") {
      options.hidden = true;
    } else if (arg == "--upload") {
      options.upload = true;
    } else if (const auto dest = option_value(args, i, "--dest", matched); matched) {
      // "--dest" as the last argument leaves an earlier destination in place; "--dest=" clears it.
      if (dest) options.destination = dest->empty() ? std::nullopt : std::optional<std::string>(*dest);
    } else if (const auto port = option_value(args, i, "--port", matched); matched) {
      if (!port) return std::unexpected(std::string("Missing value for --port (expected a port number from 0 to 65535)"));
      auto parsed = parse_port(*port);
      if (!parsed) return std::unexpected(std::move(parsed.error()));
      options.port = *parsed;
    } else if (!arg.starts_with('-')) {
      const std::filesystem::path file(arg);
      options.files.push_back(file.is_relative() && !working_dir.empty() ? working_dir / file : file);
    }
  }
  return options;
}

}  // namespace quelt::shell

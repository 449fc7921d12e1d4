#pragma once
// The program's command line, for its own start and for a second start handed over to it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quelt::shell {

/// What a command line asks for.
struct StartOptions {
  /// "--headless": no window; the channel's address is printed.
  bool headless = false;
  /// "--hidden": start without showing the window.
  bool hidden = false;
  /// "--port N" or "--port=N": the channel's port (0: a free one).
  std::optional<std::uint16_t> port;
  /// "--upload" was given.
  bool upload = false;
  /// Every argument that does not begin with "-" (and is not an option's value), a relative one
  /// joined to the working folder, in their order.
  std::vector<std::filesystem::path> files;
  /// "--dest {id}" or "--dest={id}": a pinned destination; the last one counts, an empty id
  /// names none.
  std::optional<std::string> destination;

  /// A quick upload is asked for: "--upload" and at least one file.
  bool wants_upload() const { return upload && !files.empty(); }

  friend bool operator==(const StartOptions&, const StartOptions&) = default;
};

/// Reads a command line; `args[0]` is the program path and is skipped. Options it does not know
/// are ignored. Fails only on "--port" without a number from 0 to 65535, with a message for the
/// user.
std::expected<StartOptions, std::string> parse_start_options(std::span<const std::string> args,
                                                             const std::filesystem::path& working_dir);

}  // namespace quelt::shell

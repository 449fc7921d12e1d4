#pragma once
// The command a plan runs on this computer before each run of each of its targets: one line for
// the system shell ("/bin/sh -c", where Windows has "cmd /C"), run in its own process group with
// the run's cancel signal and a time limit (6 hours), its output kept only as far as the
// failure message needs it (the last visible line of each stream), so that a command that
// prints without end keeps memory flat. What the command leaves running in its group is ended
// once the command has exited and its standard output is closed, at the latest 2 s after it
// exits (the process layer's `kDrainAfterExit`): a background process holding the command's
// output would otherwise hold the run for as long as it lives. A command that must leave
// something running starts it outside its group (`setsid`, a system service).
//
// Threads: `run_before_command` blocks the run's task until the command has ended; the process
// layer reads standard error on a thread of its own. No locks.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "engines/process/child_process.hpp"

namespace quelt::syncjobs {

/// The whole command's limit in the program.
inline constexpr std::chrono::hours kBeforeCommandLimit{6};
/// Characters of the last output line a failure message keeps (4,001, not 4,000).
inline constexpr std::size_t kOutputTailCharacters = 4'001;

/// How the command ended.
struct BeforeCommandOutcome {
  enum class Kind { Succeeded, Cancelled, Failed };
  Kind kind = Kind::Succeeded;
  /// The failure's message.
  std::string message;
};

/// "/bin/sh" "-c" `command`, standard input from /dev/null, both outputs piped.
engines::ProcessSpec before_command_process(std::string_view command);

/// Keeps, of an output stream fed piece by piece, only what `output_tail_line` needs: the last
/// line with a visible character, up to that character and cut to its last 4,001 characters.
/// Each piece is looked at from its last line feed backwards, so the cost of a piece is a search
/// for line feeds and a copy of at most one tail, however many lines it holds.
class OutputTail {
 public:
  void feed(std::string_view bytes);
  /// The last line of the whole output, trimmed and cut as `output_tail_line` makes it.
  [[nodiscard]] std::string line() const;

 private:
  /// Adds a piece without line feeds to the line in progress.
  void extend_current(std::string_view piece);
  /// The visible part of the line in progress (up to its last byte that is not blank), at most
  /// twice the bytes of a tail.
  std::string current_;
  /// Blank bytes after `current_` that join it only when a visible byte follows.
  std::string blanks_;
  std::string last_line_;
};

/// The last line of `bytes`: decoded as UTF-8 (invalid sequences replaced), trimmed, cut to its
/// last 4,001 characters, the part after the last line feed without a trailing carriage
/// return, trimmed again; empty when nothing visible is left.
std::string output_tail_line(std::string_view bytes);

/// Runs the command (trimmed, not empty) in `working_folder` when that is an existing folder,
/// else in the program's own; waits for its exit, the cancel signal or `limit`, whichever comes
/// first. Cancel and the limit end the command's whole process group. Never fails as a call.
BeforeCommandOutcome run_before_command(std::string_view command,
                                        const std::optional<std::filesystem::path>& working_folder,
                                        const std::stop_token& cancel,
                                        std::chrono::milliseconds limit = kBeforeCommandLimit);

}  // namespace quelt::syncjobs

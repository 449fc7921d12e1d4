#pragma once
// The child-process layer of every helper program of the backup side (rclone, restic, the
// database tools, the before-run command, ssh helpers). It owns the started child, its pipes and
// its process group.
//
// A child is started with posix_spawn from an argument vector (never through a shell), in a
// process group of its own, with the default signal dispositions and an empty signal mask, with
// every descriptor above standard error closed, and with an environment built from this
// process's own: the variables that a caller's prefix rules name are removed, then the caller's
// entries are added. Ending a child always ends its whole group: SIGTERM to the group, up to
// `kTerminateGrace` for the leader to exit, then SIGKILL to the group, then the leader is
// reaped. The leader is reaped only after that, so its process-group id cannot be reused while
// the group is signalled. A `ChildProcess` dropped while its leader still runs, or before it was
// reaped, ends the group the same way. While the group is there it is recorded in the record
// folder (group_records.hpp), so that a later start ends it when this program was killed; the
// record goes just before the leader is reaped. The child also carries the record folder's
// marker in its environment, which a later start finds when the kill came before the record.
//
// Boost.Process v2 (Boost 1.81) is not used: it offers neither the process group nor a wait
// that leaves the leader unreaped (so that the group can still be signalled safely), and it ties
// every child to an io_context; posix_spawn gives the group, the signal reset and the closing of
// inherited descriptors in one vfork-safe call.
//
// Threads: `run_process` blocks the calling thread, which feeds standard input, reads standard
// output and watches the leader's exit (pidfd), the stop token and the deadline; standard error
// is drained by a thread of its own so that a slow standard-output handler never stalls it.
// Each handler is called from one thread only (the output handler from the caller's, the error
// handler from the error thread), one call after the other. No lock is shared with callers.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelt::engines {

/// The least a pipe is read by; run_process reads the outputs a whole pipe (64 KiB) at once.
inline constexpr std::size_t kPipeReadBuffer = 8192;
/// A line longer than this is handed on cut to this length (the rest up to its end dropped), so
/// output without line breaks cannot grow memory without bound.
inline constexpr std::size_t kMaxLineBytes = 1024 * 1024;
/// How long a group's leader has after SIGTERM before the group gets SIGKILL.
inline constexpr std::chrono::milliseconds kTerminateGrace{2000};
/// After the leader exited, how long the pipes may stay open (held by other processes of its
/// group) before the rest of the group is ended and reading stops.
inline constexpr std::chrono::milliseconds kDrainAfterExit{2000};

/// An inherited variable to drop: every name that begins with `prefix` (compared in ASCII upper
/// case on both sides when `ignore_case`).
struct EnvPrefixRule {
  std::string prefix;
  bool ignore_case = false;
};

/// The environment of a child: this process's own, less what the rules name, plus `add` (an
/// added name replaces an inherited one of the same name).
struct ChildEnvironment {
  std::vector<EnvPrefixRule> remove;
  std::vector<std::pair<std::string, std::string>> add;
};

/// Whether `name` is dropped by one of `rules`.
bool env_name_removed(std::string_view name, std::span<const EnvPrefixRule> rules);

/// The "NAME=value" entries a child gets from `inherited` (entries of that form) and `env`.
std::vector<std::string> child_environment(std::span<const std::string> inherited, const ChildEnvironment& env);

/// What to start.
struct ProcessSpec {
  /// The executable, run as it is named (no search on PATH).
  std::filesystem::path program;
  /// The arguments after the program's own name.
  std::vector<std::string> args;
  ChildEnvironment env;
  /// The working folder; none keeps this process's.
  std::optional<std::filesystem::path> cwd;
  /// Whether standard input is a pipe (fed by `run_process`); otherwise it reads /dev/null.
  bool pipe_stdin = false;
  /// Whether standard output and standard error are pipes; otherwise they go to /dev/null.
  bool pipe_stdout = true;
  bool pipe_stderr = true;
};

/// Why a child could not be started or awaited (the system's own text).
struct ProcessError {
  enum class Kind { Start, Io };
  Kind kind = Kind::Start;
  std::string message;
};

/// A started child and its process group. Move-only; ends the group when dropped unreaped.
class ChildProcess {
 public:
  /// Starts `spec`. The failure names the system's reason (no such file, not executable, ...).
  static std::expected<ChildProcess, ProcessError> start(const ProcessSpec& spec);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  /// The leader's process id, which is also the group's id.
  [[nodiscard]] pid_t pid() const noexcept { return pid_; }
  /// The pipe ends this side holds; -1 for a stream the `ProcessSpec` did not pipe, or after `close_*`.
  [[nodiscard]] int stdin_fd() const noexcept { return stdin_fd_; }
  [[nodiscard]] int stdout_fd() const noexcept { return stdout_fd_; }
  [[nodiscard]] int stderr_fd() const noexcept { return stderr_fd_; }
  /// A pidfd that turns readable when the leader has exited (it stays unreaped).
  [[nodiscard]] int exit_fd() const noexcept { return pid_fd_; }
  void close_stdin() noexcept;
  void close_stdout() noexcept;
  void close_stderr() noexcept;

  /// Whether the leader has exited (without reaping it).
  [[nodiscard]] bool exited() const;
  /// SIGTERM to the group, up to `kTerminateGrace` for the leader, then SIGKILL to the group.
  /// The leader stays unreaped. Safe to call more than once.
  void end_group() noexcept;
  /// SIGKILL to every process of the group that is still there (the leader unreaped), so that
  /// none outlives the run.
  void kill_group() noexcept;
  /// Waits for the leader's exit and reaps it: the exit code, or none with `signal` set when a
  /// signal ended it. Once reaped, later calls answer the same.
  struct Exit {
    std::optional<int> code;
    std::optional<int> signal;
  };
  std::expected<Exit, ProcessError> wait();

 private:
  ChildProcess() = default;
  void release() noexcept;
  void remove_record() noexcept;

  pid_t pid_ = -1;
  int pid_fd_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::optional<Exit> exit_;
  /// The group's record; empty when none was written or once it is removed.
  std::filesystem::path record_;
};

/// Splits a byte stream into lines ("\n" or "\r\n" removed); the last line without an ending
/// comes with `finish`. Lines longer than `kMaxLineBytes` are cut.
class LineSplitter {
 public:
  explicit LineSplitter(std::function<void(std::string_view)> on_line) : on_line_(std::move(on_line)) {}
  void feed(std::string_view bytes);
  void finish();

 private:
  std::function<void(std::string_view)> on_line_;
  std::string pending_;
  bool cut_ = false;
};

/// What becomes of one output stream of a child.
struct OutputHandling {
  enum class Mode { Discard, Collect, Lines, Chunks };
  Mode mode = Mode::Discard;
  /// Lines: each line without its ending.
  std::function<void(std::string_view)> on_line;
  /// Chunks: the bytes as read; false stops the run (`output_failed`), the group is ended.
  std::function<bool(std::span<const char>)> on_chunk;

  static OutputHandling discard() { return {}; }
  static OutputHandling collect() { return {Mode::Collect, {}, {}}; }
  static OutputHandling lines(std::function<void(std::string_view)> f) { return {Mode::Lines, std::move(f), {}}; }
  static OutputHandling chunks(std::function<bool(std::span<const char>)> f) {
    return {Mode::Chunks, {}, std::move(f)};
  }
};

/// What one run adds to its `ProcessSpec`: the input to write, how each output is read, its cancel
/// and its time limit.
struct RunOptions {
  /// Written whole to standard input, which is then closed (also when none is given, so the
  /// child never waits for input). Never passed on a command line.
  std::optional<std::string> stdin_bytes;
  OutputHandling stdout_handling = OutputHandling::discard();
  OutputHandling stderr_handling = OutputHandling::discard();
  /// The run's cancel signal: a stop ends the group (`cancelled`); a stop already requested
  /// ends the group as soon as it started.
  std::stop_token stop;
  /// Limit for the whole run, from its start; reaching it ends the group (`timed_out`).
  std::optional<std::chrono::steady_clock::duration> time_limit;
};

/// How a run ended.
struct ProcessOutcome {
  /// The exit code; none when a signal ended the leader.
  std::optional<int> exit_code;
  std::optional<int> signal;
  bool cancelled = false;
  bool timed_out = false;
  /// A chunk handler refused the output (the group was ended), or standard input could not be
  /// written entirely because the child closed it.
  bool output_failed = false;
  bool stdin_failed = false;
  /// The collected streams (Collect mode only).
  std::string stdout_text;
  std::string stderr_text;
  /// Exit code 0 and neither cancelled, timed out nor an output failure.
  [[nodiscard]] bool success() const noexcept { return exit_code == 0 && !cancelled && !timed_out && !output_failed; }
};

/// Starts `spec` and runs it to its end: standard input fed and closed, both outputs handled as
/// asked, the stop token and the limit watched. When the leader exits, the pipes are read to
/// their end for up to `kDrainAfterExit`; then every process left in the group is killed. A
/// handler that throws ends the group, reaps the leader and passes the exception on.
std::expected<ProcessOutcome, ProcessError> run_process(const ProcessSpec& spec, RunOptions options);

}  // namespace quelt::engines

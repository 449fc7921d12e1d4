#pragma once
// SSH sessions on Linux servers, through Debian's libssh: opening one from a saved SFTP
// connection with the server's host key pinned to the keys recorded for it, signing in with the
// connection's password or private key, deciding how `sudo` is used, running shell commands
// with a time limit and the run's cancel signal (output collected, or streamed to a consumer),
// and closing it. The SSH protocol itself is the library's.
//
// An `SshSession` owns the library's session, the sign-in password while `sudo -S` needs it
// (wiped when the session ends) and a keep-alive thread. Commands and the keep-alive take the
// session's one mutex in turn (libssh sessions are not thread-safe); nothing else nests in it.
//
// Threads: every call blocks the calling thread (a run task or a command task) until the
// server answered, the limit passed or the cancel signal was seen (within 100 ms). One session
// serves one caller at a time; each command opens a channel of its own. The keep-alive thread
// sends an SSH_MSG_IGNORE every 30 s while no command runs and reads what the server sent, so
// a session kept open while the sync engine copies for hours survives firewalls and the
// server's own keep-alives; the socket gives up after 180 s without an acknowledgement (six
// keep-alives), as a dead connection. The library's own channel window and packet sizes apply,
// and it has no inactivity limit of its own: the keep-alive and the socket's limit stand in.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"
#include "records/backup/connections.hpp"

namespace quelt::images {

/// Standard output kept by `run_ssh_command` without a consumer: while it holds at most this
/// many bytes the next piece is appended (so at most this plus one piece).
inline constexpr std::size_t kMaxCommandStdout = 16'777'215;
/// Error output is collected while it is shorter than this.
inline constexpr std::size_t kMaxCommandStderr = 65'536;
/// Connecting and the key exchange; the "sudo -n true" probe.
inline constexpr std::chrono::seconds kSshConnectLimit{30};
inline constexpr std::chrono::seconds kSudoProbeLimit{30};
/// `run_server_command`.
inline constexpr std::chrono::seconds kServerCommandLimit{600};
/// Rekeying after this many bytes either way, or this long (the library takes the time in
/// seconds).
inline constexpr std::uint64_t kRekeyBytes = 1'073'741'824;
inline constexpr std::chrono::seconds kRekeyTime{3600};
/// Keep-alives, and how many may go unanswered before the connection counts as dead.
inline constexpr std::chrono::seconds kKeepAliveInterval{30};
inline constexpr int kKeepAliveMaxUnanswered = 6;

inline constexpr std::string_view kChooseSftpConnection =
    "Choose an SFTP connection: its SSH sign-in reaches the server.";

/// A signed-in SSH connection. Move-only; dropping it closes the connection.
class SshSession {
 public:
  struct State;
  explicit SshSession(std::unique_ptr<State> state);
  SshSession(SshSession&&) noexcept;
  SshSession& operator=(SshSession&&) noexcept;
  SshSession(const SshSession&) = delete;
  SshSession& operator=(const SshSession&) = delete;
  ~SshSession();

  /// The trimmed host name, as messages show it.
  [[nodiscard]] const std::string& host() const noexcept;
  /// Whether the caller asked for commands to run through sudo.
  [[nodiscard]] bool use_sudo() const noexcept;
  /// The sign-in password, kept while `sudo -S` needs it (a password sign-in whose sudo asked
  /// for one); none after a key sign-in or when sudo needs no password.
  [[nodiscard]] const std::optional<std::string>& sudo_password() const noexcept;
  [[nodiscard]] State& state() noexcept { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

/// The output of one server command.
struct SshCommandOutput {
  /// Standard output (see `kMaxCommandStdout`); empty when a consumer took it.
  std::string stdout_bytes;
  /// Error output as text, invalid UTF-8 replaced (see `kMaxCommandStderr`).
  std::string stderr_text;
  /// None when the server sent no exit status (the command ended by a signal).
  std::optional<std::uint32_t> exit_status;
};

/// Takes one piece of standard output as it arrives; an error ends the command with it.
using OutputConsumer = std::function<std::expected<void, AppError>(std::string_view piece)>;

/// A command as `with_sudo` wraps it, with the standard input the wrapping needs. The input
/// (which may hold the password) is wiped when this ends.
struct SudoCommand {
  std::string command;
  std::optional<std::string> stdin_text;
  SudoCommand() = default;
  SudoCommand(std::string command, std::optional<std::string> stdin_text)
      : command(std::move(command)), stdin_text(std::move(stdin_text)) {}
  SudoCommand(SudoCommand&&) noexcept = default;
  SudoCommand& operator=(SudoCommand&&) noexcept = default;
  ~SudoCommand();
};

/// Opens a session from a saved connection: only `sftp` ones ("Choose an SFTP connection: its
/// SSH sign-in reaches the server."); refused before connecting when no host key is recorded.
/// Connects to the trimmed host within 30 s ("{host} did not answer."), accepts the server only
/// when it presents one of the recorded keys ("{host} presented a different host key than the
/// one recorded. ..."), then signs in as the trimmed user with the key file (the secret as its
/// passphrase when not empty) or the password (the secret, required). With `use_sudo` and a
/// password, "sudo -n true" tells whether sudo needs the password; it is kept only when it
/// does. Every failure is a `Sync` sentence; no password or key reaches a server whose key did
/// not match.
std::expected<SshSession, AppError> open_ssh_session(const records::Connection& connection,
                                                     const std::optional<std::string>& secret, bool use_sudo);

/// Runs `command` (as given: callers wrap it with `with_sudo`) on a channel of its own, feeding
/// `stdin_text` first, until the channel ends, the limit (none: no limit) passes ("The server
/// did not finish in time: {command}") or `cancel` is requested ("Cancelled."); either of the
/// last two ends the command on the server (TERM) and closes the channel. Standard output goes
/// to `consumer` when given, else into the result. "The server refused a command: ..." when the
/// channel or the exec request is refused, "Could not send to the server: ..." when the input
/// cannot be sent.
std::expected<SshCommandOutput, AppError> run_ssh_command(SshSession& session, std::string_view command,
                                                          const std::optional<std::string>& stdin_text,
                                                          std::optional<std::chrono::seconds> limit,
                                                          std::stop_token cancel = {}, OutputConsumer consumer = {});

/// The command to run for `command` and its input: unchanged without sudo; "sudo -S -p ''
/// {command}" with the password and a line feed as input while the session keeps the password;
/// "sudo -n {command}" otherwise.
SudoCommand with_sudo(const SshSession& session, std::string_view command);

/// `command` wrapped by `with_sudo`, run with a limit of 600 s under `cancel`, without a
/// consumer: its standard output as text (invalid UTF-8 replaced) when it exits with 0, else
/// `server_command_failure_text` of `label`. Errors of the runner pass unchanged.
std::expected<std::string, AppError> run_server_command(SshSession& session, std::string_view label,
                                                        std::string_view command, std::stop_token cancel = {});

/// `command` (already wrapped as the caller wants) with its standard input, judged as
/// `run_server_command` judges: standard output as text on exit status 0, else the failure
/// text of `label`.
std::expected<std::string, AppError> run_checked_command(SshSession& session, std::string_view label,
                                                         const SudoCommand& command, std::chrono::seconds limit,
                                                         std::stop_token cancel = {});

/// How a streamed command ended; judging it is the caller's.
struct StreamOutcome {
  std::optional<std::uint32_t> exit_status;
  std::string stderr_text;
};

/// `run_ssh_command` without a time limit, every piece of standard output handed to `consumer`
/// in order (it may wait; the server then waits too).
std::expected<StreamOutcome, AppError> stream_ssh_command(SshSession& session, std::string_view command,
                                                          const std::optional<std::string>& stdin_text,
                                                          std::stop_token cancel, OutputConsumer consumer);

/// Disconnects (SSH_DISCONNECT_BY_APPLICATION; a failure is ignored) and ends the session, the
/// kept password with it. What is still queued goes out first and what the server sent is
/// read, so the server receives the disconnect rather than a reset; every command has closed
/// its channel and waited for the server's close before (up to 5 s). Dropping a session
/// does the same.
void close_ssh_session(SshSession session);

/// `text` as one single-quoted word of a POSIX shell: "'" at both ends, every "'" inside written
/// as "'\''". Every path or name put into a command goes through it.
std::string shell_quote(std::string_view text);

/// The entry "{key type} {base64 key}" of one line of recorded host keys (trimmed; empty lines,
/// lines beginning with "#" and lines of fewer than three fields give none).
std::optional<std::string> host_key_entry(std::string_view line);
/// Every entry of a connection's recorded `host_keys` text, in order.
std::vector<std::string> recorded_host_keys(std::string_view host_keys);
/// Whether a presented plain host key, written "{key type} {base64 key}", is one of `recorded`.
/// With nothing recorded any key is accepted (callers refuse such connections before).
bool host_key_is_known(const std::vector<std::string>& recorded, std::string_view presented);

/// "{label} failed: {line}" with the last line of `output` that, trimmed, is neither empty nor
/// begins with "[sudo]"; else "{label} failed (exit code {code})." ("unknown" without a code).
std::string server_command_failure_text(std::string_view label, std::string_view output,
                                        std::optional<std::int64_t> exit_code);
/// The last meaningful line of a command's output (see `server_command_failure_text`), trimmed.
std::optional<std::string> last_output_line(std::string_view output);

}  // namespace quelt::images

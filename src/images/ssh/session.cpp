/*
 * Opens an SSH connection with libssh, compares the server's host key with the recorded ones,
 * signs in, and then runs commands over it one at a time. `open_ssh_session` fills a heap-held
 * `State` with the library session, the sudo password, a mutex and a keep-alive thread.
 * `run_ssh_command` takes that mutex, opens a channel, sends the input and polls both output
 * streams until the command ends, is cancelled or runs out of time; the other command functions
 * are wrappers around it. Teardown stops the thread first, then disconnects and wipes the
 * password.
 */
#include "images/ssh/session.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include "base/text.hpp"

namespace quelt::images {
namespace {

using Clock = std::chrono::steady_clock;

/// One read of a channel's output at most.
constexpr std::size_t kReadPiece = 256 * 1024;
/// How long one wait for the server lasts before the cancel signal and the limit are looked at.
constexpr int kPollMs = 100;
/// The library's own waits (a channel to open, input to send) once signed in.
constexpr long kBlockingCallSeconds = 30;
/// How long a cancelled command is given to end on the server.
constexpr std::chrono::seconds kEndWait{10};
/// How long a closed channel waits for the server's close, and the disconnect for what is
/// still queued to go out.
constexpr std::chrono::seconds kCloseWait{5};

// Its one placeholder takes the host. The text serves two cases: the connect fails over the host
// key, or the key shown is not a recorded one.
constexpr std::string_view kDifferentHostKey =
    "{} presented a different host key than the one recorded. If the server was reinstalled, delete the connection "
    "and add it again; otherwise do not connect.";
constexpr std::string_view kSessionCancelled = "Cancelled.";

// The host key algorithms in the library's order of preference, by the key type that
// ssh-keyscan records for them.
struct HostKeyAlgorithm {
  std::string_view key_type;
  std::string_view algorithms;
};
// The order of this table, not that of the record, decides which type is asked for first. One
// ssh-rsa key stands for three algorithms, because the same RSA key can sign with different
// hashes.
constexpr std::array<HostKeyAlgorithm, 7> kHostKeyAlgorithms{{
    {"ssh-ed25519", "ssh-ed25519"},
    {"ecdsa-sha2-nistp521", "ecdsa-sha2-nistp521"},
    {"ecdsa-sha2-nistp384", "ecdsa-sha2-nistp384"},
    {"ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256"},
    {"sk-ssh-ed25519@openssh.com", "sk-ssh-ed25519@openssh.com"},
    {"sk-ecdsa-sha2-nistp256@openssh.com", "sk-ecdsa-sha2-nistp256@openssh.com"},
    {"ssh-rsa", "rsa-sha2-512,rsa-sha2-256,ssh-rsa"},
}};

// The text is copied, since a later library call on the session may replace it.
std::string library_error(ssh_session session) {
  const char* text = ssh_get_error(session);
  return text && *text ? std::string(text) : std::string("unknown error");
}

// Concurrent first connections wait here until one of them has finished the initialisation.
void ensure_library() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

struct SessionDeleter {
  void operator()(ssh_session session) const noexcept { ssh_free(session); }
};
using SessionPtr = std::unique_ptr<ssh_session_struct, SessionDeleter>;

struct KeyDeleter {
  void operator()(ssh_key key) const noexcept { ssh_key_free(key); }
};
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyDeleter>;

struct ChannelDeleter {
  void operator()(ssh_channel channel) const noexcept { ssh_channel_free(channel); }
};
using ChannelPtr = std::unique_ptr<ssh_channel_struct, ChannelDeleter>;

struct EventDeleter {
  void operator()(ssh_event event) const noexcept { ssh_event_free(event); }
};

// The session's socket on one wait of the event loop; removed again when it ends.
class SessionEvent {
 public:
  // If the event cannot be created or the session cannot be added, `added_` stays false: `poll`
  // then just sleeps and the destructor has nothing to remove.
  explicit SessionEvent(ssh_session session) : session_(session), event_(ssh_event_new()) {
    if (event_) added_ = ssh_event_add_session(event_.get(), session_) == SSH_OK;
  }
  SessionEvent(const SessionEvent&) = delete;
  SessionEvent& operator=(const SessionEvent&) = delete;
  ~SessionEvent() {
    if (added_) ssh_event_remove_session(event_.get(), session_);
  }
  /// Reads what the server sent within `timeout_ms`; false when the session broke.
  bool poll(int timeout_ms) {
    // With no registered event there is nothing to wait on; sleeping for the same time keeps the
    // callers' loops from spinning.
    if (!added_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
      return true;
    }
    // A failed wait alone does not count as a broken session; the library must also have marked
    // the session closed.
    return ssh_event_dopoll(event_.get(), timeout_ms) != SSH_ERROR || (ssh_get_status(session_) & SSH_CLOSED) == 0;
  }

 private:
  ssh_session session_;
  std::unique_ptr<ssh_event_struct, EventDeleter> event_;
  bool added_ = false;
};

// Keep-alive probes on the socket itself: after `kKeepAliveMaxUnanswered` intervals without an
// acknowledgement the kernel drops the connection, and the next read fails.
void tune_socket(ssh_session session) {
  const int fd = ssh_get_fd(session);
  if (fd < 0) return;
  const int on = 1;
  const int interval = static_cast<int>(kKeepAliveInterval.count());
  const int count = kKeepAliveMaxUnanswered;
  // With an interval of 30 s and 3 probes, for example, this gives 90000 ms. The probes cover an
  // idle connection, while TCP_USER_TIMEOUT limits how long sent data may stay unacknowledged, so
  // both cases give up after a similar time.
  const unsigned int user_timeout_ms = static_cast<unsigned int>(interval * count * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
}

// Records "ssh-rsa K1" and "ssh-ed25519 K2" give "ssh-ed25519,rsa-sha2-512,rsa-sha2-256,ssh-rsa".
// Types outside the table add nothing; if no type is found the list is empty, and the caller
// leaves the library's default in place.
std::string host_key_algorithms(const std::vector<std::string>& recorded) {
  std::string list;
  for (const auto& algorithm : kHostKeyAlgorithms) {
    const bool wanted = std::ranges::any_of(recorded, [&](const std::string& entry) {
      return entry.substr(0, entry.find(' ')) == algorithm.key_type;
    });
    if (!wanted) continue;
    if (!list.empty()) list += ',';
    list += algorithm.algorithms;
  }
  return list;
}

// The presented key as "{key type} {base64 key}"; none for a certificate or a key that cannot
// be written in that form.
std::optional<std::string> presented_host_key(ssh_session session) {
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(session, &raw) != SSH_OK || raw == nullptr) return std::nullopt;
  // The key handed out belongs to the caller, so it gets its owner before the next early return.
  const KeyPtr key(raw);
  if (!ssh_key_is_public(key.get())) return std::nullopt;
  const char* type = ssh_key_type_to_char(ssh_key_type(key.get()));
  if (type == nullptr || std::string_view(type).find("-cert-") != std::string_view::npos) return std::nullopt;
  char* base64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key.get(), &base64) != SSH_OK || base64 == nullptr) return std::nullopt;
  std::string text = fmt::format("{} {}", type, base64);
  // The library allocated this string and has to free it; `text` already holds a copy.
  ssh_string_free_char(base64);
  return text;
}

// On failure this gives the bare reason, and the caller puts the path in front. Once the file has
// been read, its text is wiped on both ways out, before the import's result is judged.
std::expected<KeyPtr, std::string> read_private_key(const std::string& path, const std::optional<std::string>& secret) {
  if (auto problem = records::private_key_file_problem(path)) return std::unexpected(std::move(*problem));
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) {
    wipe_secret(text);
    return std::unexpected(std::string("the file could not be read"));
  }
  // An empty secret is treated like a missing one, so the library gets a null pointer and not an
  // empty passphrase.
  const char* passphrase = secret && !secret->empty() ? secret->c_str() : nullptr;
  ssh_key key = nullptr;
  const int rc = ssh_pki_import_privkey_base64(text.c_str(), passphrase, nullptr, nullptr, &key);
  wipe_secret(text);
  if (rc != SSH_OK || key == nullptr) {
    return std::unexpected(
        std::string("the passphrase is wrong or missing, or the file holds no private key that can be read"));
  }
  return KeyPtr(key);
}

// What the channel's callbacks record.
struct ChannelEnd {
  // Stays empty when the command was ended by a signal or the channel closed without a status.
  // `run_checked_command` compares it with 0 and so takes that as a failure.
  std::optional<std::uint32_t> exit_status;
  bool exit_signal = false;
  /// The server closed its side of the channel.
  bool remote_closed = false;
};

// This callback and the two below run inside the library's packet handling, during a read or an
// event wait, and merely note what arrived. The waiting loops look at the notes afterwards, so
// they must keep reading or polling for anything to change.
void on_exit_status(ssh_session, ssh_channel, int status, void* userdata) {
  static_cast<ChannelEnd*>(userdata)->exit_status = static_cast<std::uint32_t>(status);
}
void on_exit_signal(ssh_session, ssh_channel, const char*, int, const char*, const char*, void* userdata) {
  static_cast<ChannelEnd*>(userdata)->exit_signal = true;
}
void on_close(ssh_session, ssh_channel, void* userdata) { static_cast<ChannelEnd*>(userdata)->remote_closed = true; }

// The channel of one command and the callbacks that record how it ended. Dropping it closes the
// channel and waits (at most `kCloseWait`) for the server's close: a close of the server left
// unread on the socket would turn the session's own close into a reset, which costs the server
// the disconnect; the library also keeps a channel the server has not closed, so the callbacks
// are taken off before they go.
class CommandChannel {
 public:
  // The library keeps the address of `callbacks_` and, through it, that of `end_`, which is why
  // the object can be neither copied nor moved. `ssh_callbacks_init` fills in the structure's size
  // and has to run before the callbacks are registered.
  explicit CommandChannel(ssh_session session) : session_(session), channel_(ssh_channel_new(session)) {
    callbacks_.userdata = &end_;
    callbacks_.channel_exit_status_function = on_exit_status;
    callbacks_.channel_exit_signal_function = on_exit_signal;
    callbacks_.channel_close_function = on_close;
    ssh_callbacks_init(&callbacks_);
    if (channel_) ssh_set_channel_callbacks(channel_.get(), &callbacks_);
  }
  CommandChannel(const CommandChannel&) = delete;
  CommandChannel& operator=(const CommandChannel&) = delete;
  // Closing comes first, while the callbacks can still set `remote_closed`; they are taken off
  // before the members they point to go away. A channel that never opened has no close to wait
  // for.
  ~CommandChannel() {
    if (!channel_) return;
    if (opened_) close_and_wait();
    ssh_remove_channel_callbacks(channel_.get(), &callbacks_);
  }

  /// Opens the channel; false when it or the library refused.
  bool open() {
    opened_ = channel_ && ssh_channel_open_session(channel_.get()) == SSH_OK;
    return opened_;
  }
  [[nodiscard]] ssh_channel get() const noexcept { return channel_.get(); }
  [[nodiscard]] const ChannelEnd& end() const noexcept { return end_; }

 private:
  void close_and_wait() noexcept {
    ssh_channel_close(channel_.get());
    const auto deadline = Clock::now() + kCloseWait;
    SessionEvent event(session_);
    // Stops at the server's close, at a dead connection or at the deadline, so dropping a channel
    // cannot hang on a server that never answers.
    while (!end_.remote_closed && (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0 &&
           Clock::now() < deadline) {
      if (!event.poll(kPollMs)) break;
    }
  }

  ssh_session session_;
  ChannelEnd end_;
  ssh_channel_callbacks_struct callbacks_{};
  bool opened_ = false;
  // Declared last and therefore freed first, while the callbacks and the record they write to
  // still exist.
  ChannelPtr channel_;
};

// Ends the command on the server (TERM to its process group, which sudo passes on) and waits a
// while for it to be gone, so that an undo step that follows finds nothing in use; dropping the
// channel then closes it. Failures are of no interest any more.
void abandon(ssh_session session, const CommandChannel& command) {
  ssh_channel channel = command.get();
  const ChannelEnd& end = command.end();
  ssh_channel_request_send_signal(channel, "TERM");
  const auto deadline = Clock::now() + kEndWait;
  std::array<char, 16384> discard{};
  SessionEvent event(session);
  // The end of the output alone is not enough, because a process can close its outputs and go on
  // running. An exit status or signal must have come as well, unless the channel is closed
  // altogether.
  while (!ssh_channel_is_closed(channel) && !(ssh_channel_is_eof(channel) && (end.exit_status || end.exit_signal)) &&
         Clock::now() < deadline) {
    bool drained = false;
    // Output is still taken in and thrown away, because the library reports the end of a stream
    // only after the data ahead of it has been read.
    for (const int is_stderr : {0, 1}) {
      if (ssh_channel_read_nonblocking(channel, discard.data(), discard.size(), is_stderr) > 0) drained = true;
    }
    if (!drained && !event.poll(kPollMs)) break;
  }
}

}  // namespace

struct SshSession::State {
  // Declared first and therefore destroyed last, after the thread and the mutex that work with it.
  SessionPtr session;
  std::string host;
  bool use_sudo = false;
  std::optional<std::string> sudo_password;
  // Set as soon as the connect succeeds, before the host key check and the sign-in, so that a
  // refusal in either of them still disconnects through the destructor.
  bool connected = false;
  /// Held by every command and by each keep-alive.
  std::mutex mutex;
  std::jthread keep_alive;

  // The thread captures `this`, which stays valid when the `SshSession` is moved, because the
  // state sits on the heap and only the pointer to it moves.
  void start_keep_alive() {
    keep_alive = std::jthread([this](const std::stop_token& stop) {
      std::mutex wait_mutex;
      std::condition_variable_any wake;
      std::unique_lock wait_lock(wait_mutex);
      while (!stop.stop_requested()) {
        // The predicate is constantly false, so a spurious wake-up does not shorten the interval.
        // A stop request ends the wait at once, which spares `disconnect` from sitting out the
        // rest of an interval.
        wake.wait_for(wait_lock, stop, kKeepAliveInterval, [] { return false; });
        if (stop.stop_requested()) break;
        // Trying the lock, and not waiting for it, lets this thread notice a stop request even
        // while a long command holds the session.
        std::unique_lock lock(mutex, std::try_to_lock);
        // A running command sends its own keep-alives.
        if (!lock.owns_lock()) continue;
        ssh_send_ignore(session.get(), "");
        // A wait of zero lets the library handle what is pending without keeping the lock from the
        // next command.
        SessionEvent(session.get()).poll(0);
      }
    });
  }

  // The library writes the disconnect only to a socket it has seen writable since its last
  // write, and closes the socket right after; so whatever is queued goes out first, and one
  // wait reads what the server sent (nothing is left unread to turn the close into a reset)
  // and lets the library see the socket writable.
  void disconnect() noexcept {
    // Replacing the thread asks it to stop and joins it, so no keep-alive can touch the session
    // once the disconnect begins.
    keep_alive = {};
    if (connected) {
      std::scoped_lock lock(mutex);
      ssh_session s = session.get();
      if (ssh_is_connected(s)) {
        ssh_blocking_flush(s, static_cast<int>(std::chrono::milliseconds(kCloseWait).count()));
        SessionEvent(s).poll(0);
      }
      ssh_disconnect(s);
      // Lets a second call skip the network part: `close_ssh_session` disconnects, and the
      // destructor then calls this function again.
      connected = false;
    }
    if (sudo_password) wipe_secret(*sudo_password);
    sudo_password.reset();
  }

  ~State() { disconnect(); }
};

SshSession::SshSession(std::unique_ptr<State> state) : state_(std::move(state)) {}
// A moved-from session has no state, and the accessors below dereference it without a check. After
// a move it may be destroyed or assigned to, but not asked for anything.
SshSession::SshSession(SshSession&&) noexcept = default;
SshSession& SshSession::operator=(SshSession&&) noexcept = default;
SshSession::~SshSession() = default;
const std::string& SshSession::host() const noexcept { return state_->host; }
bool SshSession::use_sudo() const noexcept { return state_->use_sudo; }
const std::optional<std::string>& SshSession::sudo_password() const noexcept { return state_->sudo_password; }

// The input can hold the sudo password, so it is overwritten before its memory is released. The
// object must therefore outlive the call that sends it.
SudoCommand::~SudoCommand() {
  if (stdin_text) wipe_secret(*stdin_text);
}

// The order matters: recorded keys, connect, host key check, sign-in, sudo probe, keep-alive
// thread. An early return drops `state`, whose destructor disconnects if the connect had succeeded
// and wipes a stored sudo password.
std::expected<SshSession, AppError> open_ssh_session(const records::Connection& connection,
                                                     const std::optional<std::string>& secret, bool use_sudo) {
  const auto* sftp = std::get_if<records::SftpConnection>(&connection.kind);
  if (!sftp) return std::unexpected(make_sync_error(kChooseSftpConnection));
  const std::vector<std::string> recorded = recorded_host_keys(sftp->host_keys.value_or(""));
  // Must stay ahead of the comparison further down, because `host_key_is_known` answers true for
  // an empty record.
  if (recorded.empty()) return std::unexpected(make_sync_error(records::kHostKeysNotRecordedText));

  ensure_library();
  auto state = std::make_unique<SshSession::State>();
  state->host = std::string(trim_unicode_whitespace(sftp->host));
  state->use_sudo = use_sudo;
  const std::string& host = state->host;
  const std::string user(trim_unicode_whitespace(sftp->user));
  state->session.reset(ssh_new());
  ssh_session s = state->session.get();
  if (s == nullptr) return std::unexpected(make_sync_error(fmt::format("Could not connect to {}: out of memory", host)));

  // A port of 0 counts as not set and becomes 22, the standard SSH port.
  const unsigned int port = sftp->port == 0 ? 22U : sftp->port;
  const long connect_seconds = kSshConnectLimit.count();
  const int verbosity = SSH_LOG_NOLOG;
  const int no_delay = 0;
  const std::uint64_t rekey_bytes = kRekeyBytes;
  // In seconds: the library counts the time limit in seconds.
  const auto rekey_seconds = static_cast<std::uint32_t>(kRekeyTime.count());
  const bool process_config = false;
  const std::string algorithms = host_key_algorithms(recorded);
  // Nothing of the user's own SSH set-up (~/.ssh/config, known hosts, agent) takes part.
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &process_config);
  ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
  ssh_options_set(s, SSH_OPTIONS_HOST, host.c_str());
  ssh_options_set(s, SSH_OPTIONS_USER, user.c_str());
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &connect_seconds);
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_NODELAY, &no_delay);
  ssh_options_set(s, SSH_OPTIONS_REKEY_DATA, &rekey_bytes);
  ssh_options_set(s, SSH_OPTIONS_REKEY_TIME, &rekey_seconds);
  // Only the recorded key types are asked for, so the server shows a key that can match.
  if (!algorithms.empty()) ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, algorithms.c_str());

  const auto started = Clock::now();
  if (ssh_connect(s) != SSH_OK) {
    const std::string error = library_error(s);
    // Two signs count as no answer: the call used up the limit less one second, or the error text
    // holds "imeout", which matches both "Timeout" and "timeout".
    if (Clock::now() - started >= kSshConnectLimit - std::chrono::seconds(1) ||
        error.find("imeout") != std::string::npos) {
      return std::unexpected(make_sync_error(fmt::format("{} did not answer.", host)));
    }
    // The server holds no key of a recorded type: its keys were replaced.
    if (error.find("host key") != std::string::npos) {
      return std::unexpected(make_sync_error(fmt::vformat(kDifferentHostKey, fmt::make_format_args(host))));
    }
    return std::unexpected(make_sync_error(fmt::format("Could not connect to {}: {}", host, error)));
  }
  state->connected = true;
  const auto presented = presented_host_key(s);
  // Comes before the sign-in, so the password is not sent to a server whose key is not on record.
  // A key that could not be put into text form is turned down like a different one.
  if (!presented || !host_key_is_known(recorded, *presented)) {
    return std::unexpected(make_sync_error(fmt::vformat(kDifferentHostKey, fmt::make_format_args(host))));
  }
  const long blocking_seconds = kBlockingCallSeconds;
  // Replaces the connect limit for the library calls that follow, the sign-in included.
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &blocking_seconds);

  int rc = SSH_AUTH_ERROR;
  // The key file decides what `secret` means. With one it is the file's passphrase and may be
  // absent; without one it is the login password and must be there.
  if (sftp->key_file) {
    auto key = read_private_key(*sftp->key_file, secret);
    if (!key) {
      return std::unexpected(
          make_sync_error(fmt::format("The private key {} could not be opened: {}", *sftp->key_file, key.error())));
    }
    // The library offers an RSA key with the best signature hash the server announces.
    rc = ssh_userauth_publickey(s, nullptr, key->get());
  } else {
    if (!secret || secret->empty()) {
      return std::unexpected(make_sync_error(records::kPasswordMissingText));
    }
    rc = ssh_userauth_password(s, nullptr, secret->c_str());
  }
  // An error here means the exchange itself broke down, so the library's text is shown; a server
  // that answered but did not accept the sign-in is handled next.
  if (rc == SSH_AUTH_ERROR) {
    return std::unexpected(make_sync_error(fmt::format("Signing in to {} failed: {}", host, library_error(s))));
  }
  // Anything short of full success ends here, including a partial sign-in where the server asks
  // for a further method.
  if (rc != SSH_AUTH_SUCCESS) {
    return std::unexpected(make_sync_error(
        fmt::format("{} refused the sign-in of {}. Check the user name and password or key.", host, user)));
  }
  tune_socket(s);
  // With a key file the secret is the key's passphrase and not the user's password, so it is of no
  // use to sudo and is not kept.
  if (!sftp->key_file && use_sudo) state->sudo_password = *secret;

  SshSession session(std::move(state));
  // Where sudo asks for no password it does not read one either, and the password line would reach
  // the wrapped command as input. So a successful `sudo -n true` drops the password, and
  // `with_sudo` falls back to `sudo -n`. If the probe fails for whatever reason, the password
  // stays.
  if (session.sudo_password()) {
    auto probe = run_ssh_command(session, "sudo -n true", std::nullopt, kSudoProbeLimit);
    if (probe && probe->exit_status == 0U) {
      wipe_secret(*session.state().sudo_password);
      session.state().sudo_password.reset();
    }
  }
  // Started last, so the thread never meets a session that is still being set up.
  session.state().start_keep_alive();
  return session;
}

// Holds the session's mutex from start to end, so commands from several threads run one after the
// other. The consumer is called under that lock and must not run a command on the same session,
// which would wait for itself. A non-zero exit is no error at this level; it is handed back in the
// output for the caller to judge.
std::expected<SshCommandOutput, AppError> run_ssh_command(SshSession& session, std::string_view command,
                                                          const std::optional<std::string>& stdin_text,
                                                          std::optional<std::chrono::seconds> limit,
                                                          std::stop_token cancel, OutputConsumer consumer) {
  auto& state = session.state();
  std::unique_lock lock(state.mutex);
  ssh_session s = state.session.get();
  auto refused = [&] {
    return std::unexpected(make_sync_error(fmt::format("The server refused a command: {}", library_error(s))));
  };
  // Declared after the lock and so dropped before it is released: closing the channel still
  // happens under the mutex.
  CommandChannel channel(s);
  if (!channel.open()) return refused();
  const ChannelEnd& end = channel.end();
  const std::string command_text(command);
  if (ssh_channel_request_exec(channel.get(), command_text.c_str()) != SSH_OK) return refused();
  if (stdin_text && !stdin_text->empty()) {
    std::string_view rest = *stdin_text;
    while (!rest.empty()) {
      // A write may take less than it was offered, so `rest` moves on by the number of bytes
      // written and the loop sends what remains.
      const auto piece = static_cast<std::uint32_t>(std::min<std::size_t>(rest.size(), kReadPiece));
      const int written = ssh_channel_write(channel.get(), rest.data(), piece);
      if (written <= 0) {
        // Taken before `abandon`, whose own library calls may replace the text.
        const std::string error = library_error(s);
        abandon(s, channel);
        return std::unexpected(make_sync_error(fmt::format("Could not send to the server: {}", error)));
      }
      rest.remove_prefix(static_cast<std::size_t>(written));
    }
  }
  // Tells the command that no more input follows; one that reads its input to the end would
  // otherwise keep waiting.
  ssh_channel_send_eof(channel.get());

  // The time limit counts from here, after the input has been sent. Without a limit the loop runs
  // until the command ends, fails or is cancelled.
  const std::optional<Clock::time_point> deadline =
      limit ? std::optional(Clock::now() + *limit) : std::optional<Clock::time_point>();
  SshCommandOutput output;
  std::string stderr_bytes;
  std::string buffer(kReadPiece, '\0');
  // Declared after the channel and so destroyed first: the session is taken off this event before
  // the channel's destructor puts it on one of its own.
  SessionEvent event(s);
  auto last_keep_alive = Clock::now();
  for (;;) {
    // Looked at on each pass, also while output keeps streaming in, because the `continue` below
    // comes back to this point.
    if (cancel.stop_requested()) {
      abandon(s, channel);
      return std::unexpected(make_sync_error(kSessionCancelled));
    }
    if (deadline && Clock::now() >= *deadline) {
      abandon(s, channel);
      return std::unexpected(
          make_sync_error(fmt::format("The server did not finish in time: {}", command_text)));
    }
    bool received = false;
    for (const int is_stderr : {0, 1}) {
      const int n = ssh_channel_read_nonblocking(channel.get(), buffer.data(), static_cast<std::uint32_t>(buffer.size()),
                                                 is_stderr);
      if (n == SSH_ERROR) {
        return std::unexpected(
            make_sync_error(fmt::format("The connection to {} was lost: {}", state.host, library_error(s))));
      }
      // Zero means nothing has arrived yet, and the other negative results, such as the end of a
      // stream, are no failure; whether the command is over is decided below.
      if (n <= 0) continue;
      received = true;
      const std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
      if (is_stderr) {
        // The size is tested before the piece is added, so the last piece may go past the bound.
        // What comes later is still read but dropped, which keeps the command from stalling on a
        // full channel window. Standard output is handled the same way.
        if (stderr_bytes.size() < kMaxCommandStderr) stderr_bytes.append(piece);
      } else if (consumer) {
        // An error from the consumer ends the command on the server, and the consumer's own error
        // is what the caller gets.
        if (auto taken = consumer(piece); !taken) {
          abandon(s, channel);
          return std::unexpected(std::move(taken.error()));
        }
      } else if (output.stdout_bytes.size() <= kMaxCommandStdout) {
        output.stdout_bytes.append(piece);
      }
    }
    // Goes round again until both streams have nothing to give, so output that arrives together
    // with the exit status is collected before the end is looked for.
    if (received) continue;
    if (ssh_channel_is_closed(channel.get()) ||
        (ssh_channel_is_eof(channel.get()) && (end.exit_status || end.exit_signal))) {
      break;
    }
    // The keep-alive thread skips its turn while this function holds the mutex, so a command that
    // stays silent for long needs probes from this loop.
    if (Clock::now() - last_keep_alive >= kKeepAliveInterval) {
      ssh_send_ignore(s, "");
      last_keep_alive = Clock::now();
    }
    if (!event.poll(kPollMs)) {
      return std::unexpected(
          make_sync_error(fmt::format("The connection to {} was lost: {}", state.host, library_error(s))));
    }
  }
  output.exit_status = end.exit_status;
  output.stderr_text = to_utf8_lossy(stderr_bytes);
  return output;
}

// The prefix covers just the first simple command of the text: in "a && b" it is `a` alone that
// runs through sudo, and redirections and `$(...)` are handled by the login shell. `-S` reads the
// password from standard input, the empty `-p` keeps the prompt out of standard error, and `-n`
// makes sudo fail where it would have to ask.
SudoCommand with_sudo(const SshSession& session, std::string_view command) {
  if (!session.use_sudo()) return {std::string(command), std::nullopt};
  if (const auto& password = session.sudo_password()) {
    return {fmt::format("sudo -S -p '' {}", command), *password + "\n"};
  }
  return {fmt::format("sudo -n {}", command), std::nullopt};
}

// Turns a non-zero or missing exit status into an error worded from standard error and `label`. On
// success the caller gets standard output alone, and what the command wrote to standard error is
// dropped.
std::expected<std::string, AppError> run_checked_command(SshSession& session, std::string_view label,
                                                         const SudoCommand& command, std::chrono::seconds limit,
                                                         std::stop_token cancel) {
  auto output = run_ssh_command(session, command.command, command.stdin_text, limit, std::move(cancel));
  if (!output) return std::unexpected(std::move(output.error()));
  if (output->exit_status != 0U) {
    return std::unexpected(make_sync_error(server_command_failure_text(
        label, output->stderr_text,
        output->exit_status ? std::optional<std::int64_t>(*output->exit_status) : std::nullopt)));
  }
  return to_utf8_lossy(output->stdout_bytes);
}

std::expected<std::string, AppError> run_server_command(SshSession& session, std::string_view label,
                                                        std::string_view command, std::stop_token cancel) {
  return run_checked_command(session, label, with_sudo(session, command), kServerCommandLimit, std::move(cancel));
}

// Sets no time limit, so `cancel` or an error from the consumer is the caller's way to end it
// early. The exit status is passed on unjudged, and a caller has to look at it before taking the
// stream as complete.
std::expected<StreamOutcome, AppError> stream_ssh_command(SshSession& session, std::string_view command,
                                                          const std::optional<std::string>& stdin_text,
                                                          std::stop_token cancel, OutputConsumer consumer) {
  auto output = run_ssh_command(session, command, stdin_text, std::nullopt, std::move(cancel), std::move(consumer));
  if (!output) return std::unexpected(std::move(output.error()));
  return StreamOutcome{output->exit_status, std::move(output->stderr_text)};
}

void close_ssh_session(SshSession session) { session.state().disconnect(); }

// Inside single quotes the shell takes each character literally, but a single quote cannot be
// written there. So the quoting is closed, an escaped quote added and the quoting opened again:
// it's becomes 'it'\''s'. An empty text becomes '' and still counts as one argument.
std::string shell_quote(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

// Drops the host field and anything after the key: "nas ssh-ed25519 KEY comment" gives
// "ssh-ed25519 KEY", the form `presented_host_key` writes. Comment lines and lines with fewer than
// three fields give nothing.
std::optional<std::string> host_key_entry(std::string_view line) {
  line = trim_unicode_whitespace(line);
  if (line.empty() || line.starts_with('#')) return std::nullopt;
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (fields.size() < 3) {
    at = line.find_first_not_of(" \t", at);
    if (at == std::string_view::npos) break;
    const std::size_t end = line.find_first_of(" \t", at);
    fields.push_back(line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    // When the field ran to the end of the line, `at` is now npos; the next search finds nothing
    // and the loop stops.
    at = end;
  }
  if (fields.size() < 3) return std::nullopt;
  return fmt::format("{} {}", fields[1], fields[2]);
}

// Lines without a usable entry are passed over, so the result can be empty even for a text that is
// not. The last line needs no line feed.
std::vector<std::string> recorded_host_keys(std::string_view host_keys) {
  std::vector<std::string> entries;
  while (!host_keys.empty()) {
    const std::size_t end = host_keys.find('\n');
    if (auto entry = host_key_entry(host_keys.substr(0, end))) entries.push_back(std::move(*entry));
    if (end == std::string_view::npos) break;
    host_keys.remove_prefix(end + 1);
  }
  return entries;
}

// Type and key are compared as one string, so both sides have to keep the same form with a single
// blank between them.
bool host_key_is_known(const std::vector<std::string>& recorded, std::string_view presented) {
  if (recorded.empty()) return true;
  return std::ranges::find(recorded, presented) != recorded.end();
}

// Walks backwards line by line: "disk full", a line feed and an empty line first give the empty
// line, which is passed over, and then "disk full".
std::optional<std::string> last_output_line(std::string_view output) {
  while (!output.empty()) {
    if (output.ends_with('\n')) output.remove_suffix(1);
    const std::size_t start = output.rfind('\n');
    std::string_view line = start == std::string_view::npos ? output : output.substr(start + 1);
    // Keeps the line feed in front of the line just taken; the next round removes exactly that
    // one, so empty lines are stepped over singly.
    output = start == std::string_view::npos ? std::string_view{} : output.substr(0, start + 1);
    line = trim_unicode_whitespace(line);
    // Lines that sudo itself starts with "[sudo]", such as its prompt, do not tell why the command
    // failed.
    if (line.empty() || line.starts_with("[sudo]")) continue;
    return std::string(line);
  }
  return std::nullopt;
}

// The last line is preferred because tools tend to end with the reason. With the label "Packing
// vm1" and the line "No space left" this gives "Packing vm1 failed: No space left"; with neither a
// line nor a status it gives "Packing vm1 failed (exit code unknown)."
std::string server_command_failure_text(std::string_view label, std::string_view output,
                                        std::optional<std::int64_t> exit_code) {
  if (auto line = last_output_line(output)) return fmt::format("{} failed: {}", label, *line);
  return fmt::format("{} failed (exit code {}).", label, exit_code ? std::to_string(*exit_code) : "unknown");
}

}  // namespace quelt::images

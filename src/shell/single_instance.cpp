/*
 * Lets one process hold a folder's instance lock and passes the arguments of later starts to it.
 * claim_single_instance tries the lock without waiting: the winner binds a local socket and gets a
 * PrimaryInstance, the loser connects, sends its arguments and working directory as one JSON
 * object and waits for the close. The lock alone decides who is first; the socket only carries
 * messages. On the winner's side nothing is accepted until listen gives the socket to an
 * io_context, which then runs the accepting, the reading and the callback.
 */
#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <thread>
#include <utility>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/app_error.hpp"
#include "base/log.hpp"
#include "base/unique_fd.hpp"

namespace quelt::shell {

namespace net = boost::asio;
using local_stream = net::local::stream_protocol;

namespace {

constexpr mode_t kPrivateMode = 0600;
constexpr mode_t kPrivateDirMode = 0700;
constexpr mode_t kOthersMask = 0077;
constexpr int kListenBacklog = 16;
/// How long accepting pauses after a failure (out of file handles, most often): the waiting
/// connection would make it fail again at once.
constexpr auto kInstanceAcceptPause = std::chrono::milliseconds(200);

std::shared_ptr<spdlog::logger> instance_log() { return log::get("quelt_data_lib::shell"); }

std::expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The comparison includes equality because the terminating zero needs a byte too: with a
  // sun_path of 108 bytes the longest path is 107.
  if (text.size() >= sizeof address.sun_path) {
    return std::unexpected(fmt::format("The socket path is too long for a local socket: {}", text));
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// The user id of the process at the other end of a connected local socket.
std::expected<uid_t, std::string> peer_uid(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  // The kernel supplies these credentials, so the check does not rest on anything the peer sends.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return std::unexpected(errno_text(errno));
  return cred.uid;
}

// The caller must already hold the lock. It is released from `lock` only on success, so on a
// failure the caller's object still owns the descriptor.
std::expected<InstanceClaim, std::string> become_primary(UniqueFd& lock, const std::filesystem::path& socket_path) {
  const auto address = socket_address(socket_path);
  if (!address) return std::unexpected(address.error());
  // We hold the lock, so a socket file left here belongs to an instance that has ended.
  if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(fmt::format("Cannot replace {}: {}", socket_path.native(), errno_text(errno)));
  }
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) return std::unexpected(fmt::format("Cannot create a local socket: {}", errno_text(errno)));
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return std::unexpected(fmt::format("Cannot bind {}: {}", socket_path.native(), errno_text(errno)));
  }
  if (::chmod(socket_path.c_str(), kPrivateMode) != 0 || ::listen(listener.get(), kListenBacklog) != 0) {
    // Saved first, because the unlink may overwrite errno.
    const int error = errno;
    ::unlink(socket_path.c_str());
    return std::unexpected(fmt::format("Cannot listen on {}: {}", socket_path.native(), errno_text(error)));
  }
  return InstanceClaim{std::make_unique<PrimaryInstance>(lock.release(), listener.release(), socket_path)};
}

// Loops because send may take only part of the bytes; an interrupted call is repeated.
std::expected<void, std::string> send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a peer that has gone away into an EPIPE error instead of a SIGPIPE that
    // would end the process.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return std::unexpected(errno_text(errno));
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

// Waits until the running instance closes its end, which it does once it has read everything.
void wait_for_close(int fd) {
  // One deadline covers the whole wait, so a peer that keeps sending bytes cannot extend it.
  const auto deadline = std::chrono::steady_clock::now() + kHandOverTimeout;
  char scratch[256];
  for (;;) {
    // The cast drops fractions, so less than a whole millisecond left counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    // What arrives is thrown away; only the end of the stream or an error matters.
    const ssize_t got = ::read(fd, scratch, sizeof scratch);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
  }
}

std::expected<InstanceClaim, std::string> hand_over(const std::filesystem::path& socket_path, const SecondStart& self) {
  const auto address = socket_address(socket_path);
  if (!address) return std::unexpected(address.error());
  int last_error = 0;
  // The winner takes the lock before its socket listens, so a start in that gap finds the lock
  // held and the connection refused. Only failed connects are tried again; every other failure
  // returns at once. The delay comes before each attempt but the first.
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kConnectRetryDelay);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return std::unexpected(fmt::format("Cannot create a local socket: {}", errno_text(errno)));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
      last_error = errno;
      continue;
    }
    // Our arguments go only to our own user's instance.
    const auto uid = peer_uid(fd.get());
    if (!uid || *uid != ::geteuid()) {
      return std::unexpected(fmt::format("The process listening on {} is not ours", socket_path.native()));
    }
    if (const auto sent = send_all(fd.get(), encode_second_start(self)); !sent) {
      return std::unexpected(fmt::format("Cannot send the arguments to the running instance: {}", sent.error()));
    }
    ::shutdown(fd.get(), SHUT_WR);
    // Shutting down the sending side gave the reader its end of file while this end stays open to
    // notice the close.
    wait_for_close(fd.get());
    return InstanceClaim{HandedOver{}};
  }
  return std::unexpected(fmt::format("Another instance holds the lock but does not answer on {}: {}",
                                     socket_path.native(), errno_text(last_error)));
}

}  // namespace

std::string encode_second_start(const SecondStart& start) {
  const nlohmann::json message{{"args", start.args}, {"cwd", start.working_dir.native()}};
  // Bytes that are not UTF-8 are replaced, since the default handler would throw on them.
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<SecondStart, std::string> decode_second_start(std::string_view text) {
  // With exceptions off a syntax error yields a discarded value, which is not an object, so the
  // next check covers both malformed text and JSON of the wrong kind.
  const auto message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object()) return std::unexpected(std::string("the message is not a JSON object"));
  const auto args = message.find("args");
  const auto cwd = message.find("cwd");
  if (args == message.end() || !args->is_array()) return std::unexpected(std::string("\"args\" is not a list"));
  if (cwd == message.end() || !cwd->is_string()) return std::unexpected(std::string("\"cwd\" is not a text"));
  SecondStart start;
  for (const auto& arg : *args) {
    if (!arg.is_string()) return std::unexpected(std::string("an argument is not a text"));
    start.args.push_back(arg.get<std::string>());
  }
  start.working_dir = cwd->get<std::string>();
  return start;
}

// Prefers the session's runtime folder and otherwise uses a folder under `fallback_base` whose
// name ends in the user id. An unusable XDG_RUNTIME_DIR is passed over without an error; an
// unusable fallback is a failure.
std::expected<std::filesystem::path, std::string> instance_socket_dir(const EnvLookup& env, uid_t uid,
                                                                      const std::filesystem::path& fallback_base) {
  if (const auto runtime = env("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
    const std::filesystem::path dir(*runtime);
    struct stat st {};
    if (dir.is_absolute() && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid) return dir;
  }
  const auto dir = fallback_base / fmt::format("{}{}", kFallbackSocketDirPrefix, uid);
  // An existing folder is accepted here, as an earlier start may have made it; the checks below
  // decide whether it will do.
  if (::mkdir(dir.c_str(), kPrivateDirMode) != 0 && errno != EEXIST) {
    return std::unexpected(fmt::format("Cannot create {}: {}", dir.native(), errno_text(errno)));
  }
  // Anyone may create this name in /tmp first; only a private folder of ours will do.
  struct stat st {};
  // lstat does not follow links, so a symbolic link under this name fails the folder check even
  // when it points to a folder of ours.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(fmt::format("Cannot read {}: {}", dir.native(), errno_text(errno)));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("{} is not a folder", dir.native()));
  if (st.st_uid != uid) return std::unexpected(fmt::format("{} belongs to another user", dir.native()));
  // Mode 0700 leaves 0 under the mask and passes; 0750 leaves 0050 and is refused.
  if ((st.st_mode & kOthersMask) != 0) return std::unexpected(fmt::format("{} is open to other users", dir.native()));
  return dir;
}

std::expected<InstanceClaim, std::string> claim_single_instance(const std::filesystem::path& dir,
                                                                const SecondStart& self) {
  const auto lock_path = dir / kInstanceLockName;
  // O_CLOEXEC matters for the lock as well: a flock belongs to the open file, so a started program
  // that inherited the descriptor could keep it held after we end.
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kPrivateMode));
  if (lock.get() < 0) return std::unexpected(fmt::format("Cannot open {}: {}", lock_path.native(), errno_text(errno)));
  // The lock ends with the process whatever the way, so a crashed instance never blocks a start.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) return become_primary(lock, dir / kInstanceSocketName);
  // EWOULDBLOCK means that someone else holds the lock, which is the normal second start; other
  // errors are real failures.
  if (errno != EWOULDBLOCK) {
    return std::unexpected(fmt::format("Cannot lock {}: {}", lock_path.native(), errno_text(errno)));
  }
  return hand_over(dir / kInstanceSocketName, self);
}

// ---- the running instance's side -----------------------------------------------------------

struct PrimaryInstance::Listener : std::enable_shared_from_this<Listener> {
  Listener(net::io_context& io, Callback cb) : acceptor(io), pause(io), callback(std::move(cb)) {}

  // One hand-over being read.
  struct Connection {
    explicit Connection(local_stream::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
    local_stream::socket socket;
    net::steady_timer timer;
    std::string data;
  };

  // Keeps one accept pending and starts the next from its handler. The captured pointer keeps the
  // Listener alive until the handler has run.
  void accept_next() {
    acceptor.async_accept([self = shared_from_this()](boost::system::error_code ec, local_stream::socket socket) {
      // A handler already queued when stop ran can still arrive without an error, so the aborted
      // code alone would not be enough.
      if (self->stopped) return;
      if (ec == net::error::operation_aborted) return;
      if (ec) {
        // Logged once for the whole episode; accepting goes on after a pause.
        if (self->failures++ == 0) {
          instance_log()->warn("Accepting a second start failed: {}; trying again every {} ms", ec.message(),
                         kInstanceAcceptPause.count());
        }
        self->pause.expires_after(kInstanceAcceptPause);
        self->pause.async_wait([self](boost::system::error_code wait_ec) {
          if (!wait_ec && !self->stopped) self->accept_next();
        });
        return;
      }
      if (self->failures > 0) {
        // The exchange reads the count and resets it: five failures in a row give one warning,
        // then this line with 5, and the next failure warns again.
        instance_log()->info("Accepting second starts again after {} failed attempts", std::exchange(self->failures, 0));
      }
      // Only starts the read and returns, so a slow sender does not hold up the next accept.
      self->take(std::move(socket));
      self->accept_next();
    });
  }

  // Reads one message until its end. The timer and the read both hold the connection, which lives
  // until the two handlers are done.
  void take(local_stream::socket socket) {
    const auto uid = peer_uid(socket.native_handle());
    if (!uid || *uid != ::geteuid()) {
      instance_log()->warn("Refused a second start from another user (uid {})", uid ? std::to_string(*uid) : "unknown");
      return;  // closing the socket refuses it
    }
    auto connection = std::make_shared<Connection>(std::move(socket));
    connection->timer.expires_after(kHandOverTimeout);
    connection->timer.async_wait([connection](boost::system::error_code ec) {
      // Closing the socket makes the pending read finish with an error other than end of file, so
      // a message cut off by the timeout is ignored.
      if (!ec) connection->socket.close();
    });
    // The read stops without an error once the buffer is full, so a message must stay below
    // kMaxSecondStartBytes; one of exactly that size is already refused.
    net::async_read(connection->socket, net::dynamic_buffer(connection->data, kMaxSecondStartBytes),
                    [self = shared_from_this(), connection](boost::system::error_code ec, std::size_t) {
                      connection->timer.cancel();
                      // This close is what the sender waits for, so it comes before decoding and
                      // the callback and the sender need not wait for them.
                      connection->socket.close();
                      // The sender ends its message by closing its side; a full buffer means too much.
                      if (ec != net::error::eof) {
                        instance_log()->warn("Ignored a second start: {}", ec ? ec.message() : "the message is too large");
                        return;
                      }
                      auto start = decode_second_start(connection->data);
                      if (!start) {
                        instance_log()->warn("Ignored a second start: {}", start.error());
                        return;
                      }
                      if (self->callback && !self->stopped) self->callback(std::move(*start));
                    });
  }

  // Runs on the io_context's thread when called by the destructor, because these fields have no
  // lock. Reads under way may still finish, but their messages are no longer passed on.
  void stop() {
    stopped = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    pause.cancel();
    callback = nullptr;
  }

  local_stream::acceptor acceptor;
  net::steady_timer pause;
  std::uint64_t failures = 0;
  Callback callback;
  bool stopped = false;
};

PrimaryInstance::PrimaryInstance(int lock_fd, int listen_fd, std::filesystem::path socket_path)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {}

// Stops the listener first, then removes the socket file, and gives up the lock last. The
// io_context given to listen must still exist, as only a pointer to it is kept.
PrimaryInstance::~PrimaryInstance() {
  if (listener_) {
    // On the context's own thread, posting and waiting would block the very thread that has to run
    // the posted work.
    if (io_->get_executor().running_in_this_thread()) {
      listener_->stop();
    } else {
      // Shared with the posted handler, which may run after the wait below has timed out and this
      // destructor has returned.
      auto done = std::make_shared<std::promise<void>>();
      auto finished = done->get_future();
      net::post(*io_, [listener = listener_, done] {
        listener->stop();
        done->set_value();
      });
      // The wait is bounded, so a context that no longer runs delays the end but cannot hang it.
      finished.wait_for(kHandOverTimeout);
    }
  }
  // Still ours only when listen was never called or could not hand it over; otherwise the acceptor
  // closes it.
  if (listen_fd_ >= 0) ::close(listen_fd_);
  ::unlink(socket_path_.c_str());
  // Were the lock freed before the unlink, a new instance could bind its socket in between and we
  // would delete that file. The lock file itself stays in place.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

// The socket has been listening since become_primary, so starts that connect before this call wait
// in the kernel's queue. A second call does nothing, and its callback is dropped.
void PrimaryInstance::listen(net::io_context& io, Callback on_second_start) {
  if (listener_ || listen_fd_ < 0) return;
  io_ = &io;
  listener_ = std::make_shared<Listener>(io, std::move(on_second_start));
  boost::system::error_code ec;
  // If this fails the descriptor stays in listen_fd_ and the destructor closes it.
  listener_->acceptor.assign(local_stream(), listen_fd_, ec);
  if (ec) {
    instance_log()->error("Cannot take second starts on {}: {}", socket_path_.native(), ec.message());
    listener_.reset();
    return;
  }
  listen_fd_ = -1;  // the acceptor owns it now
  // Posted so that the first accept starts on the context's thread, like all later ones.
  net::post(io, [listener = listener_] { listener->accept_next(); });
}

}  // namespace quelt::shell

#pragma once
// One running instance per user. The first start holds a lock file and listens on a local
// socket beside it (owner-only); a later start finds the lock taken, sends its command line and
// working folder to the socket and ends. The running instance checks that the sender is the
// same user before it reads anything.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "base/environment.hpp"

namespace quelt::shell {

/// The socket and the lock file inside the socket folder.
inline constexpr std::string_view kInstanceSocketName = "vn.quelt.securedata.sock";
inline constexpr std::string_view kInstanceLockName = "vn.quelt.securedata.lock";
/// The prefix of the fallback socket folder under /tmp; the user id follows.
inline constexpr std::string_view kFallbackSocketDirPrefix = "quelt-data-";
/// The largest hand-over message the running instance reads.
inline constexpr std::size_t kMaxSecondStartBytes = std::size_t{1} * 1024 * 1024;
/// How long either side waits for the other during a hand-over.
inline constexpr std::chrono::milliseconds kHandOverTimeout{5000};
/// A second start that finds the lock taken retries connecting this often, this far apart: the
/// running instance may be between taking the lock and listening.
inline constexpr int kConnectAttempts = 50;
inline constexpr std::chrono::milliseconds kConnectRetryDelay{100};

/// What a second start hands over: its arguments (the program path first) and its working folder.
struct SecondStart {
  std::vector<std::string> args;
  std::filesystem::path working_dir;
  friend bool operator==(const SecondStart&, const SecondStart&) = default;
};

/// The message of a hand-over: {"args": [...], "cwd": "..."}. Bytes that are not UTF-8 are
/// replaced by U+FFFD.
std::string encode_second_start(const SecondStart& start);
/// Reads a hand-over message; fails with the reason when it is not one.
std::expected<SecondStart, std::string> decode_second_start(std::string_view text);

/// The folder of the socket for user `uid`: $XDG_RUNTIME_DIR when it is an absolute path of a
/// folder owned by `uid`; otherwise `fallback_base`/quelt-data-<uid>, created with mode 0700
/// when missing. A fallback folder that is a symbolic link, is owned by another user or is open
/// to others is refused with the reason.
std::expected<std::filesystem::path, std::string> instance_socket_dir(
    const EnvLookup& env, uid_t uid, const std::filesystem::path& fallback_base = "/tmp");

/// The running instance's hold on the socket folder: the lock and the listening socket.
/// Destruction stops listening, removes the socket file and releases the lock.
class PrimaryInstance {
 public:
  using Callback = std::function<void(SecondStart)>;

  PrimaryInstance(int lock_fd, int listen_fd, std::filesystem::path socket_path);
  ~PrimaryInstance();
  PrimaryInstance(const PrimaryInstance&) = delete;
  PrimaryInstance& operator=(const PrimaryInstance&) = delete;

  /// Starts taking hand-overs on `io`, which must run on one thread. Each one from the same user
  /// goes to `on_second_start` on that thread; others are refused and logged. Call once.
  void listen(boost::asio::io_context& io, Callback on_second_start);

  const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  struct Listener;
  int lock_fd_;
  int listen_fd_;
  std::filesystem::path socket_path_;
  boost::asio::io_context* io_ = nullptr;
  std::shared_ptr<Listener> listener_;
};

/// This start's arguments went to the running instance.
struct HandedOver {};
/// Either this process is now the running instance, or it handed over and should end.
using InstanceClaim = std::variant<std::unique_ptr<PrimaryInstance>, HandedOver>;

/// Takes the lock in `dir` and listens (replacing a socket file nobody listens on), or, when
/// another process holds the lock, sends `self` to it. Fails with the reason when neither works;
/// the caller then runs without single instance.
std::expected<InstanceClaim, std::string> claim_single_instance(const std::filesystem::path& dir,
                                                                const SecondStart& self);

}  // namespace quelt::shell

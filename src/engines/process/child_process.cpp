/*
 * Starts a helper program in its own process group and follows it until it is reaped. run_process
 * polls the child's input, output and exit descriptor beside a wake-up eventfd, while ErrorDrain
 * reads standard error on a second thread; both pass bytes to a StreamSink, which collects them,
 * splits them with LineSplitter or hands them to a handler. The order at the end matters: the
 * group is signalled first, its record removed next and the leader reaped last, because reaping
 * frees the id that the signals are aimed at. A pid or descriptor of -1 means none, so closing and
 * releasing can be repeated.
 */
#include "engines/process/child_process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>

#include "base/app_error.hpp"
#include "engines/process/group_records.hpp"

extern char** environ;

namespace quelt::engines {
namespace {

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// An empty prefix matches every name, so a rule with one drops the whole inherited environment.
// With ignore_case, the prefix "pg" also matches "PGHOST".
bool starts_with_rule(std::string_view name, const EnvPrefixRule& rule) {
  if (name.size() < rule.prefix.size()) return false;
  if (!rule.ignore_case) return name.starts_with(rule.prefix);
  for (std::size_t i = 0; i < rule.prefix.size(); ++i) {
    if (ascii_upper(name[i]) != ascii_upper(rule.prefix[i])) return false;
  }
  return true;
}

// A pipe whose both ends are close-on-exec; the child's end is dup2'ed into place by the spawn.
struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
  // The taken end becomes the caller's to close; the -1 left behind keeps the destructor from
  // closing it a second time.
  int take_read() { return std::exchange(read, -1); }
  int take_write() { return std::exchange(write, -1); }
};

// The destructor may only destroy what init set up, hence the `ok` flag. Callers check it before
// use.
struct FileActions {
  posix_spawn_file_actions_t actions;
  bool ok = false;
  FileActions() { ok = posix_spawn_file_actions_init(&actions) == 0; }
  ~FileActions() {
    if (ok) posix_spawn_file_actions_destroy(&actions);
  }
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  bool ok = false;
  SpawnAttr() { ok = posix_spawnattr_init(&attr) == 0; }
  ~SpawnAttr() {
    if (ok) posix_spawnattr_destroy(&attr);
  }
};

// Resetting to -1 makes a second call harmless. Otherwise it could close an unrelated descriptor
// that was given the same number in the meantime.
void close_fd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Waits until `fd` is readable or `timeout` passed; true when readable.
bool wait_readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  // Fixed once, so that a poll interrupted by a signal and started again does not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait without limit, so a deadline already passed becomes
    // 0, which is one last look.
    const int rc = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    // Also reached on hang-up or error events, so true means that a read would not block, not that
    // there is data.
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

// An eventfd that a stop callback or the run sets to wake a poll.
class Wakeup {
 public:
  Wakeup() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Wakeup() {
    if (fd_ >= 0) ::close(fd_);
  }
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  // Nothing here reads the counter back, so after the first call the descriptor stays readable and
  // a poll that starts later still sees it.
  void set() const noexcept {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(fd_, &one, sizeof one);
  }

 private:
  int fd_;
};

// A write to a pipe whose reader is gone fails with EPIPE instead of raising SIGPIPE, which would
// end the whole program: the signal is blocked on this thread for the write and a SIGPIPE it
// raised is taken off again.
ssize_t write_without_sigpipe(int fd, const void* data, std::size_t size) {
  sigset_t pipe_only;
  sigset_t old_mask;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE that was already pending did not come from this write, so it is left for whoever it
  // was meant for.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
  const ssize_t n = ::write(fd, data, size);
  // Saved because the signal calls below can overwrite errno, and the caller tells EPIPE from
  // EAGAIN by it.
  const int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    // The zero timeout takes the pending signal without waiting. This must happen before the old
    // mask is restored, or the signal would be delivered at that moment.
    while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = saved;
  return n;
}

}  // namespace

bool env_name_removed(std::string_view name, std::span<const EnvPrefixRule> rules) {
  return std::ranges::any_of(rules, [&](const EnvPrefixRule& rule) { return starts_with_rule(name, rule); });
}

// The removal rules apply to inherited entries only, so a caller can drop every "PG" name and
// still add its own "PGHOST".
std::vector<std::string> child_environment(std::span<const std::string> inherited, const ChildEnvironment& env) {
  std::vector<std::string> out;
  out.reserve(inherited.size() + env.add.size());
  for (const std::string& entry : inherited) {
    const auto eq = entry.find('=');
    // Entries without "=" or with an empty name are not passed on, since there is no name to test
    // against the rules.
    if (eq == std::string::npos || eq == 0) continue;
    const std::string_view name(entry.data(), eq);
    if (env_name_removed(name, env.remove)) continue;
    const bool replaced = std::ranges::any_of(env.add, [&](const auto& kv) { return kv.first == name; });
    if (replaced) continue;
    out.push_back(entry);
  }
  for (const auto& [name, value] : env.add) {
    // A later entry of the same name wins, as it would in a shell's environment.
    std::erase_if(out, [&](const std::string& e) {
      // The "=" must follow directly: adding "PATH" leaves "PATHEXT=x" alone, because the
      // character after the name is "E". The size test keeps that index inside the string.
      // Inherited entries of this name were skipped above, so only earlier additions are erased
      // here: A=1 and then A=2 leaves A=2.
      return e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=';
    });
    out.push_back(name + "=" + value);
  }
  return out;
}

// ---- ChildProcess ---------------------------------------------------------------------------

std::expected<ChildProcess, ProcessError> ChildProcess::start(const ProcessSpec& spec) {
  const auto fail = [](std::string text) {
    return std::unexpected(ProcessError{ProcessError::Kind::Start, std::move(text)});
  };

  std::vector<std::string> inherited;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) inherited.emplace_back(*e);
  std::vector<std::string> env_entries = child_environment(inherited, spec.env);
  // The marker of a recorded group, in case this program is killed before the record is written.
  if (const auto folder = group_record_folder()) {
    const std::string prefix = fmt::format("{}=", kGroupMarkerVariable);
    // This program may itself carry an inherited marker, and the caller may have added one. They
    // are removed so that the child has exactly one, naming the current folder.
    std::erase_if(env_entries, [&](const std::string& e) { return e.starts_with(prefix); });
    env_entries.push_back(group_marker_entry(*folder));
  }

  std::vector<std::string> argv_text;
  argv_text.reserve(spec.args.size() + 1);
  argv_text.push_back(spec.program.string());
  for (const auto& a : spec.args) argv_text.push_back(a);
  // The child receives C strings, so an argument would silently end at its first NUL: "a", NUL,
  // "b" would arrive as "a".
  for (const auto& a : argv_text) {
    if (a.find('\0') != std::string::npos) return fail("an argument contains a NUL character");
  }
  // These pointers lead into the strings of argv_text, which must not grow or change until the
  // spawn is done. The same holds for envp and envp_text.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envp_text = env_entries;
  std::vector<char*> envp;
  for (auto& e : envp_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Any return below closes the ends that are still held here, on failure and on success alike.
  Pipe in, out, err;
  if ((spec.pipe_stdin && !in.open()) || (spec.pipe_stdout && !out.open()) || (spec.pipe_stderr && !err.open())) {
    return fail(errno_text(errno));
  }

  FileActions fa;
  SpawnAttr sa;
  if (!fa.ok || !sa.ok) return fail(errno_text(ENOMEM));
  auto* actions = &fa.actions;
  int rc = 0;
  // The first error stays in `rc` and turns the later calls into no-ops. The posix_spawn family
  // returns its error number instead of setting errno, which is why `rc` is what gets reported.
  const auto null_or = [&](bool piped, int child_end, int target, int flags) {
    if (rc != 0) return;
    if (piped) {
      rc = posix_spawn_file_actions_adddup2(actions, child_end, target);
    } else {
      rc = posix_spawn_file_actions_addopen(actions, target, "/dev/null", flags, 0);
    }
  };
  // The child carries out the actions in the order they are added. The pipe ends must be copied to
  // 0, 1 and 2 before everything from 3 up is closed, or there would be nothing left to copy.
  null_or(spec.pipe_stdin, in.read, STDIN_FILENO, O_RDONLY);
  null_or(spec.pipe_stdout, out.write, STDOUT_FILENO, O_WRONLY);
  null_or(spec.pipe_stderr, err.write, STDERR_FILENO, O_WRONLY);
  // Nothing of this process (sockets, other children's pipes, stores) reaches the child.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(actions, 3);
  // The folder changes before the program is executed, so a relative program path is looked up
  // from the new folder.
  if (rc == 0 && spec.cwd) rc = posix_spawn_file_actions_addchdir_np(actions, spec.cwd->c_str());
  if (rc != 0) return fail(errno_text(rc));

  sigset_t empty_mask;
  sigset_t all_signals;
  sigemptyset(&empty_mask);
  sigfillset(&all_signals);
  // Blocked and ignored signals survive an exec. Without the reset, a child could inherit a
  // blocked SIGTERM and would then use up the whole grace period in end_group.
  rc = posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 stands for a new group whose id is the child's own pid, which is what lets the rest of
  // the class signal the group as -pid_.
  if (rc == 0) rc = posix_spawnattr_setpgroup(&sa.attr, 0);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&sa.attr, &empty_mask);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&sa.attr, &all_signals);
  if (rc != 0) return fail(errno_text(rc));

  pid_t pid = -1;
  rc = posix_spawn(&pid, argv[0], actions, &sa.attr, argv.data(), envp.data());
  if (rc != 0) return fail(errno_text(rc));

  ChildProcess child;
  child.pid_ = pid;
  // glibc 2.36 declares pidfd_open without C linkage, so the system call is made directly.
  child.pid_fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // The child is already running here, but without a pidfd its exit could not be polled. It is
  // therefore killed and reaped on the spot, and pid_ is cleared so that the destructor does not
  // signal an id that is free again.
  if (child.pid_fd_ < 0) {
    const int e = errno;
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    child.pid_ = -1;
    return fail(errno_text(e));
  }
  ::fcntl(child.pid_fd_, F_SETFD, FD_CLOEXEC);
  // Only this side's ends move into the object. The child's ends close with the Pipe objects on
  // return; if this process kept a write end open, reading the output would not reach end of file.
  if (spec.pipe_stdin) child.stdin_fd_ = in.take_write();
  if (spec.pipe_stdout) child.stdout_fd_ = out.take_read();
  if (spec.pipe_stderr) child.stderr_fd_ = err.take_read();
  if (auto record = write_group_record(pid)) child.record_ = std::move(*record);
  return child;
}

// The source is left with -1 and empty values, so its destructor has nothing to signal, close or
// remove.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pid_fd_(std::exchange(other.pid_fd_, -1)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)),
      exit_(std::exchange(other.exit_, std::nullopt)),
      record_(std::exchange(other.record_, {})) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far is ended first, which can block for the grace period. The
    // self-assignment test above keeps an object from killing its own child.
    release();
    pid_ = std::exchange(other.pid_, -1);
    pid_fd_ = std::exchange(other.pid_fd_, -1);
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    stderr_fd_ = std::exchange(other.stderr_fd_, -1);
    exit_ = std::exchange(other.exit_, std::nullopt);
    record_ = std::exchange(other.record_, {});
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() noexcept {
  close_stdin();
  close_stdout();
  close_stderr();
  // Once exit_ is set the leader has been reaped and its id may belong to another process, so
  // neither signals nor waitpid may use it.
  if (pid_ > 0 && !exit_) {
    end_group();
    remove_record();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  close_fd(pid_fd_);
  pid_ = -1;
}

void ChildProcess::remove_record() noexcept {
  if (record_.empty()) return;
  remove_group_record(record_);
  // The emptied path makes a second call do nothing, and tells wait that it can go straight to
  // reaping.
  record_.clear();
}

void ChildProcess::close_stdin() noexcept { close_fd(stdin_fd_); }
void ChildProcess::close_stdout() noexcept { close_fd(stdout_fd_); }
void ChildProcess::close_stderr() noexcept { close_fd(stderr_fd_); }

bool ChildProcess::exited() const {
  if (exit_) return true;
  // Without a pidfd there is no leader to wait for, so callers are not left waiting.
  if (pid_fd_ < 0) return true;
  pollfd p{pid_fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

void ChildProcess::kill_group() noexcept {
  // The pid_ test is essential: with -1, the negated value would be 1 and the signal would go to
  // process 1.
  if (pid_ > 0 && !exit_) ::kill(-pid_, SIGKILL);
}

void ChildProcess::end_group() noexcept {
  if (pid_ <= 0 || exit_) return;
  // If the leader is already gone, the rest of the group gets no SIGTERM, only the SIGKILL below.
  // The wait also ends as soon as the leader exits, so other members may have less than the full
  // grace period.
  if (!exited()) {
    ::kill(-pid_, SIGTERM);
    wait_readable(pid_fd_, kTerminateGrace);
  }
  // Whatever is left of the group, the leader included, goes now; the unreaped leader keeps the
  // group's id from being reused until then.
  ::kill(-pid_, SIGKILL);
}

std::expected<ChildProcess::Exit, ProcessError> ChildProcess::wait() {
  if (exit_) return *exit_;
  if (pid_ <= 0) return std::unexpected(ProcessError{ProcessError::Kind::Io, "no child process"});
  if (!record_.empty()) {
    // The record goes once the leader has exited but before it is reaped, while its id cannot
    // be given to another process yet.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    remove_record();
  }
  int status = 0;
  pid_t r = -1;
  while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  if (r < 0) return std::unexpected(ProcessError{ProcessError::Kind::Io, errno_text(errno)});
  Exit e;
  // Only one of the two is set: an exit with 3 gives code 3 and no signal, a death by SIGKILL
  // gives signal 9 and no code.
  if (WIFEXITED(status)) e.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
  exit_ = e;
  return e;
}

// ---- LineSplitter ---------------------------------------------------------------------------

void LineSplitter::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto nl = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, nl);
    if (!cut_) {
      // Room left in the current line. With 1048570 bytes pending it is 6, so a piece of 10 bytes
      // adds 6 and marks the line as cut; a piece of exactly 6 fits uncut. While cut_ is set, the
      // bytes up to the next line break are skipped.
      const std::size_t room = kMaxLineBytes - std::min(kMaxLineBytes, pending_.size());
      if (piece.size() > room) {
        pending_.append(piece.substr(0, room));
        cut_ = true;
      } else {
        pending_.append(piece);
      }
    }
    if (nl == std::string_view::npos) return;
    // Done on the joined line, so an ending split between two reads works: "ab\r" and then "\ncd"
    // delivers "ab" and keeps "cd" pending. A cut line keeps a final "\r", because there it is
    // content and not part of the ending.
    if (!pending_.empty() && pending_.back() == '\r' && !cut_) pending_.pop_back();
    // The handler sees a view of pending_, which is cleared right after, so it must copy what it
    // wants to keep.
    on_line_(pending_);
    pending_.clear();
    cut_ = false;
    bytes.remove_prefix(nl + 1);
  }
}

void LineSplitter::finish() {
  // Output that ended with a line break leaves nothing pending, so no extra empty line is
  // reported.
  if (pending_.empty() && !cut_) return;
  if (!pending_.empty() && pending_.back() == '\r' && !cut_) pending_.pop_back();
  on_line_(pending_);
  pending_.clear();
  cut_ = false;
}

// ---- run_process ----------------------------------------------------------------------------

namespace {

// One read of an output takes what a full pipe holds, so a helper that prints fast costs one
// wake-up per pipe's worth rather than eight.
constexpr std::size_t kOutputReadBlock = std::max<std::size_t>(kPipeReadBuffer, 64 * 1024);

// Delivers one stream's bytes as its handling asks; false when a chunk handler refused them.
class StreamSink {
 public:
  // The line callback captures `this`, and both arguments are kept by reference. The sink must
  // therefore stay where it was built and must not outlive either of them.
  StreamSink(const OutputHandling& handling, std::string& collected)
      : handling_(handling), collected_(collected), lines_([this](std::string_view l) { handling_.on_line(l); }) {}
  bool take(std::span<const char> bytes) {
    switch (handling_.mode) {
      case OutputHandling::Mode::Collect:
        collected_.append(bytes.data(), bytes.size());
        return true;
      case OutputHandling::Mode::Lines:
        lines_.feed(std::string_view(bytes.data(), bytes.size()));
        return true;
      case OutputHandling::Mode::Chunks:
        return handling_.on_chunk(bytes);
      case OutputHandling::Mode::Discard:
        return true;
    }
    return true;
  }
  void finish() {
    if (handling_.mode == OutputHandling::Mode::Lines) lines_.finish();
  }

 private:
  const OutputHandling& handling_;
  std::string& collected_;
  LineSplitter lines_;
};

// Drains standard error on a thread of its own until end of file or until told to stop.
class ErrorDrain {
 public:
  ErrorDrain(int fd, const OutputHandling& handling, std::string& collected) : sink_(handling, collected), fd_(fd) {
    // Started in the constructor body, when the members that run() uses exist. Without a piped
    // stream there is no thread, and finish and stop then return at once.
    if (fd_ >= 0) thread_ = std::thread([this] { run(); });
  }
  ~ErrorDrain() { stop(); }
  ErrorDrain(const ErrorDrain&) = delete;
  ErrorDrain& operator=(const ErrorDrain&) = delete;

  // Waits until the stream ended or `grace` passed, then stops reading; rethrows a handler's
  // exception.
  void finish(std::chrono::milliseconds grace) {
    if (!thread_.joinable()) return;
    if (!done_wait(grace)) wake_.set();
    // The join comes before failure_ is read, because the thread may write it until it ends.
    thread_.join();
    if (failure_) std::rethrow_exception(failure_);
  }
  // Unlike finish, this drops a stored exception, so it can be used in the destructor and while
  // another exception is being handled.
  void stop() noexcept {
    if (!thread_.joinable()) return;
    wake_.set();
    thread_.join();
  }

 private:
  bool done_wait(std::chrono::milliseconds grace) { return wait_readable(done_.fd(), grace); }

  void run() {
    std::vector<char> buffer(kOutputReadBlock);
    try {
      for (;;) {
        std::array<pollfd, 2> p{pollfd{fd_, POLLIN, 0}, pollfd{wake_.fd(), POLLIN, 0}};
        const int rc = ::poll(p.data(), p.size(), -1);
        if (rc < 0) {
          if (errno == EINTR) continue;
          break;
        }
        // Checked before the stream, so a stop takes effect even while output keeps arriving;
        // bytes still in the pipe are then left unread.
        if (p[1].revents != 0) break;
        if (p[0].revents == 0) continue;
        const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        sink_.take(std::span<const char>(buffer.data(), static_cast<std::size_t>(n)));
      }
      sink_.finish();
    } catch (...) {
      // An exception that left the thread function would terminate the program, so it is kept for
      // finish to rethrow on the caller's thread.
      failure_ = std::current_exception();
    }
    // Set last and on both paths, so that finish does not sit out its grace period after a handler
    // has thrown.
    done_.set();
  }

  StreamSink sink_;
  int fd_;
  Wakeup wake_;
  Wakeup done_;
  std::exception_ptr failure_;
  std::thread thread_;
};

}  // namespace

std::expected<ProcessOutcome, ProcessError> run_process(const ProcessSpec& spec_in, RunOptions options) {
  using Mode = OutputHandling::Mode;
  // Copied because the three pipe flags follow from the options; whatever the caller set in them
  // is overwritten.
  ProcessSpec spec = spec_in;
  spec.pipe_stdin = options.stdin_bytes.has_value();
  spec.pipe_stdout = options.stdout_handling.mode != Mode::Discard;
  spec.pipe_stderr = options.stderr_handling.mode != Mode::Discard;

  const auto started_at = std::chrono::steady_clock::now();
  auto started = ChildProcess::start(spec);
  if (!started) return std::unexpected(std::move(started.error()));
  ChildProcess child = std::move(*started);

  ProcessOutcome outcome;
  Wakeup stop_wake;
  if (!stop_wake.valid()) return std::unexpected(ProcessError{ProcessError::Kind::Io, errno_text(errno)});
  // If a stop was requested earlier, the callback runs right here, and the first check in the loop
  // acts on it. stop_wake is declared before it and so outlives it.
  std::stop_callback on_stop(options.stop, [&stop_wake] { stop_wake.set(); });

  // Declared after `child` and `outcome` and so destroyed before them: the thread is joined while
  // its descriptor and its text still exist.
  ErrorDrain errors(child.stderr_fd(), options.stderr_handling, outcome.stderr_text);
  StreamSink out_sink(options.stdout_handling, outcome.stdout_text);

  std::string_view to_write = options.stdin_bytes ? std::string_view(*options.stdin_bytes) : std::string_view();
  // Non-blocking, because a blocking write to a full pipe could deadlock with a child that is
  // itself waiting for its output to be read. Empty input is closed at once, since there would be
  // nothing to write when poll reports room.
  if (child.stdin_fd() >= 0) {
    ::fcntl(child.stdin_fd(), F_SETFL, ::fcntl(child.stdin_fd(), F_GETFL) | O_NONBLOCK);
    if (to_write.empty()) child.close_stdin();
  }
  const std::optional<std::chrono::steady_clock::time_point> deadline =
      options.time_limit ? std::optional(started_at + *options.time_limit) : std::nullopt;
  std::optional<std::chrono::steady_clock::time_point> drain_until;
  bool ended_early = false;  // the group was ended by cancel, time-out or a refused chunk
  std::vector<char> buffer(kOutputReadBlock);

  const auto end_run = [&] {
    ended_early = true;
    child.close_stdin();
    child.end_group();
  };

  try {
    for (;;) {
      // Tested before the deadline, so a run that meets both at once is reported as cancelled and
      // not as timed out.
      if (options.stop.stop_requested()) {
        outcome.cancelled = true;
        end_run();
        break;
      }
      const auto now = std::chrono::steady_clock::now();
      if (deadline && now >= *deadline) {
        outcome.timed_out = true;
        end_run();
        break;
      }
      const bool leader_done = child.exited();
      // Set once, when the leader is first seen to have exited, so later output cannot prolong the
      // drain.
      if (leader_done && !drain_until) drain_until = now + kDrainAfterExit;
      if (child.stdout_fd() < 0 && leader_done) break;
      // Reached when another process still holds the output pipe open after the leader's exit, for
      // example a background job it started.
      if (drain_until && now >= *drain_until) break;

      std::array<pollfd, 4> p{};
      nfds_t count = 0;
      const int out_i = child.stdout_fd() >= 0 ? static_cast<int>(count) : -1;
      if (out_i >= 0) p[count++] = pollfd{child.stdout_fd(), POLLIN, 0};
      const int in_i = child.stdin_fd() >= 0 ? static_cast<int>(count) : -1;
      if (in_i >= 0) p[count++] = pollfd{child.stdin_fd(), POLLOUT, 0};
      p[count++] = pollfd{stop_wake.fd(), POLLIN, 0};
      // Left out once the leader has exited: the pidfd stays readable from then on, and poll would
      // return at once on each turn.
      const int exit_i = !leader_done ? static_cast<int>(count) : -1;
      if (exit_i >= 0) p[count++] = pollfd{child.exit_fd(), POLLIN, 0};

      auto wait_until = deadline;
      if (drain_until && (!wait_until || *drain_until < *wait_until)) wait_until = drain_until;
      int timeout_ms = -1;
      if (wait_until) {
        // Rounded up, because 0.4 ms cut to 0 would make the loop spin until the deadline. The
        // upper clamp keeps the value within an int; a longer wait simply goes round again after
        // 60 seconds.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wait_until - now).count();
        timeout_ms = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
      }
      const int rc = ::poll(p.data(), count, timeout_ms);
      if (rc < 0) {
        if (errno == EINTR) continue;
        // Kept before end_run, whose system calls can change errno.
        const int e = errno;
        end_run();
        return std::unexpected(ProcessError{ProcessError::Kind::Io, errno_text(e)});
      }
      if (in_i >= 0 && p[in_i].revents != 0) {
        const ssize_t n = write_without_sigpipe(child.stdin_fd(), to_write.data(), to_write.size());
        if (n > 0) {
          // A write may take only part: of 100000 bytes, a pipe with room for 65536 leaves 34464
          // for later turns.
          to_write.remove_prefix(static_cast<std::size_t>(n));
          if (to_write.empty()) child.close_stdin();
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          // The child closed its input before taking all of it.
          outcome.stdin_failed = true;
          child.close_stdin();
        }
      }
      if (out_i >= 0 && p[out_i].revents != 0) {
        const ssize_t n = ::read(child.stdout_fd(), buffer.data(), buffer.size());
        if (n > 0) {
          if (!out_sink.take(std::span<const char>(buffer.data(), static_cast<std::size_t>(n)))) {
            outcome.output_failed = true;
            end_run();
            break;
          }
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          // End of output does not end the run. The loop goes on without this descriptor until the
          // leader exits.
          child.close_stdout();
        }
      }
    }
    // After an early end, an unfinished last line is not delivered, as it may be only a fragment.
    if (!ended_early) out_sink.finish();
    // This also covers a leader that exited, or a run that was cancelled or timed out, with input
    // still unsent.
    if (!to_write.empty()) outcome.stdin_failed = true;
    child.close_stdin();
    child.close_stdout();
    // Nothing of the group outlives the run, also what the leader left running.
    child.kill_group();
    // Comes after the kill, which closes the group's write ends, so the thread normally reaches
    // end of file quickly. The grace period limits the wait for a process that left the group but
    // still holds the pipe.
    errors.finish(kDrainAfterExit);
  } catch (...) {
    // The thread is stopped first; unwinding then destroys `child`, which ends the group and reaps
    // the leader.
    errors.stop();
    throw;
  }
  child.close_stderr();

  // Reaping has to come after kill_group, which does nothing once the exit is stored.
  auto exit = child.wait();
  if (!exit) return std::unexpected(std::move(exit.error()));
  outcome.exit_code = exit->code;
  outcome.signal = exit->signal;
  return outcome;
}

}  // namespace quelt::engines

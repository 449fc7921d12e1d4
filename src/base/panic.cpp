/*
 * Records a fatal failure in the panic log before the process dies. Ordinary code takes one route:
 * `panic` and the terminate handler build a full entry, write the file, log the entry and abort. A
 * fatal signal takes another, which works with fixed buffers and raw system calls and leaves
 * symbol names mangled. Both rely on the paths that `install_panic_hook` stores before it installs
 * a handler. A per-thread flag keeps a failure during ordinary reporting from starting a second
 * report.
 */
#include "base/panic.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <typeinfo>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/private_dir.hpp"

namespace quelt {
namespace {

constexpr std::array kFatalSignals{SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// Owner-only, as everything in the data folder: a backtrace tells a lot about what ran.
constexpr mode_t kPanicLogMode = 0600;
constexpr mode_t kCrashFolderMode = 0700;

// Fixed buffers rather than strings: the signal handler reads them, possibly while static
// objects are being destroyed, and must not allocate.
struct PanicTarget {
  char dir[PATH_MAX] = {};
  char file[PATH_MAX] = {};
  bool known = false;
};
// Filled once during installation, before the handlers are in place, and only read afterwards, so
// the signal handler needs no lock.
PanicTarget g_target;
std::atomic<bool> g_installed{false};

bool copy_path(char (&dest)[PATH_MAX], const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.empty() || text.size() >= sizeof dest) return false;
  std::memcpy(dest, text.c_str(), text.size() + 1);
  return true;
}

struct FreeDeleter {
  void operator()(char* p) const noexcept { std::free(p); }
};

// Gives back unchanged a name that cannot be demangled: "_Z3foov" becomes "foo()", "main" stays.
std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, FreeDeleter> out(abi::__cxa_demangle(name, nullptr, nullptr, &status));
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// backtrace_symbols gives "binary(mangled+0x1f) [0x...]"; only the symbol part is demangled.
std::string readable_frame(const char* line) {
  std::string text(line);
  const auto open = text.find('(');
  // The plus sign is searched for after the parenthesis, so one in the binary's path is not taken
  // for it. "app(_Z3foov+0x1f)" becomes "app(foo()+0x1f)"; "app(+0x1f)" has no symbol and stays as
  // it is.
  const auto plus = text.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return text;
  const std::string symbol = text.substr(open + 1, plus - open - 1);
  return text.substr(0, open + 1) + demangle(symbol.c_str()) + text.substr(plus);
}

std::string describe_current_exception() {
  const auto current = std::current_exception();
  if (!current) return "std::terminate called without an active exception";
  const std::type_info* type = abi::__cxa_current_exception_type();
  const std::string type_name = type != nullptr ? demangle(type->name()) : std::string("unknown type");
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return fmt::format("uncaught exception of type {}: {}", type_name, e.what());
  } catch (...) {
    return fmt::format("uncaught exception of type {}", type_name);
  }
}

void write_panic_log(const std::string& entry) {
  if (!g_target.known) return;
  (void)create_private_directories(g_target.dir);
  const int fd = ::open(g_target.file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPanicLogMode);
  if (fd < 0) return;
  ::fchmod(fd, kPanicLogMode);  // an older, wider file keeps its mode through O_TRUNC
  std::string_view rest = entry;
  while (!rest.empty()) {
    const ssize_t written = ::write(fd, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  ::close(fd);
}

void report(std::string_view location, std::string_view details) {
  const std::string entry = format_panic_entry(location, details, capture_backtrace());
  // The file first: logging takes locks that the failing thread may be holding.
  write_panic_log(entry);
  // The entry is passed as an argument, since braces in an exception's text or a symbol would
  // otherwise be read as format fields.
  log::get(log::targets::kProgram)->error("{}", entry);
}

[[noreturn]] void abort_without_hook() {
  // Our SIGABRT handler must not replace the entry just written with one for the abort.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(SIGABRT, &action, nullptr);
  std::abort();
}

// A fault inside the reporting itself must not report again.
thread_local bool t_reporting = false;

[[noreturn]] void on_terminate() noexcept {
  if (!t_reporting) {
    t_reporting = true;
    try {
      report(kUnknownLocation, describe_current_exception());
    } catch (...) {
    }
  }
  abort_without_hook();
}

// ---- Signal path: async-signal-safe calls only ------------------------------------------------

void append(char* buffer, std::size_t capacity, std::size_t& used, const char* text) {
  while (*text != '\0' && used + 1 < capacity) buffer[used++] = *text++;
  // The loop keeps one byte free for this terminator. With a capacity of 4, "abcdef" is stored as
  // "abc" and the rest is dropped.
  buffer[used] = '\0';
}

void append_number(char* buffer, std::size_t capacity, std::size_t& used, int value) {
  char digits[16];
  std::size_t count = 0;
  // Negated as unsigned, since the smallest int has no positive counterpart.
  unsigned magnitude = value < 0 ? 0U - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  do {
    // Lowest digit first, so they are turned round below: -42 collects "24", then the sign and
    // "42" are appended. Zero still gives one digit.
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0 && count < sizeof digits);
  if (value < 0) append(buffer, capacity, used, "-");
  char reversed[sizeof digits + 1];
  for (std::size_t i = 0; i < count; ++i) reversed[i] = digits[count - 1 - i];
  reversed[count] = '\0';
  append(buffer, capacity, used, reversed);
}

const char* signal_name(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

void make_folders(const char* dir) {
  char path[PATH_MAX];
  std::size_t used = 0;
  append(path, sizeof path, used, dir);
  // Starts past the first character so that a leading slash does not leave an empty path. "/a/b"
  // makes "/a", then "/a/b". Results are ignored: existing folders are normal, and a folder that
  // is still missing makes the open fail.
  for (std::size_t i = 1; i < used; ++i) {
    if (path[i] != '/') continue;
    path[i] = '\0';
    ::mkdir(path, kCrashFolderMode);
    path[i] = '/';
  }
  ::mkdir(path, kCrashFolderMode);
}

void write_all_raw(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

void on_fatal_signal(int signal, siginfo_t*, void*) {
  const int saved_errno = errno;
  // SA_RESETHAND has already restored the default action, so raising the signal again below
  // ends the process the way it would have ended without the hook.
  if (g_target.known) {
    char header[256];
    std::size_t used = 0;
    append(header, sizeof header, used, "Panic at ");
    // `append` reads up to a zero byte, which this view has because it was made from a literal.
    append(header, sizeof header, used, kUnknownLocation.data());
    append(header, sizeof header, used, ": fatal signal ");
    append(header, sizeof header, used, signal_name(signal));
    append(header, sizeof header, used, " (");
    append_number(header, sizeof header, used, signal);
    append(header, sizeof header, used, ")\nBacktrace:\n");

    make_folders(g_target.dir);
    const int fd = ::open(g_target.file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPanicLogMode);
    if (fd >= 0) {
      ::fchmod(fd, kPanicLogMode);
      // Written before the stack is walked, so the signal's name is on file even if the walk
      // fails.
      write_all_raw(fd, header, used);
      void* frames[kMaxBacktraceFrames];
      // The frames live on the stack and the symbols go straight to the descriptor, avoiding the
      // allocation that backtrace_symbols makes.
      const int count = ::backtrace(frames, kMaxBacktraceFrames);
      ::backtrace_symbols_fd(frames, count, fd);
      ::close(fd);
    }
  }
  // The signal is blocked while its handler runs, so the raise below stays pending and takes
  // effect on return.
  errno = saved_errno;
  ::raise(signal);
}

}  // namespace

std::string format_panic_entry(std::string_view location, std::string_view details, std::string_view backtrace) {
  return fmt::format("Panic at {}: {}\nBacktrace:\n{}", location, details, backtrace);
}

std::string format_source_location(const std::source_location& location) {
  return fmt::format("{}:{}:{}", location.file_name(), location.line(), location.column());
}

std::string capture_backtrace() {
  std::array<void*, kMaxBacktraceFrames> frames{};
  const int count = ::backtrace(frames.data(), kMaxBacktraceFrames);
  // The names come in a single block, so one free releases them all. When it is null, the frames
  // are printed as addresses.
  std::unique_ptr<char*, void (*)(char**)> symbols(::backtrace_symbols(frames.data(), count),
                                                   [](char** p) { std::free(p); });
  std::string text;
  // Frame 0 is this function.
  for (int i = 1; i < count; ++i) {
    const std::string frame = symbols ? readable_frame(symbols.get()[i]) : fmt::format("{}", frames[i]);
    text += fmt::format("{:>4}: {}\n", i - 1, frame);
  }
  return text;
}

std::filesystem::path panic_log_path(const std::filesystem::path& app_data_dir) {
  return app_data_dir / kPanicLogFileName;
}

void install_panic_hook(std::optional<std::filesystem::path> app_data_dir) {
  static std::once_flag once;
  std::call_once(once, [&] {
    if (app_data_dir) {
      // Both paths must fit, or the file is not written at all. With a PATH_MAX of 4096, a folder
      // of 4090 characters fits, but adding "/panic.log" makes 4100.
      g_target.known =
          copy_path(g_target.dir, *app_data_dir) && copy_path(g_target.file, panic_log_path(*app_data_dir));
    }
    // The first backtrace() loads the unwinder, which allocates; do that now rather than in a
    // signal handler.
    std::array<void*, 1> warm_up{};
    ::backtrace(warm_up.data(), static_cast<int>(warm_up.size()));

    std::set_terminate(on_terminate);
    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int signal : kFatalSignals) sigaction(signal, &action, nullptr);
    // Pairs with the acquire load in `panic`: a thread that sees true also sees the stored paths.
    g_installed.store(true, std::memory_order_release);
  });
}

[[noreturn]] void panic(std::string_view message, std::source_location location) {
  const std::string where = format_source_location(location);
  // Without the hook, or when reporting itself panics, a single line goes to standard error, with
  // no backtrace. Setting the flag before reporting also makes `on_terminate` skip its own report
  // on this thread.
  if (g_installed.load(std::memory_order_acquire) && !t_reporting) {
    t_reporting = true;
    try {
      report(where, message);
    } catch (...) {
    }
  } else {
    const std::string line = fmt::format("Panic at {}: {}\n", where, message);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  abort_without_hook();
}

}  // namespace quelt

/*
 * Starts a program with its standard output and error joined in one pipe, and lets a test wait for
 * a line or for the exit. The pipe is read only inside wait_for_line and wait_exit, both through
 * read_some, which appends to output_ and sets out_fd_ to -1 once the output ends. exit_code_ is
 * set when wait_exit reaps the program, and from then on the pid is no longer used for signals or
 * waiting.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace quelt::testing {

ChildProcess::ChildProcess(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
                           const std::filesystem::path& cwd, std::optional<rlim_t> open_files_limit) {
  const rlimit files_limit{open_files_limit.value_or(0), open_files_limit.value_or(0)};
  // All strings and pointer arrays are built before the fork, since allocating memory in the child
  // is not async-signal-safe. env_strings is filled completely before pointers into it are taken,
  // as growing it would invalidate them.
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
  std::vector<char*> c_argv;
  for (auto& a : argv) c_argv.push_back(a.data());
  c_argv.push_back(nullptr);
  std::vector<char*> c_env;
  for (auto& e : env_strings) c_env.push_back(e.data());
  c_env.push_back(nullptr);
  const std::string dir = cwd.string();

  int fds[2];
  // O_CLOEXEC closes both original ends at exec. The copies dup2 makes do not inherit the flag, so
  // the program keeps its output.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::dup2(fds[1], STDOUT_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    // Failures in the child appear as exit codes in wait_exit: 126 for the folder, 125 for the
    // limit, 127 for the exec. A relative argv[0] is resolved against the new folder, and PATH is
    // not searched.
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    if (open_files_limit && ::setrlimit(RLIMIT_NOFILE, &files_limit) != 0) ::_exit(125);
    ::execve(c_argv[0], c_argv.data(), c_env.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // The parent's write end had to be closed first, or reading would never reach the end of the
  // output.
  out_fd_ = fds[0];
}

ChildProcess::~ChildProcess() {
  // A known exit code means the pid was already reaped and may belong to another process by now.
  if (!exit_code_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
}

bool ChildProcess::read_some(std::chrono::milliseconds timeout) {
  if (out_fd_ < 0) return false;
  pollfd p{out_fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  // False here means nothing came in time. The end of the output also gives false, but with
  // out_fd_ at -1, which is how wait_for_line tells them apart.
  if (ready <= 0) return false;
  char buffer[4096];
  const ssize_t got = ::read(out_fd_, buffer, sizeof buffer);
  if (got <= 0) {
    ::close(out_fd_);
    out_fd_ = -1;
    return false;
  }
  output_.append(buffer, static_cast<std::size_t>(got));
  return true;
}

std::optional<std::string> ChildProcess::wait_for_line(const std::function<bool(std::string_view)>& match,
                                                       std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Each call searches from the start, so a line found before matches again. Only finished lines
  // count: with "ab\ncd" read, "ab" is tested and "cd" waits for its newline.
  std::size_t pos = 0;
  for (;;) {
    for (auto end = output_.find('\n', pos); end != std::string::npos; end = output_.find('\n', pos)) {
      const std::string_view line(output_.data() + pos, end - pos);
      pos = end + 1;
      if (match(line)) return std::string(line);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (!read_some(left) && out_fd_ < 0) return std::nullopt;
  }
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (exit_code_) return exit_code_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // A program killed by SIGKILL, signal 9, gives 128 + 9 = 137.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // Collect what it wrote last.
      while (read_some(std::chrono::milliseconds(0))) {
      }
      return exit_code_;
    }
    // Checked after waitpid, so even a timeout of zero notices a program that has already ended.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // Keeps the pipe drained so that the program never blocks on a full pipe.
    read_some(std::chrono::milliseconds(20));
  }
}

void ChildProcess::signal(int sig) const {
  if (!exit_code_) ::kill(pid_, sig);
}

std::map<std::string, std::string> test_environment(std::map<std::string, std::string> extra) {
  // emplace does not overwrite, so a PATH in `extra` takes precedence.
  if (const char* path = std::getenv("PATH")) extra.emplace("PATH", path);
  return extra;
}

// Counts occurrences that do not overlap, not lines: "aa" is found once in "aaa", and two on one
// line count as two. `needle` must not be empty, because the search advances by its length.
std::size_t count_lines_with(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

}  // namespace quelt::testing

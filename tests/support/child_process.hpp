#pragma once
// A program started by a test, with its standard output and error read through a pipe.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelt::testing {

class ChildProcess {
 public:
  /// Starts `argv[0]` with exactly the environment `env`, in folder `cwd`, with at most
  /// `open_files_limit` file handles when given. Throws when it cannot.
  ChildProcess(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
               const std::filesystem::path& cwd, std::optional<rlim_t> open_files_limit = std::nullopt);
  /// Kills the program if it still runs and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  /// Reads output until a line satisfies `match`; answers that line, or none when the time ran
  /// out or the output ended. Lines read earlier are searched too.
  std::optional<std::string> wait_for_line(const std::function<bool(std::string_view)>& match,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// Everything read so far.
  const std::string& output() const { return output_; }

  /// Waits for the program to end; answers its exit code (128 + signal when killed by one), or
  /// none when it still runs after `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  /// Sends a signal.
  void signal(int sig) const;

 private:
  // Reads what is there within `timeout`: true when something was read.
  bool read_some(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string output_;
  std::optional<int> exit_code_;
};

/// The environment of a program started by a test: PATH plus the given variables.
std::map<std::string, std::string> test_environment(std::map<std::string, std::string> extra);

/// How many times `needle` stands in a program's output.
std::size_t count_lines_with(std::string_view text, std::string_view needle);

}  // namespace quelt::testing

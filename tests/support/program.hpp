#pragma once
// The real program, started headless by a test in a home folder of its own, and its command
// channel: `call` posts one command and answers the status with the parsed body.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/channel_client.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace quelt::testing {

struct CommandReply {
  int status = 0;
  nlohmann::json body;
  /// The message of a refused command (status 400), else empty.
  [[nodiscard]] std::string error() const { return status == 400 && body.is_string() ? body.get<std::string>() : ""; }
  [[nodiscard]] bool ok() const { return status == 200; }
};

class TestProgram {
 public:
  /// `executable`: the program (QUELT_DATA_EXECUTABLE in the integration tests). The session bus
  /// of the test, when there is one, is passed on, so the program reaches the same credential store.
  explicit TestProgram(std::filesystem::path executable, std::map<std::string, std::string> extra_env = {});
  ~TestProgram();

  /// Starts the program (`--headless --port 0`) and waits for its address line. Throws when it
  /// does not come up.
  void start();
  /// The number of file handles the program gets from the next `start` on (none: as the test has).
  void set_open_files_limit(std::optional<rlim_t> limit) { open_files_limit_ = limit; }
  /// Ends the program with SIGTERM and waits for it.
  void stop();
  /// `stop` then `start`, over the same home and data folder.
  void restart();
  /// Ends the program at once with SIGKILL (no clean-up of its own) and waits for it.
  void kill();
  /// Waits at most `timeout` for the program to end by itself: its exit code, or none when it
  /// still runs then.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  /// The program's process id; -1 when it does not run.
  [[nodiscard]] int pid() const;
  /// Sends SIGTERM and waits at most `timeout` for the end: the exit code, or none when the
  /// program still runs then (it is then killed).
  std::optional<int> terminate(std::chrono::milliseconds timeout);

  /// A second start of the program (`args` after its path) in the same home and runtime folder,
  /// from the working folder `cwd`; it hands over to this one.
  [[nodiscard]] std::unique_ptr<ChildProcess> start_second(std::vector<std::string> args,
                                                           const std::filesystem::path& cwd) const;

  /// Posts `command` with `args` and waits for the answer, at most `timeout` (a command that
  /// does long work on purpose, such as a whole download, passes a longer one).
  CommandReply call(const std::string& command, const nlohmann::json& args = nlohmann::json::object(),
                    std::chrono::milliseconds timeout = kClientTimeout) const;
  /// `call`, but a refusal fails the test through an exception with the message.
  nlohmann::json call_ok(const std::string& command, const nlohmann::json& args = nlohmann::json::object(),
                         std::chrono::milliseconds timeout = kClientTimeout) const;

  [[nodiscard]] const std::filesystem::path& home() const { return home_; }
  /// The channel's port and token (for the event WebSocket).
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] const std::string& token() const { return token_; }
  /// `~/.local/share/vn.quelt.securedata`.
  [[nodiscard]] std::filesystem::path data_dir() const;
  /// The runtime folder that holds the single-instance socket.
  [[nodiscard]] const std::filesystem::path& runtime_dir() const { return runtime_; }
  [[nodiscard]] std::string output() const { return process_ ? process_->output() : std::string(); }
  /// Reads what the program wrote for `duration` and answers all of its output so far.
  std::string drain_output(std::chrono::milliseconds duration);
  /// Waits at most `limit` for a line of the program's output (read before or arriving) that
  /// satisfies `match`: that line, or none when the time ran out or the program ended first.
  std::optional<std::string> wait_for_line(const std::function<bool(std::string_view)>& match,
                                           std::chrono::milliseconds limit = std::chrono::seconds(60));
  /// `wait_for_line` for a line that holds `text`: true once there is one.
  bool wait_for_text(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  std::filesystem::path executable_;
  std::map<std::string, std::string> extra_env_;
  TempDir dir_;
  std::filesystem::path home_;
  std::filesystem::path runtime_;
  std::unique_ptr<ChildProcess> process_;
  std::uint16_t port_ = 0;
  std::string token_;
  std::optional<rlim_t> open_files_limit_;
};

/// A `CustomEndpoint` profile argument for the test gateway (S3_ENDPOINT and the main user's keys).
nlohmann::json gateway_profile_json(const std::string& name);

}  // namespace quelt::testing

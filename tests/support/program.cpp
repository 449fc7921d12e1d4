/*
 * Runs the program as a child process in a temporary home and drives it over its HTTP command
 * channel. `start` learns the port and token from the line the program prints, and `call` uses
 * both for each command. The child handle `process_` marks whether there is a program to talk to:
 * `stop`, `kill` and a successful `wait_exit` drop it, and with it the collected output. Home and
 * runtime folder stay the same across restarts, so saved data carries over.
 */
#include "support/program.hpp"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <stdexcept>

#include "support/channel_client.hpp"
#include "support/s3_env.hpp"

namespace quelt::testing {

namespace fs = std::filesystem;

TestProgram::TestProgram(fs::path executable, std::map<std::string, std::string> extra_env)
    : executable_(std::move(executable)), extra_env_(std::move(extra_env)) {
  home_ = dir_ / "home";
  runtime_ = dir_ / "run";
  fs::create_directories(home_);
  fs::create_directories(runtime_);
  // The runtime folder is for its owner alone, as XDG_RUNTIME_DIR is required to be.
  fs::permissions(runtime_, fs::perms::owner_all);
}

// An exception that left the destructor would end the whole test run, so a failed stop is
// swallowed here.
TestProgram::~TestProgram() {
  try {
    stop();
  } catch (...) {
  }
}

fs::path TestProgram::data_dir() const { return home_ / ".local/share/vn.quelt.securedata"; }

// Where every thread of a program that is still running stands, for the failure text of a start
// that hangs (gdb, bounded; nothing when gdb is missing or the program has ended).
namespace {
std::string threads_of(pid_t pid) {
  // Signal 0 sends nothing and only asks whether the process exists.
  if (::kill(pid, 0) != 0) return {};
  const std::string command =
      "timeout 60 gdb -q -batch -p " + std::to_string(pid) + " -ex 'thread apply all bt' 2>/dev/null";
  FILE* gdb = ::popen(command.c_str(), "r");
  if (gdb == nullptr) return {};
  std::string out = "\nthreads of the program that did not start:\n";
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, gdb)) > 0;) out.append(buffer, n);
  ::pclose(gdb);
  return out;
}
}  // namespace

// What a start needs, with room: under heavy load starts took at most about 3 s (median under 1 s),
// and each wait of a start on another process is bounded (the session bus, its calls and the
// credential store: 5 s each), so a start that misses this limit hangs and is shown with its
// threads. A program that exits ends the wait at once.
constexpr auto kStartLimit = std::chrono::seconds(30);

void TestProgram::start() {
  auto env = extra_env_;
  // `emplace` keeps an entry that is already there, so a HOME or XDG_RUNTIME_DIR in `extra_env_`
  // wins over the test's folders.
  env.emplace("HOME", home_.string());
  env.emplace("XDG_RUNTIME_DIR", runtime_.string());
  if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) env.emplace("DBUS_SESSION_BUS_ADDRESS", bus);
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{executable_.string(), "--headless", "--port", "0"}, test_environment(env), home_,
      open_files_limit_);
  const auto line = process_->wait_for_line(
      [](std::string_view l) { return l.starts_with("Quelt Secure Data is listening on "); }, kStartLimit);
  if (!line) {
    // `process_` stays set after a throw, so the destructor still ends a program that hangs.
    throw std::runtime_error("the program did not start: " + process_->output() + threads_of(process_->pid()));
  }
  std::smatch m;
  const std::string text = *line;
  if (!std::regex_search(text, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64}))"))) {
    throw std::runtime_error("unexpected address line: " + text);
  }
  port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
  token_ = m[2];
}

// Hands over only the two folders: neither `extra_env_` nor the open files limit is applied to
// this process.
std::unique_ptr<ChildProcess> TestProgram::start_second(std::vector<std::string> args, const fs::path& cwd) const {
  args.insert(args.begin(), executable_.string());
  return std::make_unique<ChildProcess>(
      std::move(args), test_environment({{"HOME", home_.string()}, {"XDG_RUNTIME_DIR", runtime_.string()}}), cwd);
}

void TestProgram::stop() {
  if (!process_) return;
  process_->signal(SIGTERM);
  // SIGTERM gets 15 s, then SIGKILL follows with 5 s more, so a stop takes about 20 s at worst.
  if (!process_->wait_exit(std::chrono::seconds(15))) process_->signal(SIGKILL);
  process_->wait_exit(std::chrono::seconds(5));
  process_.reset();
}

void TestProgram::kill() {
  if (!process_) return;
  process_->signal(SIGKILL);
  process_->wait_exit(std::chrono::seconds(15));
  process_.reset();
}

std::optional<int> TestProgram::wait_exit(std::chrono::milliseconds timeout) {
  if (!process_) throw std::logic_error("the program is not running");
  const auto code = process_->wait_exit(timeout);
  // Once the end is seen, `output()` is empty and `pid()` is -1; a test that needs the output has
  // to read it before. After a timeout the program can still be used.
  if (code) process_.reset();
  return code;
}

int TestProgram::pid() const { return process_ ? process_->pid() : -1; }

std::optional<int> TestProgram::terminate(std::chrono::milliseconds timeout) {
  if (!process_) throw std::logic_error("the program is not running");
  process_->signal(SIGTERM);
  const auto code = process_->wait_exit(timeout);
  // Only a timeout drops the handle, through `stop`, which sends SIGTERM again and waits up to 15
  // s before it kills. After an exit in time `output()` still answers.
  if (!code) stop();
  return code;
}

std::string TestProgram::drain_output(std::chrono::milliseconds duration) {
  if (!process_) return {};
  // The condition never holds, so this waits out `duration` while output is collected.
  process_->wait_for_line([](std::string_view) { return false; }, duration);
  return process_->output();
}

std::optional<std::string> TestProgram::wait_for_line(const std::function<bool(std::string_view)>& match,
                                                      std::chrono::milliseconds limit) {
  if (!process_) throw std::logic_error("the program is not running");
  return process_->wait_for_line(match, limit);
}

bool TestProgram::wait_for_text(std::string_view text, std::chrono::milliseconds limit) {
  return wait_for_line([text](std::string_view line) { return line.find(text) != std::string_view::npos; }, limit)
      .has_value();
}

// The new start may bring another port and token, so a test must ask for `port()` and `token()`
// again.
void TestProgram::restart() {
  stop();
  start();
}

CommandReply TestProgram::call(const std::string& command, const nlohmann::json& args,
                              std::chrono::milliseconds timeout) const {
  if (!process_) throw std::logic_error("the program is not running");
  const auto reply = post_command(port_, token_, command, args.dump(), timeout);
  CommandReply out;
  out.status = reply.status;
  out.body = nlohmann::json::parse(reply.body, nullptr, false);
  // An answer that is not JSON is kept as a JSON string of its raw text, so `error()` can still
  // show it for status 400.
  if (out.body.is_discarded()) out.body = reply.body;
  return out;
}

nlohmann::json TestProgram::call_ok(const std::string& command, const nlohmann::json& args,
                                    std::chrono::milliseconds timeout) const {
  auto reply = call(command, args, timeout);
  if (!reply.ok()) throw std::runtime_error(command + " refused (" + std::to_string(reply.status) + "): " + reply.body.dump());
  return reply.body;
}

// Needs the gateway's environment settings and throws without them, so a test that may run without
// a gateway has to check first.
nlohmann::json gateway_profile_json(const std::string& name) {
  const auto env = s3_env();
  if (!env) throw std::runtime_error("S3_ENDPOINT is not set");
  return {{"name", name},
          {"credential_type",
           {{"type", "CustomEndpoint"},
            {"endpoint_url", env->endpoint},
            {"access_key_id", env->main_user.access_key_id},
            {"secret_access_key", env->main_user.secret_access_key}}},
          {"region", env->region},
          {"path_style", true},
          {"is_default", false}};
}

}  // namespace quelt::testing

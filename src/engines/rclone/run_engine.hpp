#pragma once
// The engine runs of one step: the engine context (`EngineContext`, the step's remote settings
// with its token sinks and cancel signal) and `run_engine`, through which every run writes a
// refreshed token back into the step's configuration and hands it to the sink's saver.
//
// Locks: none. Threads: a run blocks the calling thread until the engine ends.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/app_error.hpp"
#include "engines/rclone/engine.hpp"
#include "engines/rclone/remote_settings.hpp"

namespace quelt::engines {

/// A cloud-drive remote whose refreshed token is written back after each run: the remote's name,
/// the token last written into the configuration, and the saver of a new one (it must not fail;
/// failures are the saver's to log).
struct TokenSink {
  std::string remote;
  std::string token;
  std::function<void(const std::string& new_token)> save;
};

/// The engine, the joined remote settings, the token sinks and the cancel signal of one step's
/// runs.
struct EngineContext {
  SyncEngine engine;
  RemoteSettings settings;
  std::vector<TokenSink> sinks;
  std::stop_token cancel;
};

/// Hands every refreshed token of `config_after` to its sink: the step's configuration text
/// takes it, the sink remembers it, and its saver stores it.
void write_back_tokens(EngineContext& context, const std::optional<std::string>& config_after);

/// One engine run with the context's settings and cancel signal, then the token write-back
/// (also after a failed run, whenever the engine started).
std::expected<EngineRun, AppError> run_engine(EngineContext& context, std::vector<std::string> args,
                                              std::optional<std::chrono::seconds> time_limit = std::nullopt,
                                              std::function<void(const records::backup::LogLine&)> observe_line = {},
                                              bool collect_stdout = true);

}  // namespace quelt::engines

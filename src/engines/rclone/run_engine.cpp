/*
 * Runs the engine for one step and carries refreshed tokens into the step's next run. The context
 * is changed without a lock, so runs sharing one must follow each other.
 */
#include "engines/rclone/run_engine.hpp"

#include <utility>

namespace quelt::engines {

void write_back_tokens(EngineContext& context, const std::optional<std::string>& config_after) {
  if (!config_after) return;
  for (TokenSink& sink : context.sinks) {
    auto token = refreshed_token(*config_after, sink.remote, sink.token);
    if (!token) continue;
    context.settings.config = set_config_value(context.settings.config, sink.remote, "token", *token);
    // The next run compares against this token, so an unchanged one is not saved again.
    sink.token = *token;
    if (sink.save) sink.save(*token);
  }
}

std::expected<EngineRun, AppError> run_engine(EngineContext& context, std::vector<std::string> args,
                                              std::optional<std::chrono::seconds> time_limit,
                                              std::function<void(const records::backup::LogLine&)> observe_line,
                                              bool collect_stdout) {
  // The settings are copied because later runs need them too.
  EngineCall call{std::move(args), context.settings.env, context.settings.config};
  EngineRunOptions options;
  options.cancel = context.cancel;
  options.time_limit = time_limit;
  options.observe_line = std::move(observe_line);
  options.collect_stdout = collect_stdout;
  auto run = run_sync_engine(context.engine, call, std::move(options));
  // Ignores `success`: a failed or cancelled run may still have refreshed a token.
  if (run) write_back_tokens(context, run->config_after);
  return run;
}

}  // namespace quelt::engines

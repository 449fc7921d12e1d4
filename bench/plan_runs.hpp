#pragma once
// What the whole-program drivers of plan runs share: saving a plan and waiting for a run's (or a
// restore's) finished record through the program's channel and its event WebSocket. Threads: the
// caller's.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "records/backup/plan.hpp"
#include "support/channel_client.hpp"
#include "support/program.hpp"

namespace quelt::bench {

/// No run of a benchmark may take longer; past it the run is a hang.
inline constexpr auto kPlanRunLimit = std::chrono::minutes(30);
/// The channel's answer to one command of a driver.
inline constexpr auto kPlanCommandLimit = std::chrono::minutes(5);

/// The finished record of `run_id`, looked up after each "sync-changed" (a run's end always sends
/// one), never in a loop of its own that would take CPU from the run. A read that times out
/// leaves the socket unusable, so it waits for the whole limit; throws when the run does not
/// finish within `limit` or the socket closes. `seen`, when set, is called with every event on the
/// way (e.g. to time a run's stages from its "sync-progress").
inline nlohmann::json wait_finished(testing::TestProgram& program, testing::EventClient& events,
                                    const std::string& run_id,
                                    std::chrono::steady_clock::duration limit = kPlanRunLimit,
                                    const std::function<void(const nlohmann::json&)>& seen = {}) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    for (const auto& record : program.call_ok("sync_list_history", {{"jobId", nullptr}}, kPlanCommandLimit)) {
      if (record.at("id") == run_id && record.at("status") != "running") return record;
    }
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) throw std::runtime_error("the run did not finish in time");
      const auto text = events.receive(left);
      if (!text) throw std::runtime_error(events.closed() ? "the event socket closed" : "the run did not finish in time");
      const auto e = nlohmann::json::parse(*text, nullptr, false);
      if (!e.is_object()) continue;
      if (seen) seen(e);
      if (e.value("event", "") == "sync-changed") break;
    }
  }
}

/// The environment variable `name` (the test servers' addresses and sign-ins); throws when unset.
inline std::string required_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) throw std::runtime_error(std::string(name) + " is not set");
  return value;
}

/// A plan named "Benchmark" of `source` with one target run by hand, into the local `folder`.
inline records::PlanSpec plan_into_folder(records::Source source, const std::filesystem::path& folder) {
  records::PlanSpec spec;
  spec.name = "Benchmark";
  spec.source = std::move(source);
  records::Target target;
  target.schedule = records::ManualSchedule{};
  target.destination = records::LocalPlace{std::filesystem::absolute(folder).string()};
  spec.targets.push_back(std::move(target));
  return spec;
}

/// Saves `spec` as a new plan through the channel; answers its id and its first target's id.
inline std::pair<std::string, std::string> save_new_plan(testing::TestProgram& program,
                                                         const records::PlanSpec& spec) {
  const auto plan = program.call_ok("sync_save_job", {{"id", nullptr},
                                                      {"spec", nlohmann::json::parse(records::write_compact(spec).value())},
                                                      {"sourceSecret", nullptr}});
  return {plan.at("id"), plan.at("spec").at("targets").at(0).at("id")};
}

}  // namespace quelt::bench

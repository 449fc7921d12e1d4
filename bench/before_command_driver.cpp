// A plan's command to run first, through the whole program, timed by scripts/bench-before-command:
//
//   before_command_driver PROGRAM SOURCE DESTINATION BYTES   (a whole number of MiB)
//
// Starts PROGRAM headless in a home of its own and saves one folder plan (SOURCE into the local
// folder DESTINATION) for each kind of output below, its command printing BYTES bytes and then
// failing, so the run ends right after the command and its message shows the tail the program
// kept. Runs each once through the channel, from `sync_run_job` to the finished record, checks
// that message, and prints one line per kind, "{kind} {seconds} {bytes}", then "peak {KiB}", the
// program's peak resident memory (VmHWM) after all runs. "none" prints nothing: what the rest
// of a run costs.
//
// A run that does not fail with the expected message ends the driver with exit code 1.

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "plan_runs.hpp"
#include "support/channel_client.hpp"
#include "support/proc_stats.hpp"
#include "support/program.hpp"

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using quelt::testing::EventClient;
using quelt::testing::TestProgram;

int fail(const std::string& text) {
  std::fprintf(stderr, "before_command_driver: %s\n", text.c_str());
  return 1;
}

struct Kind {
  std::string name;
  std::string command;
  /// The message's end.
  std::string ends_with;
  bool counts_bytes = true;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return fail("usage: before_command_driver PROGRAM SOURCE DESTINATION BYTES");
  const std::string bytes = argv[4];
  const std::string failed = "The command to run first failed (exit code 3): ";
  const std::vector<Kind> kinds = {
      {"none", "echo 'last words'; exit 3", failed + "last words", false},
      {"lines", fmt::format("yes 'a line of output, as a tool prints it' | head -c {}; printf '\\nlast words\\n'; exit 3", bytes),
       failed + "last words"},
      {"lines-on-error",
       fmt::format("yes 'a line of output, as a tool prints it' | head -c {} >&2; printf '\\nlast words\\n' >&2; exit 3",
                   bytes),
       failed + "last words"},
      // Perl writes the line in pieces of 1 MiB, faster than any pipe of the shell's tools.
      {"one-line",
       fmt::format("perl -e '$b = \"x\" x 1048576; print $b for 1..{}'; printf 'end'; exit 3",
                   std::stoull(bytes) / 1048576),
       "xxxxxend"},
  };
  try {
    TestProgram program(argv[1]);
    program.start();
    EventClient events(program.port(), {{"Authorization", "Bearer " + program.token()}});
    for (const Kind& kind : kinds) {
      quelt::records::PlanSpec spec =
          quelt::bench::plan_into_folder(quelt::records::LocalSource{std::filesystem::absolute(argv[2]).string()}, argv[3]);
      spec.name = "Before " + kind.name;
      spec.before_command = kind.command;
      const auto [plan_id, target_id] = quelt::bench::save_new_plan(program, spec);
      const auto started = Clock::now();
      const Json ids = program.call_ok("sync_run_job", {{"id", plan_id}, {"targetId", target_id}});
      const Json record = quelt::bench::wait_finished(program, events, ids.at(0));
      const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
      const std::string message = record.at("message").get<std::string>();
      if (record.at("status") != "failed" || !message.ends_with(kind.ends_with)) {
        return fail(fmt::format("{}: unexpected end {}", kind.name, record.dump().substr(0, 400)));
      }
      std::printf("%s %.3f %s\n", kind.name.c_str(), seconds, kind.counts_bytes ? bytes.c_str() : "0");
      std::fflush(stdout);
    }
    std::printf("peak %ld\n", quelt::testing::peak_resident_kib(program.pid()));
    program.stop();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return 0;
}

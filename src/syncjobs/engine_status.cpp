/*
 * Asks both engines for their versions and folds each outcome into one status record. The probes
 * run one after the other and don't depend on each other: when the sync engine is missing or
 * fails, the snapshot engine is still asked. The service variant only does the two lookups and
 * hands their results on.
 */
#include "syncjobs/engine_status.hpp"

#include "base/text.hpp"
#include "engines/process/child_process.hpp"
#include "engines/process/program_lookup.hpp"
#include "engines/restic/snapshot_helper.hpp"
#include "syncjobs/service.hpp"

namespace quelt::syncjobs {

records::backup::EngineStatus engine_status(const std::expected<engines::SyncEngine, AppError>& engine,
                                            const std::optional<std::filesystem::path>& restic) {
  records::backup::EngineStatus status;
  if (!engine) {
    status.error = engine.error().display();
  } else {
    engines::EngineRunOptions options;
    options.time_limit = engines::kVersionTimeLimit;
    auto run = engines::run_sync_engine(*engine, engines::EngineCall{{"version"}, {}, ""}, std::move(options));
    // An engine that can't be started and one that starts but exits badly are told apart, because
    // only the second has output to build the error text from.
    if (!run) {
      status.error = run.error().display();
    } else if (!run->success) {
      status.error = engines::engine_failure_text(*run, "Checking the sync engine");
    } else {
      status.available = true;
      status.version =
          std::string(trim_unicode_whitespace(records::backup::file_helper_version(to_utf8_lossy(run->stdout_text))));
    }
  }
  if (restic) {
    engines::ProcessSpec spec;
    spec.program = *restic;
    spec.args = {"version"};
    engines::RunOptions options;
    options.stdout_handling = engines::OutputHandling::collect();
    options.stderr_handling = engines::OutputHandling::collect();
    options.time_limit = kSnapshotVersionTimeLimit;
    const auto outcome = engines::run_process(spec, std::move(options));
    // A missing, failing or timed-out snapshot engine leaves no error text; the encrypted fields
    // simply keep their defaults.
    if (outcome && outcome->success()) {
      status.encrypted_available = true;
      status.encrypted_version = std::string(
          trim_unicode_whitespace(records::backup::snapshot_helper_version(to_utf8_lossy(outcome->stdout_text))));
    }
  }
  return status;
}

records::backup::EngineStatus sync_engine_status(SyncService& service) {
  return engine_status(engines::open_sync_engine(service.data_dir()), engines::find_restic());
}

}  // namespace quelt::syncjobs

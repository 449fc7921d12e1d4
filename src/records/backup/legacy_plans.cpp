/*
 * Turns the jobs of the older plan file into stored backup plans, once per store.
 * `migrate_saved_jobs` reads the file, converts each job with `convert_legacy_job`, and collects
 * the accepted plans in a copy of the store's data. The copy is saved together with the flag that
 * prevents a second conversion, and the old file is moved aside after that. The two small helpers
 * bring old intervals and bandwidths into the range the plans use.
 */
#include "records/backup/legacy_plans.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/uuid.hpp"

namespace quelt::records {
namespace {

constexpr std::uint32_t kMinIntervalMinutes = 15;
constexpr std::uint32_t kMaxIntervalMinutes = 10'080;
constexpr std::uint64_t kMinBandwidthKib = 64;
constexpr std::uint64_t kMaxBandwidthKib = 1'048'576;

}  // namespace

Schedule legacy_schedule(std::optional<std::uint32_t> interval_minutes) {
  if (!interval_minutes) return ManualSchedule{};
  // An interval of 5 minutes becomes 15, and one of 20,000 becomes 10,080.
  return IntervalSchedule{std::clamp(*interval_minutes, kMinIntervalMinutes, kMaxIntervalMinutes)};
}

std::uint32_t legacy_bandwidth_kib(std::uint64_t bytes_per_second) {
  // Tested before the clamp, which would otherwise raise "no limit" to 64. A rate of 10,000 bytes
  // gives 9 and is raised to 64; 100,000 gives 97 and stays.
  if (bytes_per_second < 1024) return 0;
  return static_cast<std::uint32_t>(std::clamp(bytes_per_second / 1024, kMinBandwidthKib, kMaxBandwidthKib));
}

ConvertedPlan convert_legacy_job(const LegacyJob& job) {
  const LegacyConfig& c = job.config;
  ConvertedPlan out;
  out.spec.name = c.name;
  out.spec.source = LocalSource{c.local_path};
  out.spec.include = c.options.include;
  out.spec.exclude = c.options.exclude;
  Target target;
  target.id = std::string(kOlderFormTargetId);
  target.destination = QueltPlace{c.profile_id, c.bucket, c.prefix};
  target.schedule = legacy_schedule(c.interval_minutes);
  target.skip_existing = c.options.skip_existing;
  target.bandwidth_kib = legacy_bandwidth_kib(c.bandwidth);
  out.spec.targets.push_back(std::move(target));
  // An enabled plan therefore always has an interval schedule, which the `std::get` in
  // `migrate_saved_jobs` relies on.
  out.enabled = job.enabled && c.interval_minutes.has_value();
  return out;
}

std::expected<LegacyMigration, AppError> migrate_saved_jobs(PlanStore& store, std::int64_t now,
                                                             const PlanCheck& check) {
  LegacyMigration outcome;
  if (store.data().migrated_saved_jobs) return outcome;
  const auto folder = store.path().parent_path();
  const auto source = folder / kLegacyPlanFile;
  auto file = read_store_file(source);
  if (!file) return std::unexpected(std::move(file.error()));

  // Changes go into a copy, so a return before the save leaves the store's data as it was.
  SyncData changed = store.data();
  changed.migrated_saved_jobs = true;
  if (file->missing) {
    if (auto saved = save_plan_store(store, std::move(changed)); !saved) return std::unexpected(saved.error());
    return outcome;
  }
  // Starting with an error lets an oversized file take the same exit as one that does not parse.
  std::expected<LegacyJournal, std::string> journal = std::unexpected(std::string("too large"));
  if (!file->too_large) journal = read_text<LegacyJournal>(file->text);
  // The reader's own text would quote the file; the sentence says all the user can act on.
  if (!journal) return std::unexpected(make_sync_error(kLegacyPlansUnreadable));

  const auto logger = log::get("quelt_data_lib::syncjobs::store");
  for (const LegacyJob& job : journal->jobs) {
    ConvertedPlan converted = convert_legacy_job(job);
    if (check) {
      if (auto refusal = check(converted.spec)) {
        outcome.skipped.push_back("Skipped a saved job that could not be converted: " + *refusal);
        logger->warn("{}", outcome.skipped.back());
        continue;
      }
    }
    StoredPlan plan;
    plan.id = random_uuid_v4();
    plan.spec = std::move(converted.spec);
    plan.enabled = converted.enabled;
    plan.created_at = now;
    plan.updated_at = now;
    TargetState state;
    state.target_id = std::string(kOlderFormTargetId);
    // The first run is due one full interval after the conversion, so 15 minutes means `now` +
    // 900. Manual plans get no next run.
    if (plan.enabled) {
      const auto& interval = std::get<IntervalSchedule>(plan.spec.targets.front().schedule);
      state.next_run = now + static_cast<std::int64_t>(interval.minutes) * 60;
    }
    plan.targets.push_back(std::move(state));
    changed.jobs.push_back(std::move(plan));
    ++outcome.converted;
  }
  // Stored plans stand first, so the cut falls on converted ones: with 98 stored and 5 converted,
  // the first 2 converted plans remain.
  if (changed.jobs.size() > kMaxPlans) changed.jobs.resize(kMaxPlans);
  if (auto saved = save_plan_store(store, std::move(changed)); !saved) return std::unexpected(saved.error());

  std::error_code ec;
  // A failed move is only logged, since the saved flag already keeps the jobs from being converted
  // again.
  std::filesystem::rename(source, folder / kLegacyPlanFileDone, ec);
  if (ec) logger->warn("The saved jobs of an earlier version were converted but not moved aside: {}", ec.message());
  if (outcome.converted > 0) {
    logger->info("Converted {} saved job(s) from an earlier version", outcome.converted);
  }
  return outcome;
}

}  // namespace quelt::records

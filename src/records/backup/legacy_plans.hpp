#pragma once
// The older plan file `saved-jobs.json`: simple folder-copy plans of an earlier version, never
// written, read once into backup plans of the plan store and then moved to `migrated.json`.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"
#include "records/backup/plan.hpp"
#include "records/backup/plan_store.hpp"
#include "records/record.hpp"

namespace quelt::records {

inline constexpr std::string_view kLegacyPlanFile = "saved-jobs.json";
inline constexpr std::string_view kLegacyPlanFileDone = "migrated.json";
inline constexpr std::string_view kLegacyPlansUnreadable = "Jobs saved by an earlier version could not be read.";

struct LegacyOptions {
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  bool skip_existing = false;
  friend bool operator==(const LegacyOptions&, const LegacyOptions&) = default;
};
constexpr auto record_layout(std::type_identity<LegacyOptions>) {
  using O = LegacyOptions;
  return record<O>("LegacyOptions", field<&O::include>("include").defaulted(),
                   field<&O::exclude>("exclude").defaulted(), field<&O::skip_existing>("skip_existing").defaulted());
}

struct LegacyConfig {
  std::string name;
  std::string local_path;
  std::string profile_id;
  std::string bucket;
  std::string prefix;
  LegacyOptions options;
  /// Bytes per second; 0 is none.
  std::uint64_t bandwidth = 0;
  std::optional<std::uint32_t> interval_minutes;
  friend bool operator==(const LegacyConfig&, const LegacyConfig&) = default;
};
constexpr auto record_layout(std::type_identity<LegacyConfig>) {
  using C = LegacyConfig;
  return record<C>("LegacyConfig", field<&C::name>("name"), field<&C::local_path>("local_path"),
                   field<&C::profile_id>("profile_id"), field<&C::bucket>("bucket"),
                   field<&C::prefix>("prefix").defaulted(), field<&C::options>("options").defaulted(),
                   field<&C::bandwidth>("bandwidth").defaulted(),
                   field<&C::interval_minutes>("interval_minutes").defaulted());
}

struct LegacyJob {
  bool enabled = false;
  LegacyConfig config;
  friend bool operator==(const LegacyJob&, const LegacyJob&) = default;
};
constexpr auto record_layout(std::type_identity<LegacyJob>) {
  using J = LegacyJob;
  return record<J>("LegacyJob", field<&J::enabled>("enabled").defaulted(), field<&J::config>("config"));
}

struct LegacyJournal {
  std::vector<LegacyJob> jobs;
  friend bool operator==(const LegacyJournal&, const LegacyJournal&) = default;
};
constexpr auto record_layout(std::type_identity<LegacyJournal>) {
  return record<LegacyJournal>("LegacyJournal", field<&LegacyJournal::jobs>("jobs").defaulted());
}

/// One older plan as a backup plan: its settings, and whether it runs by itself (it ran by
/// itself and has an interval).
struct ConvertedPlan {
  PlanSpec spec;
  bool enabled = false;
  friend bool operator==(const ConvertedPlan&, const ConvertedPlan&) = default;
};

/// The target's schedule: the interval clamped to 15..10080 minutes, or manual.
Schedule legacy_schedule(std::optional<std::uint32_t> interval_minutes);
/// KiB per second: 0 below 1024 bytes, else bytes / 1024 clamped to 64..1048576.
std::uint32_t legacy_bandwidth_kib(std::uint64_t bytes_per_second);
ConvertedPlan convert_legacy_job(const LegacyJob& job);

/// The check a converted plan must pass, as for a plan the user saves: none, or its message.
using PlanCheck = std::function<std::optional<std::string>(const PlanSpec&)>;

/// What one conversion did.
struct LegacyMigration {
  std::size_t converted = 0;
  /// "Skipped a saved job that could not be converted: {message}" per skipped job.
  std::vector<std::string> skipped;
};

/// Converts `saved-jobs.json` beside the store while its "migrated_saved_jobs" is false: a
/// missing file only sets the flag; a file that does not read converts nothing, leaves the flag
/// and fails with `kLegacyPlansUnreadable` (or the input/output error when it cannot be read);
/// otherwise the plans that pass `check` are added after the stored ones (the first 100 kept),
/// each with a new id and `now` as its times, the flag is set, the store saved, and only then is
/// the file moved to `migrated.json`. Logs the count and each skipped job.
std::expected<LegacyMigration, AppError> migrate_saved_jobs(PlanStore& store, std::int64_t now, const PlanCheck& check);

}  // namespace quelt::records

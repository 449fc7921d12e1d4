#pragma once
// The plan store `sync.json`: its root `SyncData`, one stored plan (`SyncJobWire` as read,
// `StoredPlan` as kept and written), the run state of each destination (`TargetState`), and the
// store itself: opened once under an exclusive lock on `sync.lock` beside it (held while the
// store lives), written whole, compact and atomically on every change.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"
#include "records/backup/collector.hpp"
#include "records/backup/connections.hpp"
#include "records/backup/history.hpp"
#include "records/backup/plan.hpp"
#include "records/backup/repositories.hpp"
#include "records/record.hpp"

namespace quelt::records {

inline constexpr std::string_view kPlanStoreFile = "sync.json";
/// The store file is refused above this size on opening, and a change that would pass it.
inline constexpr std::size_t kMaxPlanStoreBytes = 33'554'432;
/// The one layout version written and opened.
inline constexpr std::uint8_t kPlanStoreVersion = 1;
inline constexpr std::size_t kMaxPlans = 100;

inline constexpr std::string_view kMissingDataDirectory = "Missing data directory.";
inline constexpr std::string_view kStoreLocked =
    "Sync jobs are open in another copy of Quelt Secure Data. Close it and restart.";
inline constexpr std::string_view kStoreTooLarge = "The sync jobs file is too large to open.";
inline constexpr std::string_view kStoreUnreadable =
    "Sync jobs could not be read. Scheduling is off; the file was kept unchanged.";
inline constexpr std::string_view kStoreNewer = "This sync jobs file was written by a newer version of Quelt Secure Data.";
/// A version below the first one no version wrote.
inline constexpr std::string_view kStoreDamaged =
    "The sync jobs file is damaged: its version is not valid. Scheduling is off; the file was kept unchanged.";
inline constexpr std::string_view kStoreFull = "Sync storage is full. Delete unused jobs or connections.";

/// The run state of one destination of a plan.
struct TargetState {
  std::string target_id;
  std::optional<std::int64_t> next_run;
  /// The latest run of this destination (also in the history), its "target_id" set.
  std::optional<RunRecord> last_run;
  std::optional<std::int64_t> last_success_at;
  std::optional<std::uint64_t> last_source_bytes;
  /// While set, the scheduler does not start this destination.
  std::optional<BlockedRun> blocked;
  friend bool operator==(const TargetState&, const TargetState&) = default;
};
constexpr auto record_layout(std::type_identity<TargetState>) {
  using T = TargetState;
  return record<T>("TargetState", field<&T::target_id>("target_id"), field<&T::next_run>("next_run"),
                   field<&T::last_run>("last_run"), field<&T::last_success_at>("last_success_at"),
                   field<&T::last_source_bytes>("last_source_bytes"), field<&T::blocked>("blocked"));
}

/// A stored plan as it is read: the six current keys and the five older per-plan run keys.
struct SyncJobWire {
  std::string id;
  PlanSpec spec;
  bool enabled = false;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  /// None marks a plan of an older version, whose state is in the five keys below.
  std::optional<std::vector<TargetState>> targets;
  std::optional<std::int64_t> next_run;
  std::optional<RunRecord> last_run;
  std::optional<std::int64_t> last_success_at;
  std::optional<std::uint64_t> last_source_bytes;
  std::optional<BlockedRun> blocked;
  friend bool operator==(const SyncJobWire&, const SyncJobWire&) = default;
};
constexpr auto record_layout(std::type_identity<SyncJobWire>) {
  using J = SyncJobWire;
  return record<J>("SyncJobWire", field<&J::id>("id"), field<&J::spec>("spec"), field<&J::enabled>("enabled"),
                   field<&J::created_at>("created_at"), field<&J::updated_at>("updated_at"),
                   field<&J::targets>("targets").defaulted(), field<&J::next_run>("next_run").defaulted().read_only(),
                   field<&J::last_run>("last_run").defaulted().read_only(),
                   field<&J::last_success_at>("last_success_at").defaulted().read_only(),
                   field<&J::last_source_bytes>("last_source_bytes").defaulted().read_only(),
                   field<&J::blocked>("blocked").defaulted().read_only());
}

/// One plan as the store keeps it: one state per target of the plan, in the plan's target order.
struct StoredPlan {
  std::string id;
  PlanSpec spec;
  bool enabled = true;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::vector<TargetState> targets;
  friend bool operator==(const StoredPlan&, const StoredPlan&) = default;
};
// The write table (the six keys that also open each item of the plan list); reading goes
// through `SyncJobWire` (the Codec below).
constexpr auto record_layout(std::type_identity<StoredPlan>) {
  using P = StoredPlan;
  return record<P>("SyncJobWire", field<&P::id>("id"), field<&P::spec>("spec"), field<&P::enabled>("enabled"),
                   field<&P::created_at>("created_at"), field<&P::updated_at>("updated_at"),
                   field<&P::targets>("targets"));
}

/// Carries a read plan into its current form: a "targets" list as it is (older keys dropped);
/// without one, the older keys become the state of the plan's first target (its "last_run"
/// then names that target); then `reconcile_target_states`.
StoredPlan stored_plan_from_wire(SyncJobWire wire);

/// Rebuilds `plan.targets` in the plan's target order: per target the first remaining state of
/// its id (each taken once), else a fresh state; states of no target are dropped.
void reconcile_target_states(StoredPlan& plan);

template <>
struct Codec<StoredPlan> {
  static void read(TextReader& in, StoredPlan& out);
  static void read(const Json& in, StoredPlan& out);
  static void write(JsonWriter& w, const StoredPlan& value) {
    detail::write_record(w, layout_v<StoredPlan>.view(), &value);
  }
};

/// The root of `sync.json`; only "version" is required.
struct SyncData {
  std::uint8_t version = kPlanStoreVersion;
  std::vector<StoredPlan> jobs;
  std::vector<Connection> connections;
  /// Oldest first, at most `kMaxHistoryRecords`.
  std::vector<RunRecord> history;
  bool migrated_saved_jobs = false;
  std::vector<Repository> repositories;
  Reporting reporting;
  std::vector<backup::CollectorLink> collectors;
  friend bool operator==(const SyncData&, const SyncData&) = default;
};
constexpr auto record_layout(std::type_identity<SyncData>) {
  using S = SyncData;
  return record<S>("SyncData", field<&S::version>("version"), field<&S::jobs>("jobs").defaulted(),
                   field<&S::connections>("connections").defaulted(), field<&S::history>("history").defaulted(),
                   field<&S::migrated_saved_jobs>("migrated_saved_jobs").defaulted(),
                   field<&S::repositories>("repositories").defaulted(),
                   field<&S::reporting>("reporting").defaulted(), field<&S::collectors>("collectors").defaulted());
}

/// A file of the plan store's folder read whole: `missing` when it does not exist, `too_large`
/// (the text cut short) past `kMaxPlanStoreBytes`.
struct StoreFileText {
  bool missing = false;
  bool too_large = false;
  std::string text;
};
std::expected<StoreFileText, AppError> read_store_file(const std::filesystem::path& path);

/// Reads a whole store text with the opening checks after the lock: over 32 MiB, not a
/// `SyncData` (the reader's own text dropped), a version above 1 (written by a newer version)
/// or below it (damaged) each fail with their `Sync` error.
std::expected<SyncData, AppError> read_plan_store_text(std::string_view text);

/// The open store: the data in memory and the lock on `sync.lock`, released when it ends.
/// Changes are applied one at a time by its one owner, through `save_plan_store`.
class PlanStore {
 public:
  PlanStore(PlanStore&& other) noexcept;
  PlanStore& operator=(PlanStore&& other) noexcept;
  PlanStore(const PlanStore&) = delete;
  PlanStore& operator=(const PlanStore&) = delete;
  ~PlanStore();

  const SyncData& data() const noexcept { return data_; }
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  friend std::expected<PlanStore, AppError> open_plan_store(const std::filesystem::path& path);
  friend std::expected<void, AppError> save_plan_store(PlanStore& store, SyncData changed);
  PlanStore(std::filesystem::path path, int lock_fd, SyncData data);

  std::filesystem::path path_;
  int lock_fd_ = -1;
  SyncData data_;
};

/// Opens the store at `path` (`sync.json` in the data folder): creates the folder, takes the
/// lock without waiting, reads the file (none: an empty store, nothing written). Errors:
/// "Missing data directory.", `IoError` for the folder, the lock file or a failed read, the
/// lock held elsewhere, and those of `read_plan_store_text`; the lock is released on failure.
std::expected<PlanStore, AppError> open_plan_store(const std::filesystem::path& path);

/// Writes `changed` whole (compact, atomic); only on success does it become the data in memory.
/// A text over 32 MiB fails with "Sync storage is full. ..." and writes nothing.
std::expected<void, AppError> save_plan_store(PlanStore& store, SyncData changed);
/// The same for a store that may have been refused at opening: then its opening error.
std::expected<void, AppError> save_plan_store(std::expected<PlanStore, AppError>& store, SyncData changed);

}  // namespace quelt::records

#pragma once
// `SyncStore`: the plan store as the backup service holds it (the open `sync.json` with its lock,
// or the error state), `StoreGuard`, the holder of the store mutex through which alone the store
// is reached, and the finders over the stored data. The store's operations are store.hpp's; the
// mutex itself is the service's (`SyncService::lock_sync_store`).
//
// No threads, no locks of its own: a `SyncStore` is used only while its guard is held.

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_error.hpp"
#include "records/backup/collector.hpp"
#include "records/backup/connections.hpp"
#include "records/backup/plan.hpp"
#include "records/backup/plan_store.hpp"
#include "records/backup/repositories.hpp"

namespace quelt::syncjobs {

inline constexpr std::string_view kPlanNotFound = "Backup plan not found. Refresh the list.";
inline constexpr std::string_view kConnectionNotFound = "Connection not found. It may have been deleted.";
inline constexpr std::string_view kCollectorNotPaired =
    "This server (Quelt Secure Data Collector) is no longer paired. Pair it "
    "again.";
inline constexpr std::string_view kRepositoryNotFound = "Encrypted backup not found. Refresh the list.";

/// The plan store as the service holds it: the open `sync.json` with its lock, or, when it could
/// not be opened, the error state (no data, no lock, the load error's text), final for the life of
/// the process.
class SyncStore {
 public:
  /// Opens the store at `path`; a failure becomes the error state (never throws).
  static SyncStore open(const std::filesystem::path& path);
  explicit SyncStore(records::PlanStore store);
  SyncStore(std::filesystem::path path, std::string load_error);

  /// The stored data; empty in the error state.
  [[nodiscard]] const records::SyncData& data() const noexcept;
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  /// The load error's text, when the store is in the error state.
  [[nodiscard]] const std::optional<std::string>& load_error() const noexcept { return load_error_; }
  /// Nothing, or the `Sync` error of the load error.
  [[nodiscard]] std::expected<void, AppError> usable() const;
  /// The open store; null in the error state.
  [[nodiscard]] records::PlanStore* plan_store() noexcept { return store_ ? &*store_ : nullptr; }

  /// The last steps of the save pattern: `changed` serialised compactly, refused above 32 MiB
  /// ("Sync storage is full. ..."), written atomically, and only then the data in memory. The load
  /// error in the error state. A failure changes neither the file nor the data.
  std::expected<void, AppError> save(records::SyncData changed);

 private:
  std::filesystem::path path_;
  std::optional<records::PlanStore> store_;
  std::optional<std::string> load_error_;
};

/// The holder of the store mutex; the store is reached only through it. Released when it ends.
class StoreGuard {
 public:
  StoreGuard(std::unique_lock<std::mutex> lock, SyncStore& store) : lock_(std::move(lock)), store_(&store) {}
  SyncStore& operator*() const noexcept { return *store_; }
  SyncStore* operator->() const noexcept { return store_; }

 private:
  std::unique_lock<std::mutex> lock_;
  SyncStore* store_;
};

// ---- finders over the store: the load error in the error state, else the record or the fixed
// ---- message; ids compared byte for byte, the first match in stored order.

std::expected<const records::StoredPlan*, AppError> find_plan(const SyncStore& store, std::string_view plan_id);
std::expected<const records::Connection*, AppError> find_connection(const SyncStore& store,
                                                                    std::string_view connection_id);
std::expected<const records::backup::CollectorLink*, AppError> find_collector_link(const SyncStore& store,
                                                                                   std::string_view collector_id);
std::expected<const records::Repository*, AppError> find_repository(const SyncStore& store,
                                                                    std::string_view repository_id);

// ---- lookups on data
// ----------------------------------------------------------------------

const records::Target* find_target(const records::PlanSpec& spec, std::string_view target_id);
const records::TargetState* find_target_state(const records::StoredPlan& plan, std::string_view target_id);

}  // namespace quelt::syncjobs

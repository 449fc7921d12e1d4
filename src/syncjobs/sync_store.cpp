/*
 * Keeps the store in one of two forms, an open plan store or the text of the error that stopped it
 * from opening, chosen once in `open`. `usable` turns that text into an error, and both `save` and
 * the finders ask it before they touch anything. The finders hand out pointers into the vectors
 * behind `data()`, so a pointer must not be used after a save has replaced the data.
 */
#include "syncjobs/sync_store.hpp"

#include <algorithm>
#include <vector>

namespace quelt::syncjobs {

// ---- SyncStore
// ------------------------------------------------------------------------------

SyncStore SyncStore::open(const std::filesystem::path& path) {
  auto opened = records::open_plan_store(path);
  // Only the text is kept, so each later call builds its own error from it.
  if (!opened) return SyncStore(path, opened.error().display());
  return SyncStore(std::move(*opened));
}

// `path_` is declared before `store_`, so the path is read before `store` is moved from. Swapping
// the two members would break that.
SyncStore::SyncStore(records::PlanStore store) : path_(store.path()), store_(std::move(store)) {}

// Leaves `store_` empty. Either constructor sets exactly one of `store_` and `load_error_`, which
// the other methods rely on.
SyncStore::SyncStore(std::filesystem::path path, std::string load_error)
    : path_(std::move(path)), load_error_(std::move(load_error)) {}

const records::SyncData& SyncStore::data() const noexcept {
  // A static object, so that a reference can be returned in the error state too. Empty lists alone
  // do not tell a caller that loading failed; `usable` does.
  static const records::SyncData kEmpty{};
  return store_ ? store_->data() : kEmpty;
}

std::expected<void, AppError> SyncStore::usable() const {
  if (load_error_) return std::unexpected(make_sync_error(*load_error_));
  return {};
}

std::expected<void, AppError> SyncStore::save(records::SyncData changed) {
  // Also guards the dereference below: without a load error, `store_` is filled.
  if (auto ok = usable(); !ok) return ok;
  return records::save_plan_store(*store_, std::move(changed));
}

namespace {

// The load error, else the first record of `list` whose id is `id`, else the `missing` message.
template <class Record>
std::expected<const Record*, AppError> find_by_id(const SyncStore& store, const std::vector<Record>& list,
                                                  std::string_view id, std::string_view missing) {
  // Comes before the search, since the empty data of the error state would otherwise be reported
  // as a missing record.
  if (auto ok = store.usable(); !ok) return std::unexpected(ok.error());
  const auto found = std::ranges::find(list, id, &Record::id);
  if (found == list.end()) return std::unexpected(make_sync_error(missing));
  return &*found;
}

}  // namespace

std::expected<const records::StoredPlan*, AppError> find_plan(const SyncStore& store, std::string_view plan_id) {
  return find_by_id(store, store.data().jobs, plan_id, kPlanNotFound);
}

std::expected<const records::Connection*, AppError> find_connection(const SyncStore& store,
                                                                    std::string_view connection_id) {
  return find_by_id(store, store.data().connections, connection_id, kConnectionNotFound);
}

std::expected<const records::backup::CollectorLink*, AppError> find_collector_link(const SyncStore& store,
                                                                                   std::string_view collector_id) {
  return find_by_id(store, store.data().collectors, collector_id, kCollectorNotPaired);
}

std::expected<const records::Repository*, AppError> find_repository(const SyncStore& store,
                                                                    std::string_view repository_id) {
  return find_by_id(store, store.data().repositories, repository_id, kRepositoryNotFound);
}

// ---- lookups on data
// ------------------------------------------------------------------------------

const records::Target* find_target(const records::PlanSpec& spec, std::string_view target_id) {
  // Null, not an error, when no target has the id. The pointer lies inside `spec` and lasts no
  // longer than its target list.
  const auto it = std::ranges::find(spec.targets, target_id, &records::Target::id);
  return it == spec.targets.end() ? nullptr : &*it;
}

const records::TargetState* find_target_state(const records::StoredPlan& plan, std::string_view target_id) {
  const auto it = std::ranges::find(plan.targets, target_id, &records::TargetState::target_id);
  return it == plan.targets.end() ? nullptr : &*it;
}

}  // namespace quelt::syncjobs

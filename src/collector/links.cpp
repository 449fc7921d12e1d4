/*
 * Reads and saves paired collector links through the sync service's locked store, and announces a
 * save once the lock has been released.
 */
#include "collector/links.hpp"

#include <utility>

#include "syncjobs/service.hpp"
#include "syncjobs/store.hpp"

namespace quelt::collector {

std::expected<records::backup::CollectorLink, AppError> load_collector_link(syncjobs::SyncService& service,
                                                                            std::string_view collector_id) {
  auto store = service.lock_sync_store();
  auto found = syncjobs::find_collector_link(*store, collector_id);
  if (!found) return std::unexpected(std::move(found.error()));
  // The copy is made while `store` still holds the lock.
  return **found;
}

std::expected<void, AppError> save_paired_link(syncjobs::SyncService& service, records::backup::CollectorLink link) {
  {
    auto store = service.lock_sync_store();
    auto saved = syncjobs::save_collector_link(*store, std::move(link));
    if (!saved) return saved;
  }
  // The block above has already given the lock back, so a listener may take it.
  service.emit_sync_changed();
  return {};
}

}  // namespace quelt::collector

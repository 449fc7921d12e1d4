#pragma once
// The paired collectors as the collector commands and the image run read and save them: one
// link copied out of the plan store, or one saved into it. The store's lock is held only while a
// link is found and copied or saved, never across a call to a collector.
//
// Locks: only the sync service's store mutex, taken and released inside each function.
// Threads: any; each call blocks while another holds the store.

#include <expected>
#include <string_view>

#include "base/app_error.hpp"
#include "records/backup/collector.hpp"

namespace quelt::syncjobs {
class SyncService;
}

namespace quelt::collector {

/// A copy of the paired collector `collector_id`; the store's error text while the store is in its
/// error state, "This server (Quelt Secure Data Collector) is no longer paired. Pair it again."
/// when no link has that id.
std::expected<records::backup::CollectorLink, AppError> load_collector_link(syncjobs::SyncService& service,
                                                                            std::string_view collector_id);

/// Saves `link` (replacing the link with its id, else adding it: at most 200) and writes the
/// store, then emits "sync-changed". A refusal or failure emits nothing.
std::expected<void, AppError> save_paired_link(syncjobs::SyncService& service, records::backup::CollectorLink link);

}  // namespace quelt::collector
